// Registration of the class from the registry script that the module carries: the bridge
// between the object map's registration routine and the script interpreter.
#include <cstring>

#include "registration/registration.h"
#include "registration/replacement_map.h"
#include "registration/script_parser.h"
#include "server/server_module.h"

namespace {

// The script resource's type and the name under which the module's path is substituted.
constexpr WORD kClassScriptId = 103;
const OLECHAR kScriptType[] = OLESTR("REGISTRY");
const OLECHAR kModuleName[] = OLESTR("Module");

// Task memory owned for the length of one call.
template <typename T>
class TaskBuffer {
 public:
  explicit TaskBuffer(SIZE_T count) : data_(static_cast<T*>(CoTaskMemAlloc(count * sizeof(T)))) {}
  ~TaskBuffer() { CoTaskMemFree(data_); }
  TaskBuffer(const TaskBuffer&) = delete;
  TaskBuffer& operator=(const TaskBuffer&) = delete;
  T* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  T* data_;
};

// A module file opened as data, released on every way out.
class DataModule {
 public:
  explicit DataModule(LPCSTR path) : module_(LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
  ~DataModule() {
    if (module_) FreeLibrary(module_);
  }
  DataModule(const DataModule&) = delete;
  DataModule& operator=(const DataModule&) = delete;
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

// UTF-16 to the ANSI code page, into a buffer of 2n + 2 bytes for n units, so that every
// character of a double-byte code page fits.
bool ToAnsi(LPCOLESTR text, TaskBuffer<char>& buffer, int bytes) {
  return buffer && WideCharToMultiByte(CP_ACP, 0, text, -1, buffer.get(), bytes, nullptr, nullptr) > 0;
}

}  // namespace

HRESULT HresultFromLastError(DWORD code) {
  if (code == 0) return S_OK;
  return static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
}

HRESULT LastFailure() {
  HRESULT hr = HresultFromLastError(GetLastError());
  return hr == S_OK ? E_FAIL : hr;
}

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
  TaskBuffer<char> type(typeBytes);
  TaskBuffer<char> path(pathBytes);
  if (!ToAnsi(typeName, type, typeBytes) || !ToAnsi(modulePath, path, pathBytes)) {
    return (type && path) ? E_FAIL : E_OUTOFMEMORY;
  }

  DataModule module(path.get());
  if (!module.get()) return LastFailure();
  HRSRC resource = FindResourceA(module.get(), MAKEINTRESOURCEA(resourceId), type.get());
  if (!resource) return LastFailure();
  HGLOBAL loaded = LoadResource(module.get(), resource);
  if (!loaded) return LastFailure();
  const void* bytes = LockResource(loaded);
  if (!bytes) return LastFailure();

  // The resource carries no terminator within its size: the interpreter gets a private,
  // NUL-terminated copy.
  DWORD size = SizeofResource(module.get(), resource);
  TaskBuffer<char> script(static_cast<SIZE_T>(size) + 1);
  if (!script) return E_OUTOFMEMORY;
  std::memcpy(script.get(), bytes, size);
  script.get()[size] = '\0';

  RegistryScriptParser parser(map);
  return parser.RunScript(script.get(), registering);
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
  LPOLESTR doubled = DoubleApostrophes(widePath);
  if (!doubled) return E_OUTOFMEMORY;

  ReplacementMap map;
  map.InsertPair(kModuleName, doubled);  // a missing pair fails the expansion
  CoTaskMemFree(doubled);
  HRESULT hr = ApplyScriptResource(&map, widePath, resourceId, kScriptType, registering);
  map.RemoveAllPairs();
  return hr;
}

HRESULT ApplyClassScript(BOOL registering) {
  return ApplyModuleScript(&serverModule, kClassScriptId, registering);
}
