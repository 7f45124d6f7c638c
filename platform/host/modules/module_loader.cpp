// Loading a module file not loaded yet.
//
// A code module is a host shared object opened with dlopen; like a Windows DLL it is
// attached once (its exported DllMain gets DLL_PROCESS_ATTACH) however often it is loaded. A
// Windows DLL (a PE file) is mapped by our own loader (pe_module.cpp); its handle is its
// image base, as on Windows. Other handles are values of our own, never addresses.
//
// Only a file not loaded yet is read, once: its first bytes say whose it is to load, a
// Windows DLL is mapped from the bytes read, and a host module's headers are checked before
// the dynamic linker maps it.
#include "platform/host/modules/module_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/host/kernel/failure_text.h"
#include "platform/host/modules/module_attach.h"
#include "platform/host/modules/module_paths.h"
#include "platform/host/modules/modules.h"
#include "platform/host/modules/resource_formats.h"

namespace velmor::host {
namespace {

std::string PlatformLibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PlatformLibraryPath), &info) && info.dli_fname)
    return AbsolutePath(info.dli_fname);
  return kBuiltInOleAut;
}

// The error a dlopen that failed stands for: the file was checked whole before, so a
// segment that cannot be mapped means no room; a file that exists is no module; else none
// was found.
DWORD DlopenError(const char* fileName, const std::string& dlopenText) {
  if (dlopenText.find("failed to map segment") != std::string::npos ||
      dlopenText.find("annot allocate memory") != std::string::npos)
    return ERROR_NOT_ENOUGH_MEMORY;
  struct stat status {};
  const bool isPath = std::strchr(fileName, '/') != nullptr;
  return isPath && stat(fileName, &status) == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND;
}

// A host module opened by the dynamic linker, once its headers are checked through `file`
// (the file as opened here; not when it could not be): the dynamic linker finds the module
// itself. Empty, with the thread's last error and failure text set, when it cannot be.
UniqueLibrary OpenHostModule(const char* fileName, const UniqueFd& file) {
  // A truncated file would crash inside dlopen; it is refused before anything is mapped.
  if (std::string error; file && !CheckElfModuleFile(file.Get(), error)) {
    SetLastFailureText(std::move(error));
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return {};
  }
  UniqueLibrary library(dlopen(fileName, RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    const char* text = dlerror();
    SetLastFailureText(text != nullptr ? text : "");
    SetLastError(DlopenError(fileName, LastFailureText()));
  }
  return library;
}

// The absolute path of the file the dynamic linker opened for `library`, asked for by
// `fileName`.
std::string LibraryPath(const UniqueLibrary& library, const char* fileName) {
  link_map* map = nullptr;
  if (dlinfo(library.Get(), RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
    return AbsolutePath(map->l_name);
  return AbsolutePath(fileName);
}

// A host module, by dlopen, attached unless the same object is loaded already.
HMODULE LoadCode(ModuleTable& table, const char* fileName, const UniqueFd& file) {
  UniqueLibrary library = OpenHostModule(fileName, file);
  if (!library) return nullptr;
  for (auto& [handle, record] : table.modules) {
    // dlopen counted this load too, and closing `library` takes that back: our own count is
    // the one that matters.
    if (record.kind == ModuleKind::Code && record.library.Get() == library.Get())
      return AddReference(record, handle);
  }
  HMODULE handle = NewHandle(table, ModuleKind::Code);
  const auto key = reinterpret_cast<uintptr_t>(handle);
  ModuleRecord& record = table.modules[key];
  record.kind = ModuleKind::Code;
  record.path = LibraryPath(library, fileName);
  record.library = std::move(library);
  DllMainRoutine dllMain = DllMainOf(record);
  if (dllMain && !dllMain(handle, DLL_PROCESS_ATTACH, nullptr)) {
    // A module that refuses to attach is detached and unloaded again at once.
    dllMain(handle, DLL_PROCESS_DETACH, nullptr);
    table.modules.erase(key);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  NoteAttached(table, table.modules.at(key));
  return handle;
}

// A Windows DLL, mapped by our own loader from the bytes of `file`, of which `start` has
// been read.
HMODULE LoadPe(ModuleTable& table, const std::string& fileName, const UniqueFd& file, std::vector<uint8_t> start) {
  ModuleResult result = ReadRestOfFile(file.Get(), start);
  std::unique_ptr<PeModule> module;
  if (result.Succeeded()) result = PeModule::Load(start, fileName, module);
  if (!result.Succeeded()) {
    SetLastFailureText(std::move(result.error));
    SetLastError(result.code);
    return nullptr;
  }
  HMODULE handle = module->Handle();
  const auto key = reinterpret_cast<uintptr_t>(handle);
  ModuleRecord& record = table.modules[key];
  record.kind = ModuleKind::Pe;
  record.path = AbsolutePath(fileName);
  record.pe = std::move(module);
  std::string ignored;  // a damaged resource directory is reported when asked for
  (void)record.pe->Resources(record.image, ignored);
  PeModule* loaded = record.pe.get();
  if (!loaded->Attach()) {
    const DWORD attachError = GetLastError();
    table.modules.erase(key);
    SetLastError(attachError);
    return nullptr;
  }
  NoteAttached(table, table.modules.at(key));
  return handle;
}

}  // namespace

HMODULE LoadFile(ModuleTable& table, const std::string& fileName) {
  UniqueFd file(open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> start(2);
  if (!file || read(file.Get(), start.data(), start.size()) != static_cast<ssize_t>(start.size()) ||
      !LooksLikePe(start))
    return LoadCode(table, fileName.c_str(), file);
  struct stat status {};
  if (fstat(file.Get(), &status) == 0) {
    auto loaded = table.byFile.find(FileIdentity{status.st_dev, status.st_ino});
    if (loaded != table.byFile.end()) return AddReference(table.modules.at(loaded->second), loaded->second);
  }
  return LoadPe(table, fileName, file, std::move(start));
}

HMODULE LoadData(ModuleTable& table, const char* fileName) {
  auto image = std::make_shared<ModuleImage>();
  ModuleResult read = ReadModuleFile(fileName, *image);
  if (!read.Succeeded()) {
    SetLastFailureText(std::move(read.error));
    SetLastError(read.code);
    return nullptr;
  }
  HMODULE handle = NewHandle(table, ModuleKind::Data);
  ModuleRecord record;
  record.kind = ModuleKind::Data;
  record.path = AbsolutePath(fileName);
  record.image = std::move(image);
  table.modules.emplace(reinterpret_cast<uintptr_t>(handle), std::move(record));
  return handle;
}

HMODULE LoadBuiltIn(ModuleTable& table) {
  for (auto& [handle, record] : table.modules) {
    if (record.kind == ModuleKind::BuiltIn) return AddReference(record, handle);
  }
  HMODULE handle = NewHandle(table, ModuleKind::BuiltIn);
  ModuleRecord record;
  record.kind = ModuleKind::BuiltIn;
  record.path = PlatformLibraryPath();
  table.modules.emplace(reinterpret_cast<uintptr_t>(handle), std::move(record));
  return handle;
}

}  // namespace velmor::host
