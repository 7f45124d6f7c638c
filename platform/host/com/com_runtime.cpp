// The host COM runtime: creation of in-process servers through the registry, as the
// platform does it. A CLSID (or a ProgID that names one) leads to
// HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32, whose default value is the module's path;
// the module is loaded once, asked for its class object through DllGetClassObject, and
// unloaded again when CoFreeUnusedLibraries finds that DllCanUnloadNow says it may be.
#include <cstdio>
#include <string>

#include "platform/host/com/guids.h"
#include "platform/host/com/loaded_servers.h"
#include "platform/host/registry/registry_changes.h"
#include "platform/host/text/text_unicode.h"
#include "platform/hresult.h"
#include "platform/owners.h"
#include "platform/platform.h"

namespace {

// Reads the default value of HKEY_CLASSES_ROOT\<path> as ANSI text; false when the key or a
// string default value is missing.
bool ReadDefaultString(const std::string& path, std::string& text) {
  velmor::UniqueKey key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS) return false;
  char buffer[MAX_PATH * 2];
  DWORD type = 0;
  DWORD size = sizeof(buffer) - 1;
  LSTATUS status = RegQueryValueExA(key.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  buffer[size] = '\0';
  text.assign(buffer);
  return true;
}

using velmor::host::GuidText;

int HexValue(OLECHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" exactly.
bool ParseGuid(LPCOLESTR text, GUID& guid) {
  static const char shape[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  BYTE bytes[16];
  int nibble = 0;
  for (int i = 0; shape[i]; ++i) {
    OLECHAR c = text[i];
    if (shape[i] != 'X') {
      if (c != static_cast<OLECHAR>(shape[i])) return false;
      continue;
    }
    int value = HexValue(c);
    if (value < 0) return false;
    if (nibble % 2 == 0)
      bytes[nibble / 2] = static_cast<BYTE>(value << 4);
    else
      bytes[nibble / 2] |= static_cast<BYTE>(value);
    ++nibble;
  }
  if (text[38] != 0) return false;
  guid.Data1 = (DWORD(bytes[0]) << 24) | (DWORD(bytes[1]) << 16) | (DWORD(bytes[2]) << 8) | bytes[3];
  guid.Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid.Data4, bytes + 8, 8);
  return true;
}

}  // namespace

extern "C" {

int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size) {
  std::string text = GuidText(guid);
  int needed = static_cast<int>(text.size()) + 1;
  if (!buffer || size < needed) return 0;
  for (int i = 0; i < needed; ++i) buffer[i] = static_cast<OLECHAR>(text.c_str()[i]);
  return needed;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!text || !*text) {
    *clsid = GUID_NULL;
    return S_OK;
  }
  if (text[0] == '{') return ParseGuid(text, *clsid) ? S_OK : CO_E_CLASSSTRING;
  return CLSIDFromProgID(text, clsid);
}

// A ProgID names its class under HKEY_CLASSES_ROOT\<ProgID>\CLSID; a version-independent
// ProgID that lacks it leads to the current version through CurVer.
HRESULT WINAPI CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  std::string name = velmor::host::text::Utf16ToAnsi(progId);
  for (int hops = 0; hops < 8 && !name.empty(); ++hops) {
    std::string text;
    if (ReadDefaultString(name + "\\CLSID", text)) {
      std::basic_string<OLECHAR> wide(text.begin(), text.end());
      return ParseGuid(wide.c_str(), *clsid) ? S_OK : CO_E_CLASSSTRING;
    }
    if (!ReadDefaultString(name + "\\CurVer", text)) break;
    name = text;
  }
  return CO_E_CLASSSTRING;
}

// A class's server is looked up in the registry once and then found among the loaded ones
// while the registry does not change, as the platform keeps its class cache: a request costs
// no registry read, no file and no lock.
HRESULT WINAPI CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID riid, LPVOID* object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  // Read before the registry is, so that a change made meanwhile is noticed next time.
  const uint64_t registryChanges = velmor::host::registry::ChangeCount();
  velmor::host::com::ServerRequest request;
  if (!velmor::host::com::EnterKnownServer(clsid, registryChanges, request)) {
    std::string path;
    if (!ReadDefaultString("CLSID\\" + GuidText(clsid) + "\\InprocServer32", path) || path.empty())
      return REGDB_E_CLASSNOTREG;
    RETURN_IF_FAILED(velmor::host::com::EnterServer(clsid, registryChanges, path, request));
  }
  return request.getClassObject ? request.getClassObject(clsid, riid, object) : CO_E_ERRORINDLL;
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  velmor::ComPtr<IClassFactory> factory;
  RETURN_IF_FAILED(CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.OutVoid()));
  return factory->CreateInstance(outer, riid, object);
}

void WINAPI CoFreeUnusedLibraries(void) { velmor::host::com::FreeUnusedServers(); }

}  // extern "C"
