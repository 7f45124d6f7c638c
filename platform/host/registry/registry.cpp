// The registry calls of the host platform over the in-memory tree: names case-insensitive
// and case-preserving, subkeys enumerated in sorted order and values in the order they were
// set, access rights checked on every handle, and Windows' result codes. The tree keeps text
// as UTF-16; the 8-bit calls convert names and string data through the active code page at
// their boundary and report sizes in their own bytes, the wide calls pass everything as is.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/host/registry/hive_source.h"
#include "platform/host/registry/registry_handles.h"
#include "platform/host/registry/registry_journal.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_state.h"
#include "platform/host/registry/registry_tree.h"
#include "platform/host/text/text_codepage.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::registry {
namespace {

constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

using Lock = std::lock_guard<std::mutex>;

// The failure a test asked for on this call of `function`, or ERROR_SUCCESS.
LONG InjectedFault(const char* function) {
  if (Populating()) return ERROR_SUCCESS;
  RegistryState& state = State();
  Lock guard(state.mutex);
  if (state.faults.empty()) return ERROR_SUCCESS;
  auto found = state.faults.find(function);
  if (found == state.faults.end()) return ERROR_SUCCESS;
  if (--found->second.countdown > 0) return ERROR_SUCCESS;
  LONG code = found->second.code;
  state.faults.erase(found);
  return code;
}

// Generic rights in terms of key rights; the WOW64 view flags mean nothing here.
REGSAM NormalizeAccess(REGSAM access) {
  REGSAM rights = access & ~static_cast<REGSAM>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                                MAXIMUM_ALLOWED | 0x0300);
  if (access & (GENERIC_READ | GENERIC_EXECUTE)) rights |= KEY_READ;
  if (access & GENERIC_WRITE) rights |= KEY_WRITE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) rights |= KEY_ALL_ACCESS;
  return rights;
}

// Text a caller passed: absent (a null pointer) or a UTF-16 string. The 8-bit calls convert
// theirs first, so that a second byte equal to '\\' in a double-byte code page is part of its
// character and never splits a name.
struct Text {
  bool present = false;
  std::u16string wide;
};

Text FromAnsi(const char* text) {
  if (text == nullptr) return {};
  return {true, text::AnsiToUtf16(text)};
}

Text FromWide(const char16_t* text) {
  if (text == nullptr) return {};
  return {true, std::u16string(text)};
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// String data given to an 8-bit call, as the tree keeps it: every byte converted, a NUL
// included when the caller counted one.
std::vector<BYTE> WideData(const BYTE* data, DWORD bytes) {
  std::u16string wide = text::AnsiToUtf16(std::string_view(reinterpret_cast<const char*>(data), bytes));
  std::vector<BYTE> out(wide.size() * 2);
  for (size_t i = 0; i < wide.size(); ++i) {
    out[2 * i] = static_cast<BYTE>(wide[i] & 0xFF);
    out[2 * i + 1] = static_cast<BYTE>(wide[i] >> 8);
  }
  return out;
}

// String data as an 8-bit call returns it. A last odd byte, which no character can hold, is
// not returned; the wide calls return it.
std::string AnsiData(const Value& value) {
  return text::Utf16ToAnsi(text::Utf16FromBytes(value.Data(), value.Size()));
}

// Splits a subkey path into its names. Empty names (doubled or trailing backslashes) are
// dropped; a leading backslash is an error as on Windows.
LONG SplitPath(const Text& path, std::vector<std::u16string_view>* names) {
  if (!path.present) return ERROR_SUCCESS;
  std::u16string_view rest = path.wide;
  if (!rest.empty() && rest.front() == u'\\') return ERROR_BAD_PATHNAME;
  for (;;) {
    size_t slash = rest.find(u'\\');
    std::u16string_view name = rest.substr(0, slash);
    if (name.size() > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
    if (!name.empty()) names->push_back(name);
    if (slash == std::u16string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return ERROR_SUCCESS;
}

// The child named `name` (letter case aside), or null. A key not yet filled from its hive is
// searched through its index first, so that a path through a key of many subkeys does not
// read them all.
KeyRef FindChildRef(Key& parent, std::u16string_view name) {
  if (parent.lazy)
    if (KeyRef found = FindUnfilledChild(parent, name)) return found;
  return KeyRef(Filled(parent).children.Find(name));
}

Value* FindValue(Key& key, const Text& name) {
  for (Value& value : Filled(key).values)
    if (text::SameName(value.Name(), name.wide)) return &value;
  return nullptr;
}

HKEY NewHandle(RegistryState& state, const KeyRef& key, REGSAM access) {
  uintptr_t value = state.nextHandle;
  state.nextHandle += 8;  // never reused, so a closed handle stays invalid
  state.handles.emplace(value, OpenKey{key, access});
  return reinterpret_cast<HKEY>(value);
}

void Touch(Key& key) { key.lastWriteTime = CurrentFileTime(); }

// Copies a name into a caller's buffer of *chars characters (NUL included); on success
// *chars is the length without the NUL. The 8-bit calls count in bytes of the code page.
LONG CopyName(std::u16string_view name, LPSTR buffer, LPDWORD chars) {
  std::string ansi = text::Utf16ToAnsi(name);
  if (*chars <= ansi.size()) return ERROR_MORE_DATA;
  std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
  *chars = static_cast<DWORD>(ansi.size());
  return ERROR_SUCCESS;
}

LONG CopyName(std::u16string_view name, LPWSTR buffer, LPDWORD chars) {
  if (*chars <= name.size()) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
  buffer[name.size()] = 0;
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Copies value data the way RegQueryValueEx and RegEnumValue do: no buffer asks for the
// size; too small a buffer gets ERROR_MORE_DATA and the size needed. The 8-bit calls see
// string data in the code page, with its size.
LONG CopyData(const Value& value, bool ansi, LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
  if (type != nullptr) *type = value.Type();
  if (dataBytes == nullptr) return ERROR_SUCCESS;
  std::string converted;
  const BYTE* bytes = value.Data();
  DWORD size = static_cast<DWORD>(value.Size());
  if (ansi && IsStringType(value.Type())) {
    converted = AnsiData(value);
    bytes = reinterpret_cast<const BYTE*>(converted.data());
    size = static_cast<DWORD>(converted.size());
  }
  if (data != nullptr) {
    if (*dataBytes < size) {
      *dataBytes = size;
      return ERROR_MORE_DATA;
    }
    if (size != 0) std::memcpy(data, bytes, size);
  }
  *dataBytes = size;
  return ERROR_SUCCESS;
}

void WriteFileTime(uint64_t time, PFILETIME out) {
  if (out == nullptr) return;
  out->dwLowDateTime = static_cast<DWORD>(time);
  out->dwHighDateTime = static_cast<DWORD>(time >> 32);
}

// The index-th child in enumeration order.
Key* ChildAt(Key& key, DWORD index) {
  const std::vector<KeyRef>& children = Filled(key).children.Sorted();
  return index < children.size() ? children[index].get() : nullptr;
}

// Walks `names` from `start`, creating what is missing when `create` is set. On success
// *found is the last key and *created says whether it was made here.
LONG Walk(RegistryState& state, const KeyRef& start, REGSAM startAccess,
          const std::vector<std::u16string_view>& names, bool create, KeyRef* found, bool* created) {
  KeyRef current = start;
  *created = false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (current->pseudo) return ERROR_ACCESS_DENIED;
    KeyRef child = FindChildRef(*current, names[i]);
    if (child == nullptr) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      // Making a key needs the right to create below its parent: the handle's right for the
      // handle's own key, and a writable key further down.
      bool allowed = current == start ? (startAccess & KEY_CREATE_SUB_KEY) != 0 : !IsReadOnly(state, *current);
      if (!allowed) return ERROR_ACCESS_DENIED;
      // What Windows cannot keep is refused where it would be made, so that nothing deeper
      // ever reaches a saved hive.
      if (current->depth >= kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
      child = Key::Make(names[i]);
      child->parent = current.get();
      child->depth = static_cast<uint16_t>(current->depth + 1);
      child->lastWriteTime = CurrentFileTime();
      current->children.Insert(child);
      Touch(*current);
      JournalKey(state, *child, true);
      *created = true;
    }
    current = child;
  }
  *found = current;
  return ERROR_SUCCESS;
}

// Rights granted for `access` on `key`: a read-only key gives write rights to nobody, and
// only a caller that asked for whatever is allowed gets a reading handle instead.
LONG GrantedRights(const RegistryState& state, const Key& key, REGSAM access, REGSAM* rights) {
  *rights = NormalizeAccess(access);
  if ((*rights & kWriteRights) == 0 || !IsReadOnly(state, key)) return ERROR_SUCCESS;
  if (!(access & MAXIMUM_ALLOWED)) return ERROR_ACCESS_DENIED;
  *rights = KEY_READ;
  return ERROR_SUCCESS;
}

// What every call on a key begins with once its own arguments are checked: the fresh content
// in place, the registry locked until the call returns, and the key behind the handle with the
// rights the handle was opened with. `status` tells whether the handle resolved.
struct KeyCall {
  explicit KeyCall(HKEY handle)
      : state(PopulatedState()),
        guard(state.mutex),
        status(ResolveHandle(state, handle, &key, &access)),
        rootIndex(StoredRootIndex(handle)) {}

  // The handle's key must allow `needed`.
  LONG Require(REGSAM needed) const {
    if (status != ERROR_SUCCESS) return status;
    return (access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  }

  // The key that `subKey` names below the handle's key, made on the way when `create` is set.
  LONG Locate(const Text& subKey, bool create, KeyRef* found, bool* created = nullptr) {
    if (status != ERROR_SUCCESS) return status;
    std::vector<std::u16string_view> names;
    if (LONG split = SplitPath(subKey, &names)) return split;
    bool made;
    KeyRef start = key;
    if (rootIndex >= 0 && !names.empty() && !state.subkeyRedirects[rootIndex].empty()) {
      auto redirected = state.subkeyRedirects[rootIndex].find(text::UpperName(names[0]));
      if (redirected != state.subkeyRedirects[rootIndex].end()) {
        if (redirected->second->deleted) return ERROR_KEY_DELETED;
        start = redirected->second;
        names.erase(names.begin());
      }
    }
    return Walk(state, start, access, names, create, found, created != nullptr ? created : &made);
  }

  RegistryState& state;
  Lock guard;
  KeyRef key;
  REGSAM access = 0;
  LONG status;
  int rootIndex;  // of a predefined root handle, else -1
};

// The calls themselves, on UTF-16 text; the exported 8-bit and wide functions convert their
// arguments and results around them.

LONG OpenExisting(HKEY key, const Text& subKey, REGSAM access, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyCall call(key);
  KeyRef target;
  if (LONG status = call.Locate(subKey, false, &target)) return status;
  REGSAM rights;
  if (LONG status = GrantedRights(call.state, *target, access, &rights)) return status;
  *result = NewHandle(call.state, target, rights);
  return ERROR_SUCCESS;
}

LONG CreateKey(HKEY key, const Text& subKey, REGSAM access, PHKEY result, LPDWORD disposition) {
  if (result == nullptr || !subKey.present) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyCall call(key);
  if (call.status != ERROR_SUCCESS) return call.status;
  // A key that exists must allow the rights asked for before anything is created on the way.
  REGSAM rights = NormalizeAccess(access);
  KeyRef target;
  if (call.Locate(subKey, false, &target) == ERROR_SUCCESS) {
    if (LONG status = GrantedRights(call.state, *target, access, &rights)) return status;
  }
  bool created;
  if (LONG status = call.Locate(subKey, true, &target, &created)) return status;
  if (created) NoteChange(call.state);
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(call.state, target, rights);
  return ERROR_SUCCESS;
}

LONG DeleteKey(HKEY key, const Text& subKey) {
  if (!subKey.present) return ERROR_INVALID_PARAMETER;
  KeyCall call(key);
  KeyRef target;
  if (LONG status = call.Locate(subKey, false, &target)) return status;
  // Deleting needs the right to delete the key itself: a root never has it, a handle's own
  // key has it when the handle was opened with DELETE, any other key unless it is read-only.
  if (target->parent == nullptr) return ERROR_ACCESS_DENIED;
  bool ownKey = target == call.key;
  if (ownKey ? (call.access & DELETE) == 0 : IsReadOnly(call.state, *target)) return ERROR_ACCESS_DENIED;
  if (!Filled(*target).children.empty()) return ERROR_ACCESS_DENIED;
  if (call.state.journal) {
    for (const Value& value : target->values) JournalValue(call.state, *target, value.Name(), &value, nullptr);
    JournalKey(call.state, *target, false);
  }
  // The owner whole first: one filled only in part (by lookups) would have the key back from
  // its hive when filled.
  Key& owner = Filled(*target->parent);
  owner.children.Erase(target->Name());
  Touch(owner);
  MarkDeletedTree(*target);
  NoteChange(call.state);
  return ERROR_SUCCESS;
}

LONG DeleteValue(HKEY key, const Text& valueName) {
  KeyCall call(key);
  if (LONG status = call.Require(KEY_SET_VALUE)) return status;
  Value* value = FindValue(*call.key, valueName);
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  JournalValue(call.state, *call.key, valueName.wide, value, nullptr);
  call.key->values.erase(call.key->values.begin() + (value - call.key->values.data()));
  Touch(*call.key);
  NoteChange(call.state);
  return ERROR_SUCCESS;
}

LONG SetValue(HKEY key, const Text& valueName, DWORD type, const BYTE* data, size_t bytes) {
  if (valueName.wide.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  KeyCall call(key);
  if (LONG status = call.Require(KEY_SET_VALUE)) return status;
  if (call.key->pseudo) return ERROR_ACCESS_DENIED;
  // The bytes are kept as given: a string without its NUL is stored and read back without one.
  Value* value = FindValue(*call.key, valueName);
  if (call.state.journal) {
    const ChangedData after{type, {data, data + bytes}};
    JournalValue(call.state, *call.key, valueName.wide, value, &after);
  }
  if (value == nullptr)
    call.key->values.emplace_back(valueName.wide, type, data, bytes);
  else
    value->Set(type, data, bytes);
  Touch(*call.key);
  NoteChange(call.state);
  return ERROR_SUCCESS;
}

LONG QueryValue(HKEY key, const Text& valueName, bool ansi, LPDWORD reserved, LPDWORD type, LPBYTE data,
                LPDWORD dataBytes) {
  if (reserved != nullptr || (data != nullptr && dataBytes == nullptr)) return ERROR_INVALID_PARAMETER;
  KeyCall call(key);
  if (LONG status = call.Require(KEY_QUERY_VALUE)) return status;
  const Value* value = FindValue(*call.key, valueName);
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  return CopyData(*value, ansi, type, data, dataBytes);
}

template <typename Char>
LONG EnumKey(HKEY key, DWORD index, Char* name, LPDWORD nameChars, LPDWORD reserved, Char* keyClass,
             LPDWORD keyClassChars, PFILETIME lastWriteTime) {
  if (name == nullptr || nameChars == nullptr || reserved != nullptr ||
      (keyClass != nullptr && keyClassChars == nullptr))
    return ERROR_INVALID_PARAMETER;
  KeyCall call(key);
  if (LONG status = call.Require(KEY_ENUMERATE_SUB_KEYS)) return status;
  Key* child = ChildAt(*call.key, index);
  if (child == nullptr) return ERROR_NO_MORE_ITEMS;
  if (LONG status = CopyName(child->Name(), name, nameChars)) return status;
  // Keys carry no class here; the class is the empty string.
  if (keyClass != nullptr) {
    if (*keyClassChars == 0) return ERROR_MORE_DATA;
    keyClass[0] = 0;
    *keyClassChars = 0;
  }
  WriteFileTime(child->lastWriteTime, lastWriteTime);
  return ERROR_SUCCESS;
}

template <typename Char>
LONG EnumValue(HKEY key, DWORD index, Char* valueName, LPDWORD valueNameChars, LPDWORD reserved, LPDWORD type,
               LPBYTE data, LPDWORD dataBytes) {
  if (valueName == nullptr || valueNameChars == nullptr || reserved != nullptr ||
      (data != nullptr && dataBytes == nullptr))
    return ERROR_INVALID_PARAMETER;
  KeyCall call(key);
  if (LONG status = call.Require(KEY_QUERY_VALUE)) return status;
  if (index >= Filled(*call.key).values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& value = call.key->values[index];
  if (LONG status = CopyName(value.Name(), valueName, valueNameChars)) return status;
  return CopyData(value, sizeof(Char) == 1, type, data, dataBytes);
}

}  // namespace
}  // namespace velmor::host::registry

using namespace velmor::host::registry;
namespace text = velmor::host::text;

extern "C" {

LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  if (LONG fault = InjectedFault("RegOpenKeyExA")) return fault;
  return OpenExisting(key, FromAnsi(subKey), access, result);
}

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  if (LONG fault = InjectedFault("RegOpenKeyExW")) return fault;
  return OpenExisting(key, FromWide(subKey), access, result);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                               REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  if (LONG fault = InjectedFault("RegCreateKeyExA")) return fault;
  return CreateKey(key, FromAnsi(subKey), access, result, disposition);
}

LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                               REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  if (LONG fault = InjectedFault("RegCreateKeyExW")) return fault;
  return CreateKey(key, FromWide(subKey), access, result, disposition);
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
  if (LONG fault = InjectedFault("RegCloseKey")) return fault;
  // The predefined roots are never closed: closing one is allowed and does nothing.
  auto value = reinterpret_cast<uintptr_t>(key);
  if (value >= reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT) &&
      value <= reinterpret_cast<uintptr_t>(HKEY_DYN_DATA))
    return ERROR_SUCCESS;
  RegistryState& state = State();
  Lock guard(state.mutex);
  return state.handles.erase(value) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  if (LONG fault = InjectedFault("RegDeleteKeyA")) return fault;
  return DeleteKey(key, FromAnsi(subKey));
}

LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  if (LONG fault = InjectedFault("RegDeleteKeyW")) return fault;
  return DeleteKey(key, FromWide(subKey));
}

LSTATUS WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName) {
  if (LONG fault = InjectedFault("RegDeleteValueA")) return fault;
  return DeleteValue(key, FromAnsi(valueName));
}

LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  if (LONG fault = InjectedFault("RegDeleteValueW")) return fault;
  return DeleteValue(key, FromWide(valueName));
}

LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD dataBytes) {
  if (LONG fault = InjectedFault("RegSetValueExA")) return fault;
  if (data == nullptr && dataBytes != 0) return ERROR_NOACCESS;
  if (IsStringType(type)) {
    std::vector<BYTE> wide = WideData(data, dataBytes);
    return SetValue(key, FromAnsi(valueName), type, wide.data(), wide.size());
  }
  return SetValue(key, FromAnsi(valueName), type, data, dataBytes);
}

LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD dataBytes) {
  if (LONG fault = InjectedFault("RegSetValueExW")) return fault;
  if (data == nullptr && dataBytes != 0) return ERROR_NOACCESS;
  return SetValue(key, FromWide(valueName), type, data, dataBytes);
}

LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD dataBytes) {
  if (LONG fault = InjectedFault("RegQueryValueExA")) return fault;
  return QueryValue(key, FromAnsi(valueName), true, reserved, type, data, dataBytes);
}

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD dataBytes) {
  if (LONG fault = InjectedFault("RegQueryValueExW")) return fault;
  return QueryValue(key, FromWide(valueName), false, reserved, type, data, dataBytes);
}

LSTATUS WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved,
                             LPSTR keyClass, LPDWORD keyClassChars, PFILETIME lastWriteTime) {
  if (LONG fault = InjectedFault("RegEnumKeyExA")) return fault;
  return EnumKey(key, index, name, nameChars, reserved, keyClass, keyClassChars, lastWriteTime);
}

LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved,
                             LPWSTR keyClass, LPDWORD keyClassChars, PFILETIME lastWriteTime) {
  if (LONG fault = InjectedFault("RegEnumKeyExW")) return fault;
  return EnumKey(key, index, name, nameChars, reserved, keyClass, keyClassChars, lastWriteTime);
}

LSTATUS WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameChars, LPDWORD reserved,
                             LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
  if (LONG fault = InjectedFault("RegEnumValueA")) return fault;
  return EnumValue(key, index, valueName, valueNameChars, reserved, type, data, dataBytes);
}

LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameChars, LPDWORD reserved,
                             LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
  if (LONG fault = InjectedFault("RegEnumValueW")) return fault;
  return EnumValue(key, index, valueName, valueNameChars, reserved, type, data, dataBytes);
}

LSTATUS WINAPI RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD keyClassChars, LPDWORD reserved, LPDWORD subKeys,
                                LPDWORD maxSubKeyChars, LPDWORD maxClassChars, LPDWORD values,
                                LPDWORD maxValueNameChars, LPDWORD maxValueBytes, LPDWORD securityDescriptorBytes,
                                PFILETIME lastWriteTime) {
  if (LONG fault = InjectedFault("RegQueryInfoKeyA")) return fault;
  if (reserved != nullptr || (keyClass != nullptr && keyClassChars == nullptr)) return ERROR_INVALID_PARAMETER;
  KeyCall call(key);
  if (LONG status = call.Require(KEY_QUERY_VALUE)) return status;
  const Key& target = Filled(*call.key);
  if (keyClass != nullptr) {
    if (*keyClassChars == 0) return ERROR_MORE_DATA;
    keyClass[0] = '\0';
  }
  if (keyClassChars != nullptr) *keyClassChars = 0;
  if (subKeys != nullptr) *subKeys = static_cast<DWORD>(target.children.size());
  // The longest names and data in the 8-bit call's bytes, so that buffers of these sizes
  // hold whatever RegEnumKeyExA and RegEnumValueA return.
  if (maxSubKeyChars != nullptr) {
    size_t longest = 0;
    target.children.ForEach(
        [&longest](const KeyRef& child) { longest = std::max(longest, text::Utf16ToAnsi(child->Name()).size()); });
    *maxSubKeyChars = static_cast<DWORD>(longest);
  }
  if (maxClassChars != nullptr) *maxClassChars = 0;
  if (values != nullptr) *values = static_cast<DWORD>(target.values.size());
  size_t longestName = 0, largestData = 0;
  if (maxValueNameChars != nullptr || maxValueBytes != nullptr) {
    for (const Value& value : target.values) {
      longestName = std::max(longestName, text::Utf16ToAnsi(value.Name()).size());
      largestData = std::max(largestData, IsStringType(value.Type()) ? AnsiData(value).size() : value.Size());
    }
  }
  if (maxValueNameChars != nullptr) *maxValueNameChars = static_cast<DWORD>(longestName);
  if (maxValueBytes != nullptr) *maxValueBytes = static_cast<DWORD>(largestData);
  if (securityDescriptorBytes != nullptr) *securityDescriptorBytes = 0;
  WriteFileTime(target.lastWriteTime, lastWriteTime);
  return ERROR_SUCCESS;
}

}  // extern "C"
