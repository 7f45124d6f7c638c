// The process's table of loaded modules and its lookups.
//
// A module asked for again is found here, as Windows finds a loaded DLL: first by the path
// it was asked by, before any file is touched, then by the file's identity (device and
// inode: a link, another spelling of the path), before the file is opened and read.
// Handles are looked up in the table before use, so a stale one is recognised instead of
// being dereferenced.
#include "platform/host/modules/module_table.h"

#include <sys/stat.h>

#include "platform/host/modules/module_paths.h"
#include "platform/host/testing.h"

namespace velmor::host {

ModuleTable& LoadedModules() {
  static ModuleTable* table = new ModuleTable;  // outlives modules detached at exit
  return *table;
}

HMODULE NewHandle(ModuleTable& table, ModuleKind kind) {
  // Far from zero; the low bits tell data from code as a reader of a dump would want.
  uintptr_t value = 0;
  do {  // never the base of a loaded PE image
    value = (table.nextHandle++ << 16) | (kind == ModuleKind::Data ? 2 : 0);
  } while (table.modules.count(value) != 0);
  return reinterpret_cast<HMODULE>(value);
}

ModuleRecord* FindModule(ModuleTable& table, HMODULE module) {
  auto found = table.modules.find(reinterpret_cast<uintptr_t>(module));
  return found == table.modules.end() ? nullptr : &found->second;
}

HMODULE AddReference(ModuleRecord& record, uintptr_t handle) {
  ++record.references;
  return reinterpret_cast<HMODULE>(handle);
}

void Remember(ModuleTable& table, uintptr_t handle, const std::string& path, std::optional<FileIdentity> file) {
  ModuleRecord& record = table.modules.at(handle);
  if (table.byPath.emplace(path, handle).second) record.askedPaths.push_back(path);
  if (file && !record.file && table.byFile.emplace(*file, handle).second) record.file = file;
}

void Forget(ModuleTable& table, const ModuleRecord& record) {
  for (const std::string& path : record.askedPaths) table.byPath.erase(path);
  if (record.file) table.byFile.erase(*record.file);
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

HMODULE FindLoaded(ModuleTable& table, const std::string& file) {
  if (file.find('/') == std::string::npos) return nullptr;
  const std::string absolute = IsNormalAbsolute(file) ? std::string() : AbsolutePath(file);
  const std::string& key = absolute.empty() ? file : absolute;
  if (auto found = table.byPath.find(key); found != table.byPath.end())
    return AddReference(table.modules.at(found->second), found->second);
  const std::optional<FileIdentity> identity = IdentityOf(file);
  if (!identity) return nullptr;
  auto found = table.byFile.find(*identity);
  if (found == table.byFile.end()) return nullptr;
  Remember(table, found->second, key, identity);
  return AddReference(table.modules.at(found->second), found->second);
}

void AliasModulePath(const std::string& windowsPath, const std::string& realPath) {
  ModuleTable& table = LoadedModules();
  std::lock_guard guard(table.lock);
  const std::string real = AbsolutePath(realPath);
  table.aliasFiles[FoldWindowsPath(windowsPath)] = real;
  table.aliasNames[real] = windowsPath;
}

void ClearModulePathAliases() {
  ModuleTable& table = LoadedModules();
  std::lock_guard guard(table.lock);
  table.aliasFiles.clear();
  table.aliasNames.clear();
}

std::string ResolveModulePath(const ModuleTable& table, const char* path) {
  if (table.aliasFiles.empty()) return path;
  auto found = table.aliasFiles.find(FoldWindowsPath(path));
  return found == table.aliasFiles.end() ? std::string(path) : found->second;
}

std::string ResolveModulePath(const std::string& path) {
  ModuleTable& table = LoadedModules();
  std::lock_guard guard(table.lock);
  return ResolveModulePath(table, path.c_str());
}

namespace test_hooks {

void MapModulePath(HMODULE module, const char* path) {
  ModuleTable& table = LoadedModules();
  std::lock_guard guard(table.lock);
  table.mappedPaths[reinterpret_cast<uintptr_t>(module)] = path ? path : "";
}

void UnmapModulePath(HMODULE module) {
  ModuleTable& table = LoadedModules();
  std::lock_guard guard(table.lock);
  table.mappedPaths.erase(reinterpret_cast<uintptr_t>(module));
}

}  // namespace test_hooks
}  // namespace velmor::host
