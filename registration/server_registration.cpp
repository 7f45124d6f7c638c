// Registration of the whole server: every selected class of the object map writes (or
// removes) its registry entries, then the module's type library is registered (or
// unregistered) with the platform.
#include "registration/registration.h"

#include "server/server_module.h"

namespace {

typedef HRESULT(STDAPICALLTYPE* UnRegisterTypeLibRoutine)(REFGUID, WORD, WORD, LCID, SYSKIND);

// Owned results of LoadModuleTypeLibrary.
struct LoadedTypeLibrary {
  BSTR path = nullptr;
  ITypeLib* library = nullptr;
  ~LoadedTypeLibrary() {
    if (library) library->Release();
    SysFreeString(path);
  }
};

bool IsSelected(const ObjectMapEntry& row) { return row.registrationFilter() == nullptr; }

// Loads the type library at an ANSI path. `loaded` tells a library that loaded apart from
// a failure to copy its path afterwards.
HRESULT LoadFromAnsiPath(const char* path, BSTR* pathOut, ITypeLib** library, bool* loaded) {
  *loaded = false;
  OLECHAR widePath[MAX_PATH + 8];
  if (MultiByteToWideChar(CP_ACP, 0, path, -1, widePath, MAX_PATH + 8) == 0) return LastFailure();
  ITypeLib* found = nullptr;
  HRESULT hr = LoadTypeLib(widePath, &found);
  if (FAILED(hr)) return hr;
  *loaded = true;
  BSTR copy = SysAllocString(widePath);
  if (!copy) {
    found->Release();
    return E_OUTOFMEMORY;
  }
  *library = found;
  *pathOut = copy;
  return hr;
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
  lstrcpyA(dot ? dot : end, ".tlb");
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
  HRESULT hr = LoadModuleTypeLibrary(module, &loaded.path, &loaded.library);
  if (FAILED(hr)) return hr;
  BSTR helpDirectory = SysAllocStringLen(loaded.path, static_cast<UINT>(HelpDirectoryLength(loaded.path)));
  if (!helpDirectory) return E_OUTOFMEMORY;
  hr = RegisterTypeLib(loaded.library, loaded.path, helpDirectory);
  SysFreeString(helpDirectory);
  return hr;
}

HRESULT UnregisterModuleTypeLibrary(ServerModule* module) {
  LoadedTypeLibrary loaded;
  HRESULT loadResult = LoadModuleTypeLibrary(module, &loaded.path, &loaded.library);
  if (FAILED(loadResult)) return loadResult;

  TLIBATTR* attributes = nullptr;
  if (FAILED(loaded.library->GetLibAttr(&attributes))) return loadResult;

  // Found by name at run time: the module does not import it.
  HMODULE automation = LoadLibraryA("oleaut32.dll");
  if (automation) {
    FARPROC found = GetProcAddress(automation, "UnRegisterTypeLib");
    if (found) {
      auto unregister = reinterpret_cast<UnRegisterTypeLibRoutine>(reinterpret_cast<void*>(found));
      unregister(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum, attributes->lcid,
                 attributes->syskind);
    }
    FreeLibrary(automation);
  }
  loaded.library->ReleaseTLibAttr(attributes);
  return loadResult;
}

HRESULT RegisterAllClasses(ServerModule* module) {
  for (const ObjectMapEntry* row = module->objectMap; row->clsid; ++row) {
    if (!IsSelected(*row)) continue;
    HRESULT hr = row->registrationRoutine(TRUE);
    if (FAILED(hr)) return hr;
    // This module's class has no component categories; a table would be registered here.
    row->categoryRoutine();
  }
  return RegisterModuleTypeLibrary(module);
}

HRESULT UnregisterAllClasses(ServerModule* module) {
  for (const ObjectMapEntry* row = module->objectMap; row->clsid; ++row) {
    if (!IsSelected(*row)) continue;
    row->registrationRoutine(FALSE);
    row->categoryRoutine();
  }
  UnregisterModuleTypeLibrary(module);
  return S_OK;
}

STDAPI DllRegisterServer() { return RegisterAllClasses(&serverModule); }

STDAPI DllUnregisterServer() { return UnregisterAllClasses(&serverModule); }
