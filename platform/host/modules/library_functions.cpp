// The Windows functions over the process's modules: LoadLibraryA and its relatives,
// FreeLibrary, GetProcAddress, GetModuleHandleA and GetModuleFileNameA.
//
// A module is loaded once however often it is asked for, counted, and detached and
// unloaded at the last FreeLibrary. "oleaut32.dll" is built in: the host platform itself
// plays that system library. A data module is a file read whole for its resources, none of
// its code run.
#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host/kernel/failure_text.h"
#include "platform/host/modules/module_attach.h"
#include "platform/host/modules/module_loader.h"
#include "platform/host/modules/module_paths.h"
#include "platform/host/modules/module_table.h"
#include "platform/host/modules/modules.h"
#include "platform/platform.h"

using namespace velmor::host;

HMODULE WINAPI LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == '\0') {
    SetLastError(fileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ClearLastFailureText();
  ModuleTable& table = LoadedModules();
  std::lock_guard guard(table.lock);
  if (NamesBuiltInOleAut(fileName)) return LoadBuiltIn(table);
  const std::string file = ResolveModulePath(table, fileName);
  if (HMODULE loaded = FindLoaded(table, file)) return loaded;
  HMODULE loaded = LoadFile(table, file);
  if (loaded == nullptr) return nullptr;
  const auto handle = reinterpret_cast<uintptr_t>(loaded);
  const std::string& path = table.modules.at(handle).path;
  Remember(table, handle, path, IdentityOf(path));
  if (file.find('/') != std::string::npos) Remember(table, handle, AbsolutePath(file), std::nullopt);
  return loaded;
}

HMODULE WINAPI LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
  if (file != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  constexpr DWORD asData =
      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;
  if ((flags & asData) == 0) return LoadLibraryA(fileName);
  ClearLastFailureText();
  if (fileName == nullptr || *fileName == '\0') {
    SetLastError(fileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  ModuleTable& table = LoadedModules();
  std::lock_guard guard(table.lock);
  return LoadData(table, ResolveModulePath(table, fileName).c_str());
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  ModuleTable& table = LoadedModules();
  std::lock_guard guard(table.lock);
  ModuleRecord* record = FindModule(table, module);
  if (record == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (--record->references > 0) return TRUE;
  Forget(table, *record);
  const auto key = reinterpret_cast<uintptr_t>(module);
  Detach(*record, key, nullptr);
  table.modules.erase(key);  // which closes the library, or unmaps the image
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
  ModuleTable& table = LoadedModules();
  std::lock_guard guard(table.lock);
  ModuleRecord* record = module ? FindModule(table, module) : nullptr;
  void* address = nullptr;
  if (record && record->kind == ModuleKind::Pe) {
    // A Windows DLL exports by name and by ordinal.
    const bool byOrdinal = IS_INTRESOURCE(name);
    address =
        record->pe->Export(byOrdinal ? nullptr : name, byOrdinal ? LOWORD(reinterpret_cast<ULONG_PTR>(name)) : 0);
  } else if (name == nullptr || IS_INTRESOURCE(name)) {
    // None by ordinal: host modules export by name only.
  } else if (module == nullptr) {
    address = dlsym(RTLD_DEFAULT, name);
  } else if (record == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  } else if (record->kind == ModuleKind::Code) {
    address = dlsym(record->library.Get(), name);
  } else if (record->kind == ModuleKind::BuiltIn && std::strcmp(name, "UnRegisterTypeLib") == 0) {
    address = reinterpret_cast<void*>(&UnRegisterTypeLib);
  }
  if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return reinterpret_cast<FARPROC>(address);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
  ModuleTable& table = LoadedModules();
  std::lock_guard guard(table.lock);
  if (name == nullptr) {
    // The process's executable, which the resource functions know as the null handle.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const bool isPath = std::strchr(name, '/') != nullptr;
  const std::string wanted = isPath ? AbsolutePath(name) : ModuleKey(name);
  for (auto& [handle, record] : table.modules) {
    if (record.kind == ModuleKind::Data) continue;
    const std::string candidate = record.kind == ModuleKind::BuiltIn ? "oleaut32"
                                  : isPath                           ? record.path
                                                                     : ModuleKey(record.path);
    if (candidate == wanted) return reinterpret_cast<HMODULE>(handle);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  std::string path;
  {
    ModuleTable& table = LoadedModules();
    std::lock_guard guard(table.lock);
    auto mapped = table.mappedPaths.find(reinterpret_cast<uintptr_t>(module));
    if (mapped != table.mappedPaths.end()) {
      path = mapped->second;
    } else if (module == nullptr) {
      path = ExecutablePath();
    } else if (ModuleRecord* record = FindModule(table, module)) {
      path = record->path;
      if (auto alias = table.aliasNames.find(path); alias != table.aliasNames.end()) path = alias->second;
    } else {
      // Not one of our handles: an address inside a loaded object names that object.
      Dl_info info{};
      if (dladdr(reinterpret_cast<void*>(module), &info) && info.dli_fname && *info.dli_fname)
        path = AbsolutePath(info.dli_fname);
    }
  }
  if (path.empty()) {
    if (fileName && size > 0) *fileName = '\0';
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() < size) {
    std::memcpy(fileName, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  }
  // Cut short as Windows does: size - 1 characters, a terminator, and the buffer's size.
  std::memcpy(fileName, path.data(), size - 1);
  fileName[size - 1] = '\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}
