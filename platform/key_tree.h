// Deleting a registry key with everything below it, for code on both sides of the seam. The
// registry itself deletes only keys without children, so the tree goes deepest keys first.
#pragma once

#include "platform/owners.h"
#include "platform/platform.h"

namespace velmor {
namespace key_tree_calls {

// The narrow and the wide registry calls under one name each, so that one walk serves names
// in the ANSI code page and names taken exactly as UTF-16.
inline LONG Open(HKEY parent, LPCSTR name, REGSAM access, HKEY* key) {
  return RegOpenKeyExA(parent, name, 0, access, key);
}
inline LONG Open(HKEY parent, LPCWSTR name, REGSAM access, HKEY* key) {
  return RegOpenKeyExW(parent, name, 0, access, key);
}
inline LONG FirstChild(HKEY key, CHAR* name, DWORD* chars) {
  return RegEnumKeyExA(key, 0, name, chars, nullptr, nullptr, nullptr, nullptr);
}
inline LONG FirstChild(HKEY key, WCHAR* name, DWORD* chars) {
  return RegEnumKeyExW(key, 0, name, chars, nullptr, nullptr, nullptr, nullptr);
}
inline LONG Delete(HKEY parent, LPCSTR name) { return RegDeleteKeyA(parent, name); }
inline LONG Delete(HKEY parent, LPCWSTR name) { return RegDeleteKeyW(parent, name); }

}  // namespace key_tree_calls

// Removes `name` under `parent` and every key below it; `Char` is CHAR or WCHAR. Stops at the
// first key that cannot be opened or deleted and gives that status (ERROR_FILE_NOT_FOUND when
// `name` is not there); what was deleted before then stays deleted. Recursion is bounded: the
// registry holds no key deeper than 512 levels.
template <typename Char>
LONG DeleteKeyTree(HKEY parent, const Char* name) {
  UniqueKey key;
  LONG result = key_tree_calls::Open(parent, name, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, key.Out());
  if (result != ERROR_SUCCESS) return result;
  for (;;) {
    // Always child 0: every deletion moves the remaining children up.
    Char child[256];
    DWORD childChars = sizeof child / sizeof child[0];
    if (key_tree_calls::FirstChild(key.Get(), child, &childChars) != ERROR_SUCCESS) break;
    result = DeleteKeyTree(key.Get(), static_cast<const Char*>(child));
    if (result != ERROR_SUCCESS) return result;
  }
  key.Reset();
  return key_tree_calls::Delete(parent, name);
}

}  // namespace velmor
