// The process's table of loaded modules: one record per handle, found by the handle, by a
// path the module was asked by, by its file's identity, and through the Windows paths that
// stand for files of this machine. Shared by the loader (module_loader.cpp), the Windows
// functions over it (library_functions.cpp) and the resource functions
// (module_resource_image.cpp); every use holds the table's lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/host/host_owners.h"
#include "platform/host/modules/pe_module.h"
#include "platform/host/modules/resource_reader.h"

namespace velmor::host {

enum class ModuleKind { Code, Data, BuiltIn, Pe };

// A file by its identity on this machine.
using FileIdentity = std::pair<dev_t, ino_t>;

struct ModuleRecord {
  ModuleKind kind = ModuleKind::Data;
  std::string path;
  UniqueLibrary library;         // a code module
  std::unique_ptr<PeModule> pe;  // a loaded Windows DLL
  long references = 1;
  // Code and PE modules: when the module finished attaching, counted over the process, so
  // that the process's end detaches the last attached first; 0 while it is not attached.
  uint64_t attachOrder = 0;
  // Data modules; code modules once read; PE modules as they were loaded (null when their
  // resource directory is damaged).
  std::shared_ptr<const ModuleImage> image;
  // Code and PE modules: the paths it has been asked by (its keys in `byPath`), and its file.
  std::vector<std::string> askedPaths;
  std::optional<FileIdentity> file;
};

// Looks paths up by view, without making a string of the name asked for.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
};

struct ModuleTable {
  // Held while modules attach and detach, as Windows holds its loader lock: a DllMain that
  // loads or asks about modules itself re-enters on the same thread.
  std::recursive_mutex lock;
  std::map<uintptr_t, ModuleRecord> modules;
  // The loaded code and PE modules by an absolute path they were asked by, and by file.
  std::unordered_map<std::string, uintptr_t, PathHash, std::equal_to<>> byPath;
  std::map<FileIdentity, uintptr_t> byFile;
  // Names a test gives handles for GetModuleFileNameA (test_hooks::MapModulePath).
  std::map<uintptr_t, std::string> mappedPaths;
  // Windows path (folded: lower case, '\\' as separator) -> the file of this machine, and
  // that file's absolute path -> the Windows path as given.
  std::map<std::string, std::string> aliasFiles;
  std::map<std::string, std::string> aliasNames;
  std::shared_ptr<const ModuleImage> executableImage;
  uintptr_t nextHandle = 1;
  uint64_t attachCount = 0;
  bool detachAtExit = false;  // the exit handler is registered
};

// The one table of the process. It is never destroyed, so that a DllMain run at exit still
// finds it.
ModuleTable& LoadedModules();

// A new handle for a module of `kind`: distinct, never reused, and never the base of a
// loaded PE image.
HMODULE NewHandle(ModuleTable& table, ModuleKind kind);
// The record of `module`; null for a handle that names no loaded module.
ModuleRecord* FindModule(ModuleTable& table, HMODULE module);
// Counts one more load of the module `handle` and returns its handle.
HMODULE AddReference(ModuleRecord& record, uintptr_t handle);

// Notes that the loaded module `handle` answers to `path` (absolute) and to its file.
void Remember(ModuleTable& table, uintptr_t handle, const std::string& path, std::optional<FileIdentity> file);
// Drops the paths and the file `record` answers to, before it is unloaded.
void Forget(ModuleTable& table, const ModuleRecord& record);
// The identity of the file `path` names; absent when there is no such file.
std::optional<FileIdentity> IdentityOf(const std::string& path);
// The loaded code or PE module that a path names, by the path and then by the file, with
// one more reference counted; null for a bare name (the loader searches for that) and for a
// file not loaded yet. The lookup by path touches no file.
HMODULE FindLoaded(ModuleTable& table, const std::string& file);

// Windows paths that stand for files of this machine. A registration made for another
// machine (an offline Windows image) names the module where it will live there: the module
// loaded from `realPath` answers GetModuleFileNameA with `windowsPath`, and whatever the
// module then opens by that path (its type library, its resources) is read from `realPath`.
// Windows paths match without regard to letter case, '/' and '\\' alike.
void AliasModulePath(const std::string& windowsPath, const std::string& realPath);
void ClearModulePathAliases();
// The file of this machine that `path` names: the real file of an alias, else `path` itself.
std::string ResolveModulePath(const std::string& path);
// The same, with the table's lock held.
std::string ResolveModulePath(const ModuleTable& table, const char* path);

}  // namespace velmor::host
