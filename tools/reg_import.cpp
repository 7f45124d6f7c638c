/*
 * Applies parsed registry-text changes to the live registry through the ANSI registry calls.
 * ApplyRegChanges walks the changes in order. A deleting change opens the path down to the parent
 * and removes the named key with its whole subtree; any other change creates each key along its
 * path, then sets or deletes its values. Names and string data are converted from UTF-16 to the
 * active code page first. The first failure stops the walk and records the change's or value's
 * line number; changes already applied stay in place.
 */
#include "tools/reg_import.h"

#include "platform/host/text_unicode.h"
#include "tools/hresult_names.h"

namespace velmor::tools {

namespace {

namespace text = host::text;

// The registry calls used here take text in the active code page.
std::vector<BYTE> AnsiData(DWORD type, const std::vector<BYTE>& data) {
  // Only string types made of whole UTF-16 units are converted. Any other type, and string data of
  // odd length such as 5 bytes, is written byte for byte.
  if ((type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) || data.size() % 2 != 0) return data;
  std::string ansi = text::Utf16ToAnsi(text::Utf16FromBytes(data.data(), data.size()));
  return std::vector<BYTE>(ansi.begin(), ansi.end());
}

// Closes the handle it holds when it goes out of scope, so every early return releases the key.
// The predefined root handle is never stored in one.
struct Key {
  HKEY handle = nullptr;
  ~Key() {
    if (handle) RegCloseKey(handle);
  }
};

// Removes `name` under `parent` with everything below it, deepest keys first.
LONG DeleteTree(HKEY parent, const char* name) {
  Key key;
  LONG status = RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, &key.handle);
  if (status != ERROR_SUCCESS) return status;
  // Always enumerates index 0: each child is deleted before the next call, so the following child
  // moves to index 0, until none is left.
  for (;;) {
    char child[256];
    DWORD size = sizeof child;
    status = RegEnumKeyExA(key.handle, 0, child, &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return status;
    status = DeleteTree(key.handle, child);
    if (status != ERROR_SUCCESS) return status;
  }
  // The key's own handle is closed before RegDeleteKeyA removes it from the parent.
  RegCloseKey(key.handle);
  key.handle = nullptr;
  return RegDeleteKeyA(parent, name);
}

std::string Describe(const char* what, LONG status) {
  return std::string(what) + " failed: " + Win32ErrorName(status);
}

bool DeleteKey(const RegKeyChange& change, RegTextError& error) {
  // Find the parent; a key that is not there is already deleted.
  Key parent;
  HKEY current = change.root.key;
  // Opens every name but the last. Each new handle replaces and closes the one before, so only the
  // parent of the key to delete stays open.
  for (size_t i = 0; i + 1 < change.names.size(); ++i) {
    HKEY next;
    LONG status = RegOpenKeyExA(current, text::Utf16ToAnsi(change.names[i]).c_str(), 0, KEY_ALL_ACCESS, &next);
    if (status == ERROR_FILE_NOT_FOUND) return true;
    if (status != ERROR_SUCCESS) {
      error = {change.line, Describe("opening a key", status)};
      return false;
    }
    if (parent.handle) RegCloseKey(parent.handle);
    parent.handle = current = next;
  }
  LONG status = DeleteTree(current, text::Utf16ToAnsi(change.names.back()).c_str());
  // A missing last key counts as already deleted, the same as a missing parent.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    error = {change.line, Describe("deleting the key", status)};
    return false;
  }
  return true;
}

bool WriteKey(const RegKeyChange& change, RegTextError& error) {
  Key key;
  HKEY current = change.root.key;
  for (const std::u16string& name : change.names) {
    HKEY next;
    LONG status = RegCreateKeyExA(current, text::Utf16ToAnsi(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &next, nullptr);
    if (status != ERROR_SUCCESS) {
      error = {change.line, Describe("creating the key", status)};
      return false;
    }
    if (key.handle) RegCloseKey(key.handle);
    key.handle = current = next;
  }
  for (const RegValueChange& value : change.values) {
    std::string ansiName = text::Utf16ToAnsi(value.name);
    // An empty name is passed as null, which addresses the key's default value, the @ line of the
    // text.
    const char* name = value.name.empty() ? nullptr : ansiName.c_str();
    LONG status;
    if (value.remove) {
      status = RegDeleteValueA(current, name);
      // Deleting a value that is not there counts as success.
      if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    } else {
      std::vector<BYTE> data = AnsiData(value.type, value.data);
      status = RegSetValueExA(current, name, 0, value.type, data.data(), static_cast<DWORD>(data.size()));
    }
    if (status != ERROR_SUCCESS) {
      error = {value.line, Describe(value.remove ? "deleting the value" : "setting the value", status)};
      return false;
    }
  }
  return true;
}

}  // namespace

bool ApplyRegChanges(const std::vector<RegKeyChange>& changes, RegTextError& error) {
  for (const RegKeyChange& change : changes) {
    // Stops at the first failing change, with `error` set by that change.
    if (!(change.remove ? DeleteKey(change, error) : WriteKey(change, error))) return false;
  }
  return true;
}

}  // namespace velmor::tools
