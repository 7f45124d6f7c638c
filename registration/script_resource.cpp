// Registration of the class from the registry script that the module carries: the bridge
// between the object map's registration routine and the script interpreter.
#include <cstring>

#include "platform/owners.h"
#include "registration/registration.h"
#include "registration/replacement_map.h"
#include "registration/script_parser.h"
#include "server/server_module.h"

namespace velmor::server {
namespace {

// The script resource's type and the name under which the module's path is substituted.
constexpr WORD kClassScriptId = 103;
const OLECHAR kScriptType[] = OLESTR("REGISTRY");
const OLECHAR kModuleName[] = OLESTR("Module");

// UTF-16 to the ANSI code page, into a buffer of 2n + 2 bytes for n units, so that every
// character of a double-byte code page fits.
bool ToAnsi(LPCOLESTR text, const UniqueTaskMemory<char>& buffer, int bytes) {
  return buffer && WideCharToMultiByte(CP_ACP, 0, text, -1, buffer.Get(), bytes, nullptr, nullptr) > 0;
}

}  // namespace

LPOLESTR DoubleApostrophes(LPCOLESTR source) {
  int length = lstrlenW(source);
  auto result = static_cast<LPOLESTR>(CoTaskMemAlloc((2 * static_cast<SIZE_T>(length) + 1) * sizeof(OLECHAR)));
  if (!result) return nullptr;
  LPOLESTR out = result;
  for (LPCOLESTR in = source; *in; ++in) {
    *out++ = *in;
    if (*in == '\'') *out++ = '\'';
  }
  *out = 0;
  return result;
}

HRESULT ApplyScriptResource(ReplacementMap* map, LPCOLESTR modulePath, WORD resourceId, LPCOLESTR typeName,
                            BOOL registering) {
  int typeBytes = 2 * lstrlenW(typeName) + 2;
  int pathBytes = 2 * lstrlenW(modulePath) + 2;
  UniqueTaskMemory<char> type = AllocateTaskMemory<char>(typeBytes);
  UniqueTaskMemory<char> path = AllocateTaskMemory<char>(pathBytes);
  if (!ToAnsi(typeName, type, typeBytes) || !ToAnsi(modulePath, path, pathBytes)) {
    return (type && path) ? E_FAIL : E_OUTOFMEMORY;
  }

  UniqueModule module(LoadLibraryExA(path.Get(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (!module) return LastFailure();
  HRSRC resource = FindResourceA(module.Get(), MAKEINTRESOURCEA(resourceId), type.Get());
  if (!resource) return LastFailure();
  HGLOBAL loaded = LoadResource(module.Get(), resource);
  if (!loaded) return LastFailure();
  const void* bytes = LockResource(loaded);
  if (!bytes) return LastFailure();

  // The resource carries no terminator within its size: the interpreter gets a private,
  // NUL-terminated copy.
  DWORD size = SizeofResource(module.Get(), resource);
  UniqueTaskMemory<char> script = AllocateTaskMemory<char>(static_cast<SIZE_T>(size) + 1);
  if (!script) return E_OUTOFMEMORY;
  std::memcpy(script.Get(), bytes, size);
  script.Get()[size] = '\0';

  RegistryScriptParser parser(map);
  return parser.RunScript(script.Get(), registering);
}

HRESULT ApplyModuleScript(ServerModule* module, WORD resourceId, BOOL registering) {
  // A path that does not fit is not registered cut short.
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(module->moduleInstance, path, MAX_PATH);
  if (length == 0) return LastFailure();
  if (length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

  OLECHAR widePath[MAX_PATH];
  if (MultiByteToWideChar(CP_ACP, 0, path, -1, widePath, MAX_PATH) == 0) return LastFailure();

  // The script quotes %MODULE% between apostrophes, where two apostrophes stand for one.
  UniqueTaskMemory<OLECHAR> doubled(DoubleApostrophes(widePath));
  if (!doubled) return E_OUTOFMEMORY;

  ReplacementMap map;
  (void)map.InsertPair(kModuleName, doubled.Get());  // a missing pair fails the expansion
  doubled.Reset();
  HRESULT hr = ApplyScriptResource(&map, widePath, resourceId, kScriptType, registering);
  (void)map.RemoveAllPairs();
  return hr;
}

HRESULT ApplyClassScript(BOOL registering) {
  return ApplyModuleScript(&serverModule, kClassScriptId, registering);
}

}  // namespace velmor::server
