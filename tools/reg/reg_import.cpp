/*
 * Applies parsed key changes to the registry through its wide calls. A change marked remove
 * deletes that key's subtree. Any other change creates or opens every key along its path, then
 * sets or deletes its values in order. ApplyRegChanges applies the changes in list order and stops
 * at the first failure, filling the error with the line of the change or value that asked for it.
 * A key or value that is already missing counts as deleted, not as a failure.
 */
#include "tools/reg/reg_import.h"

#include "platform/key_tree.h"
#include "platform/owners.h"
#include "tools/common/hresult_names.h"

namespace velmor::tools {

namespace {

// The wide calls take the names and data exactly as the text gave them, whatever the active
// code page can hold.

std::string Describe(const char* what, LONG status) {
  return std::string(what) + " failed: " + FormatHResult(HRESULT_FROM_WIN32(status));
}

bool DeleteKey(const RegKeyChange& change, RegTextError& error) {
  // Find the parent; a key that is not there is already deleted.
  UniqueKey parent;
  HKEY current = change.root.key;
  // Opens every name but the last, so the last one is deleted below its parent; for names A, B, C
  // it opens A, then A\B, and deletes C there.
  for (size_t i = 0; i + 1 < change.names.size(); ++i) {
    UniqueKey next;
    LONG status = RegOpenKeyExW(current, change.names[i].c_str(), 0, KEY_ALL_ACCESS, next.Out());
    if (status == ERROR_FILE_NOT_FOUND) return true;
    if (status != ERROR_SUCCESS) {
      error = {change.line, Describe("opening a key", status)};
      return false;
    }
    parent = std::move(next);
    current = parent.Get();
  }
  // A missing last key is success too, so deleting the same key twice does not fail.
  LONG status = DeleteKeyTree(current, change.names.back().c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    error = {change.line, Describe("deleting the key", status)};
    return false;
  }
  return true;
}

bool WriteKey(const RegKeyChange& change, RegTextError& error) {
  UniqueKey key;
  HKEY current = change.root.key;
  for (const std::u16string& name : change.names) {
    UniqueKey next;
    LONG status = RegCreateKeyExW(current, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, next.Out(), nullptr);
    if (status != ERROR_SUCCESS) {
      error = {change.line, Describe("creating the key", status)};
      return false;
    }
    key = std::move(next);
    current = key.Get();
  }
  for (const RegValueChange& value : change.values) {
    // A null name addresses the key's unnamed (Default) value, which the text gives as an empty
    // name.
    const char16_t* name = value.name.empty() ? nullptr : value.name.c_str();
    LONG status;
    if (value.remove) {
      status = RegDeleteValueW(current, name);
      // Removing a value that is not there is treated as done, matching how missing keys are
      // handled.
      if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    } else {
      status =
          RegSetValueExW(current, name, 0, value.type, value.data.data(), static_cast<DWORD>(value.data.size()));
    }
    if (status != ERROR_SUCCESS) {
      // The error carries the value's own line rather than the key's, so the message points at the
      // exact entry.
      error = {value.line, Describe(value.remove ? "deleting the value" : "setting the value", status)};
      return false;
    }
  }
  return true;
}

}  // namespace

bool ApplyRegChange(const RegKeyChange& change, RegTextError& error) {
  return change.remove ? DeleteKey(change, error) : WriteKey(change, error);
}

bool ApplyRegChanges(const std::vector<RegKeyChange>& changes, RegTextError& error) {
  for (const RegKeyChange& change : changes)
    if (!ApplyRegChange(change, error)) return false;
  return true;
}

}  // namespace velmor::tools
