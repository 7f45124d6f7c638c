// Registration of the whole server: every selected class of the object map writes (or
// removes) its registry entries, then the module's type library is registered (or
// unregistered) with the platform.
#include "registration/registration.h"

#include "platform/owners.h"
#include "server/server_module.h"

namespace velmor::server {
namespace {

typedef HRESULT(STDAPICALLTYPE* UnRegisterTypeLibRoutine)(REFGUID, WORD, WORD, LCID, SYSKIND);

constexpr char kAutomationModuleName[] = "oleaut32.dll";
constexpr char kUnregisterTypeLibName[] = "UnRegisterTypeLib";
constexpr char kTypeLibraryExtension[] = ".tlb";

// Owned results of LoadModuleTypeLibrary.
struct LoadedTypeLibrary {
  UniqueBstr path;
  ComPtr<ITypeLib> library;
};

bool IsSelected(const ObjectMapEntry& row) { return row.registrationFilter() == nullptr; }

// Loads the type library at an ANSI path. `loaded` tells a library that loaded apart from
// a failure to copy its path afterwards.
HRESULT LoadFromAnsiPath(const char* path, BSTR* pathOut, ITypeLib** library, bool* loaded) {
  *loaded = false;
  OLECHAR widePath[MAX_PATH + 8];
  if (MultiByteToWideChar(CP_ACP, 0, path, -1, widePath, MAX_PATH + 8) == 0) return LastFailure();
  ComPtr<ITypeLib> found;
  RETURN_IF_FAILED(LoadTypeLib(widePath, found.Out()));
  *loaded = true;
  BSTR copy = SysAllocString(widePath);
  if (!copy) return E_OUTOFMEMORY;
  *library = found.Detach();
  *pathOut = copy;
  return S_OK;
}

}  // namespace

HRESULT LoadModuleTypeLibrary(ServerModule* module, BSTR* path, ITypeLib** library) {
  *path = nullptr;
  *library = nullptr;

  // Room for ".tlb" behind a path that has no '.', so the fallback is never cut short.
  char modulePath[MAX_PATH + 4];
  DWORD length = GetModuleFileNameA(module->typeLibInstance, modulePath, MAX_PATH);
  if (length == 0) return LastFailure();
  if (length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

  bool loaded = false;
  HRESULT hr = LoadFromAnsiPath(modulePath, path, library, &loaded);
  if (loaded) return hr;

  // The same path with ".tlb" in place of everything from its last '.', or appended when
  // the path has none. The search covers folder names too.
  char* dot = nullptr;
  char* end = modulePath;
  while (*end) {
    if (*end == '.') dot = end;
    end = CharNextA(end);
  }
  lstrcpyA(dot ? dot : end, kTypeLibraryExtension);
  return LoadFromAnsiPath(modulePath, path, library, &loaded);
}

int HelpDirectoryLength(LPCOLESTR path) {
  int length = 0;
  for (int i = 0; path[i]; ++i) {
    if (path[i] == '\\' || path[i] == '/' || path[i] == ':') length = i + 1;
  }
  return length;
}

HRESULT RegisterModuleTypeLibrary(ServerModule* module) {
  LoadedTypeLibrary loaded;
  RETURN_IF_FAILED(LoadModuleTypeLibrary(module, loaded.path.Out(), loaded.library.Out()));
  UniqueBstr helpDirectory(
      SysAllocStringLen(loaded.path.Get(), static_cast<UINT>(HelpDirectoryLength(loaded.path.Get()))));
  if (!helpDirectory) return E_OUTOFMEMORY;
  return RegisterTypeLib(loaded.library.Get(), loaded.path.Get(), helpDirectory.Get());
}

HRESULT UnregisterModuleTypeLibrary(ServerModule* module) {
  LoadedTypeLibrary loaded;
  HRESULT loadResult = LoadModuleTypeLibrary(module, loaded.path.Out(), loaded.library.Out());
  if (FAILED(loadResult)) return loadResult;

  LibAttrHolder attributes(loaded.library.Get());
  if (FAILED(loaded.library->GetLibAttr(attributes.Out()))) return loadResult;

  // Found by name at run time: the module does not import it. What it answers changes
  // nothing: the class's own entries are gone either way.
  UniqueModule automation(LoadLibraryA(kAutomationModuleName));
  if (!automation) return loadResult;
  FARPROC found = GetProcAddress(automation.Get(), kUnregisterTypeLibName);
  if (found) {
    auto unregister = reinterpret_cast<UnRegisterTypeLibRoutine>(reinterpret_cast<void*>(found));
    (void)unregister(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum, attributes->lcid,
                     attributes->syskind);
  }
  return loadResult;
}

HRESULT RegisterAllClasses(ServerModule* module) {
  for (const ObjectMapEntry* row = module->objectMap; row->clsid; ++row) {
    if (!IsSelected(*row)) continue;
    RETURN_IF_FAILED(row->registrationRoutine(TRUE));
    // This module's class has no component categories; a table would be registered here.
    row->categoryRoutine();
  }
  return RegisterModuleTypeLibrary(module);
}

HRESULT UnregisterAllClasses(ServerModule* module) {
  for (const ObjectMapEntry* row = module->objectMap; row->clsid; ++row) {
    if (!IsSelected(*row)) continue;
    // Unregistering goes on past a failure, so that as much as can go does go.
    (void)row->registrationRoutine(FALSE);
    row->categoryRoutine();
  }
  (void)UnregisterModuleTypeLibrary(module);
  return S_OK;
}

}  // namespace velmor::server

using velmor::server::serverModule;

STDAPI DllRegisterServer() { return velmor::server::RegisterAllClasses(&serverModule); }

STDAPI DllUnregisterServer() { return velmor::server::UnregisterAllClasses(&serverModule); }
