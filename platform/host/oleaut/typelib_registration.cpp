// Registration of type libraries in the registry, laid out as Windows lays it out:
//
//   HKCR\TypeLib\{LIBID}\<major>.<minor>            default: the library's help string
//                                  \<lcid>\win32    default: the library's path (win64 for a
//                                                   64-bit library)
//                                  \FLAGS           default: library flags, decimal
//                                  \HELPDIR         default: help directory
//   HKCR\Interface\{IID}                            default: interface name
//                      \ProxyStubClsid, \ProxyStubClsid32   default: the marshaler's CLSID
//                      \TypeLib                     default: {LIBID}, value Version
//
// Versions and locales are written in hexadecimal. LoadRegTypeLib finds a library through
// the same keys.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/com/guids.h"
#include "platform/host/oleaut/type_lib.h"
#include "platform/host/oleaut/typelib_paths.h"
#include "platform/host/text/text_unicode.h"
#include "platform/hresult.h"
#include "platform/key_tree.h"
#include "platform/owners.h"

namespace velmor::host::oleaut {
namespace {

// Marshalers: the automation (type-library driven) one for dual and oleautomation
// interfaces, the dispatch one for pure dispatch interfaces.
constexpr char kAutomationMarshaler[] = "{00020424-0000-0000-C000-000000000046}";
constexpr char kDispatchMarshaler[] = "{00020420-0000-0000-C000-000000000046}";

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

std::string VersionText(WORD major, WORD minor) { return Hex(major) + "." + Hex(minor); }

// The registrations a process looks for, its own system kind first: a library registered
// only for the other bitness still describes the same interfaces, and is read as if
// compiled for this one.
constexpr const char* kRegisteredKinds[] = {sizeof(void*) == 8 ? "win64" : "win32",
                                            sizeof(void*) == 8 ? "win32" : "win64"};

const char* SysKindName(SYSKIND kind) {
  switch (kind) {
    case SYS_WIN16: return "win16";
    case SYS_WIN32: return "win32";
    case SYS_MAC: return "mac";
    case SYS_WIN64: return "win64";
    default: return nullptr;
  }
}

bool Create(HKEY parent, const std::string& path, UniqueKey& key) {
  return RegCreateKeyExA(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                         key.Out(), nullptr) == ERROR_SUCCESS;
}

bool Open(HKEY parent, const std::string& path, REGSAM access, UniqueKey& key) {
  return RegOpenKeyExA(parent, path.c_str(), 0, access, key.Out()) == ERROR_SUCCESS;
}

bool SetText(HKEY key, const char* name, const std::string& value) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        DWORD(value.size() + 1)) == ERROR_SUCCESS;
}

bool SetDefault(HKEY parent, const std::string& path, const std::string& value) {
  UniqueKey key;
  return Create(parent, path, key) && SetText(key.Get(), nullptr, value);
}

bool ReadText(HKEY key, const char* name, std::string& value) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::vector<char> buffer(bytes + 1, '\0');
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) != ERROR_SUCCESS)
    return false;
  value.assign(buffer.data());
  return true;
}

std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD length = sizeof name;
    if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

// Unregistering goes on past a tree it cannot remove; what is left stays registered.
void DeleteTree(HKEY parent, const std::string& path) { (void)DeleteKeyTree(parent, path.c_str()); }

bool IsEmpty(HKEY parent, const std::string& path) {
  UniqueKey key;
  if (!Open(parent, path, KEY_READ, key)) return false;
  DWORD subkeys = 0, values = 0;
  if (RegQueryInfoKeyA(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  return subkeys == 0 && values == 0;
}

bool ParseVersion(const std::string& text, WORD& major, WORD& minor) {
  char* end = nullptr;
  unsigned long a = std::strtoul(text.c_str(), &end, 16);
  if (end == text.c_str() || *end != '.') return false;
  const char* second = end + 1;
  unsigned long b = std::strtoul(second, &end, 16);
  if (end == second || *end != 0 || a > 0xFFFF || b > 0xFFFF) return false;
  major = WORD(a);
  minor = WORD(b);
  return true;
}

// The registered path of a library: same major version, the highest minor version at least
// the one asked for; the locale asked for, else its primary language, else neutral.
[[nodiscard]] HRESULT FindRegisteredPath(REFGUID libraryId, WORD major, WORD minor, LCID locale,
                                         std::string& path) {
  UniqueKey library;
  if (!Open(HKEY_CLASSES_ROOT, "TypeLib\\" + GuidText(libraryId), KEY_READ, library))
    return TYPE_E_LIBNOTREGISTERED;
  bool found = false;
  WORD bestMinor = 0;
  for (const std::string& name : SubkeyNames(library.Get())) {
    WORD a, b;
    if (!ParseVersion(name, a, b) || a != major || b < minor) continue;
    if (!found || b > bestMinor) {
      bestMinor = b;
      found = true;
    }
  }
  if (!found) return TYPE_E_LIBNOTREGISTERED;
  UniqueKey version;
  if (!Open(library.Get(), VersionText(major, bestMinor), KEY_READ, version)) return TYPE_E_LIBNOTREGISTERED;
  const LCID candidates[] = {locale, locale & 0x3FF, 0};
  for (LCID candidate : candidates) {
    for (const char* kind : kRegisteredKinds) {
      UniqueKey target;
      if (Open(version.Get(), Hex(candidate) + "\\" + kind, KEY_READ, target) &&
          ReadText(target.Get(), nullptr, path))
        return S_OK;
    }
  }
  return TYPE_E_LIBNOTREGISTERED;
}

// The library an interface's registration points back to.
struct LibraryLink {
  std::string libraryId;  // {LIBID}
  std::string version;    // major.minor, in hexadecimal
};

// Enters the type `info` describes under HKCR\\Interface when automation can marshal it (a
// dispinterface, or a dual or oleautomation interface), linked back to its library; other
// types need no entry. A description that cannot be read is the registration's failure.
[[nodiscard]] HRESULT RegisterInterface(ITypeInfo* info, const LibraryLink& link) {
  TypeAttrHolder typeAttr(info);
  RETURN_IF_FAILED(info->GetTypeAttr(typeAttr.Out()));
  const bool dispatch = typeAttr->typekind == TKIND_DISPATCH;
  const bool automation = typeAttr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION);
  if (!dispatch && !(typeAttr->typekind == TKIND_INTERFACE && automation)) return S_OK;
  UniqueBstr name;
  RETURN_IF_FAILED(info->GetDocumentation(MEMBERID_NIL, name.Out(), nullptr, nullptr, nullptr));
  const std::string interfaceName = name ? text::Utf16ToAnsi(name.Get()) : std::string();
  const std::string key = "Interface\\" + GuidText(typeAttr->guid);
  const char* marshaler =
      dispatch && !(typeAttr->wTypeFlags & TYPEFLAG_FDUAL) ? kDispatchMarshaler : kAutomationMarshaler;
  UniqueKey typeLibKey;
  const bool written = SetDefault(HKEY_CLASSES_ROOT, key, interfaceName) &&
                       SetDefault(HKEY_CLASSES_ROOT, key + "\\ProxyStubClsid", marshaler) &&
                       SetDefault(HKEY_CLASSES_ROOT, key + "\\ProxyStubClsid32", marshaler) &&
                       Create(HKEY_CLASSES_ROOT, key + "\\TypeLib", typeLibKey) &&
                       SetText(typeLibKey.Get(), nullptr, link.libraryId) &&
                       SetText(typeLibKey.Get(), "Version", link.version);
  return written ? S_OK : TYPE_E_REGISTRYACCESS;
}

}  // namespace
}  // namespace velmor::host::oleaut

using namespace velmor;
using namespace velmor::host::oleaut;
using velmor::host::GuidText;
namespace text = velmor::host::text;

extern "C" {

HRESULT WINAPI QueryPathOfRegTypeLib(REFGUID libraryId, USHORT major, USHORT minor, LCID locale, BSTR* path) {
  if (!path) return E_INVALIDARG;
  *path = nullptr;
  std::string found;
  RETURN_IF_FAILED(FindRegisteredPath(libraryId, major, minor, locale, found));
  return MakeBstr(text::AnsiToUtf16(found.c_str()), path);
}

HRESULT WINAPI LoadRegTypeLib(REFGUID libraryId, WORD major, WORD minor, LCID locale, ITypeLib** library) {
  if (!library) return E_INVALIDARG;
  *library = nullptr;
  std::string found;
  RETURN_IF_FAILED(FindRegisteredPath(libraryId, major, minor, locale, found));
  return LoadTypeLib(text::AnsiToUtf16(found.c_str()).c_str(), library);
}

HRESULT WINAPI RegisterTypeLib(ITypeLib* library, LPCOLESTR fullPath, LPCOLESTR helpDir) {
  if (!library || !fullPath) return E_INVALIDARG;
  const std::string path = text::Utf16ToAnsi(fullPath);
  const std::string help = helpDir ? text::Utf16ToAnsi(helpDir) : std::string();
  LibAttrHolder attr(library);
  RETURN_IF_FAILED(library->GetLibAttr(attr.Out()));
  UniqueBstr docString;
  RETURN_IF_FAILED(library->GetDocumentation(-1, nullptr, docString.Out(), nullptr, nullptr));
  const std::string doc = docString ? text::Utf16ToAnsi(docString.Get()) : std::string();

  const LibraryLink link{GuidText(attr->guid), VersionText(attr->wMajorVerNum, attr->wMinorVerNum)};
  const std::string versionKey = "TypeLib\\" + link.libraryId + "\\" + link.version;
  const char* kind = SysKindName(attr->syskind);
  bool ok = kind != nullptr;
  ok = ok && SetDefault(HKEY_CLASSES_ROOT, versionKey, doc);
  ok = ok && SetDefault(HKEY_CLASSES_ROOT, versionKey + "\\" + Hex(attr->lcid) + "\\" + kind, path);
  ok = ok && SetDefault(HKEY_CLASSES_ROOT, versionKey + "\\FLAGS", std::to_string(attr->wLibFlags));
  if (helpDir) ok = ok && SetDefault(HKEY_CLASSES_ROOT, versionKey + "\\HELPDIR", help);
  if (!ok) return TYPE_E_REGISTRYACCESS;

  // Every type is looked at: one whose description cannot be read fails the registration
  // rather than leaving its interface out of it.
  const UINT count = library->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    ComPtr<ITypeInfo> info;
    RETURN_IF_FAILED(library->GetTypeInfo(i, info.Out()));
    RETURN_IF_FAILED(RegisterInterface(info.Get(), link));
  }
  return S_OK;
}

HRESULT WINAPI UnRegisterTypeLib(REFGUID libraryId, WORD major, WORD minor, LCID locale, SYSKIND kind) {
  const char* kindName = SysKindName(kind);
  if (!kindName) return E_INVALIDARG;
  const std::string libraryText = GuidText(libraryId);
  const std::string version = VersionText(major, minor);
  const std::string libraryKey = "TypeLib\\" + libraryText;
  const std::string versionKey = libraryKey + "\\" + version;
  const std::string localeKey = versionKey + "\\" + Hex(locale);
  {
    UniqueKey target;
    if (!Open(HKEY_CLASSES_ROOT, localeKey + "\\" + kindName, KEY_READ, target)) return TYPE_E_REGISTRYACCESS;
  }
  DeleteTree(HKEY_CLASSES_ROOT, localeKey + "\\" + kindName);
  if (IsEmpty(HKEY_CLASSES_ROOT, localeKey)) RegDeleteKeyA(HKEY_CLASSES_ROOT, localeKey.c_str());

  // The version's registration goes once no locale is left under it; so do the interfaces
  // that point at it.
  bool otherLocale = false;
  {
    UniqueKey versionHandle;
    if (Open(HKEY_CLASSES_ROOT, versionKey, KEY_READ, versionHandle))
      for (const std::string& name : SubkeyNames(versionHandle.Get()))
        if (lstrcmpiA(name.c_str(), "FLAGS") != 0 && lstrcmpiA(name.c_str(), "HELPDIR") != 0) otherLocale = true;
  }
  if (otherLocale) return S_OK;
  DeleteTree(HKEY_CLASSES_ROOT, versionKey);
  if (IsEmpty(HKEY_CLASSES_ROOT, libraryKey)) RegDeleteKeyA(HKEY_CLASSES_ROOT, libraryKey.c_str());

  std::vector<std::string> linked;
  {
    UniqueKey interfaces;
    if (Open(HKEY_CLASSES_ROOT, "Interface", KEY_READ, interfaces)) {
      for (const std::string& iid : SubkeyNames(interfaces.Get())) {
        UniqueKey typeLibKey;
        std::string linkedLibrary, linkedVersion;
        if (Open(interfaces.Get(), iid + "\\TypeLib", KEY_READ, typeLibKey) &&
            ReadText(typeLibKey.Get(), nullptr, linkedLibrary) &&
            lstrcmpiA(linkedLibrary.c_str(), libraryText.c_str()) == 0 &&
            ReadText(typeLibKey.Get(), "Version", linkedVersion) && linkedVersion == version)
          linked.push_back(iid);
      }
    }
  }
  for (const std::string& iid : linked) DeleteTree(HKEY_CLASSES_ROOT, "Interface\\" + iid);
  return S_OK;
}

}  // extern "C"
