// The table a PE DLL's imports are bound through: each Windows function the platform
// implements, under the system DLL that exports it on Windows. In the 32-bit build these
// are stdcall with Windows layouts, so the DLL calls them directly; msvcrt's names come
// from the C runtime stand-ins (msvcrt.cpp).
#include "platform/host/modules/pe_api_table.h"

#include "platform/host/kernel/kernel_threads.h"
#include "platform/host/kernel/msvcrt.h"
#include "platform/platform.h"

namespace velmor::host {
namespace {

// One row of the table. `dll` is compared against the output of PlatformDllKey, so it must be
// lower case and carry no ".dll". `name` must match the import's name exactly.
struct ApiEntry {
  const char* dll;  // as PlatformDllKey gives it
  const char* name;
  void* address;
};

// Erases any function pointer type to void*, so that functions of different signatures fit one
// array. The macros below pass both the stringized name and the address, so a row's name cannot
// differ from the function it points to. For example, KERNEL32(CloseHandle) gives {"kernel32",
// "CloseHandle", &CloseHandle}.
template <typename Function>
constexpr ApiEntry Api(const char* dll, const char* name, Function* function) {
  return ApiEntry{dll, name, reinterpret_cast<void*>(function)};
}

#define KERNEL32(f) Api("kernel32", #f, &f)
#define USER32(f) Api("user32", #f, &f)
#define ADVAPI32(f) Api("advapi32", #f, &f)
#define OLE32(f) Api("ole32", #f, &f)
#define OLEAUT32(f) Api("oleaut32", #f, &f)

// Searched linearly by FindPlatformExport, so the order of rows does not change which address is
// found, except that a repeated dll/name pair would return its first row. msvcrt has no rows here,
// because its imports are answered by msvcrt::Find.
const ApiEntry kApi[] = {
    KERNEL32(CloseHandle),
    KERNEL32(CreateSemaphoreW),
    KERNEL32(DeleteCriticalSection),
    KERNEL32(DisableThreadLibraryCalls),
    KERNEL32(EnterCriticalSection),
    KERNEL32(FindResourceA),
    KERNEL32(FreeLibrary),
    KERNEL32(GetACP),
    KERNEL32(GetCurrentProcessId),
    KERNEL32(GetCurrentThreadId),
    KERNEL32(GetLastError),
    KERNEL32(GetModuleFileNameA),
    KERNEL32(GetModuleHandleA),
    KERNEL32(GetModuleHandleW),
    KERNEL32(GetProcAddress),
    KERNEL32(GetSystemTimeAsFileTime),
    KERNEL32(GetTickCount),
    KERNEL32(InitializeCriticalSection),
    KERNEL32(IsDBCSLeadByte),
    KERNEL32(IsDBCSLeadByteEx),
    KERNEL32(LeaveCriticalSection),
    KERNEL32(LoadLibraryA),
    KERNEL32(LoadLibraryExA),
    KERNEL32(LoadResource),
    KERNEL32(LockResource),
    KERNEL32(MultiByteToWideChar),
    KERNEL32(QueryPerformanceCounter),
    KERNEL32(ReleaseSemaphore),
    KERNEL32(SetLastError),
    KERNEL32(SizeofResource),
    KERNEL32(Sleep),
    KERNEL32(TlsAlloc),
    KERNEL32(TlsFree),
    KERNEL32(TlsGetValue),
    KERNEL32(TlsSetValue),
    KERNEL32(VirtualProtect),
    KERNEL32(VirtualQuery),
    KERNEL32(WaitForSingleObject),
    KERNEL32(WideCharToMultiByte),
    KERNEL32(lstrcatA),
    KERNEL32(lstrcmpiA),
    KERNEL32(lstrcpyA),
    KERNEL32(lstrcpynA),
    KERNEL32(lstrlenA),
    KERNEL32(lstrlenW),
    USER32(CharNextA),
    ADVAPI32(RegCloseKey),
    ADVAPI32(RegCreateKeyExA),
    ADVAPI32(RegDeleteKeyA),
    ADVAPI32(RegDeleteValueA),
    ADVAPI32(RegEnumKeyExA),
    ADVAPI32(RegEnumValueA),
    ADVAPI32(RegOpenKeyExA),
    ADVAPI32(RegQueryInfoKeyA),
    ADVAPI32(RegQueryValueExA),
    ADVAPI32(RegSetValueExA),
    OLE32(CLSIDFromProgID),
    OLE32(CLSIDFromString),
    OLE32(CoCreateInstance),
    OLE32(CoFreeUnusedLibraries),
    OLE32(CoGetClassObject),
    OLE32(CoTaskMemAlloc),
    OLE32(CoTaskMemFree),
    OLE32(CoTaskMemRealloc),
    OLE32(StringFromGUID2),
    OLEAUT32(ClearCustData),
    OLEAUT32(LoadRegTypeLib),
    OLEAUT32(LoadTypeLib),
    OLEAUT32(QueryPathOfRegTypeLib),
    OLEAUT32(RegisterTypeLib),
    OLEAUT32(SysAllocString),
    OLEAUT32(SysAllocStringLen),
    OLEAUT32(SysFreeString),
    OLEAUT32(SysStringByteLen),
    OLEAUT32(SysStringLen),
    OLEAUT32(UnRegisterTypeLib),
    OLEAUT32(VarUI4FromStr),
    OLEAUT32(VariantChangeType),
    OLEAUT32(VariantClear),
    OLEAUT32(VariantCopy),
    OLEAUT32(VariantInit),
};

}  // namespace

// Only ASCII letters are lowered, and lowering happens before the suffix test, so ".DLL" is
// stripped as well. For example, "KERNEL32.DLL" becomes "kernel32.dll" and then "kernel32".
std::string PlatformDllKey(std::string_view dll) {
  std::string key(dll);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The strict "> 4" keeps a name that is exactly ".dll" whole instead of reducing it to an empty
  // key.
  if (key.size() > 4 && key.compare(key.size() - 4, 4, ".dll") == 0) key.resize(key.size() - 4);
  return key;
}

// The DLL name is reduced to its key once, before the search. msvcrt is sent to its own lookup
// ahead of the table. Every other name is found by scanning the rows and comparing both dll and
// name.
void* FindPlatformExport(std::string_view dll, std::string_view name) {
  const std::string key = PlatformDllKey(dll);
  if (key == "msvcrt") return msvcrt::Find(name);
  for (const ApiEntry& entry : kApi)
    if (key == entry.dll && name == entry.name) return entry.address;
  // Null both for a DLL the table has no rows for and for an unknown function of a known DLL.
  return nullptr;
}

}  // namespace velmor::host
