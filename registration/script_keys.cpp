// The registry operations of the script interpreter: opening a key into a slot, asking
// what a key holds, and deleting a key with everything under it.
#include "registration/script_walk.h"

#include "registration/script_parser.h"

namespace velmor::server {

LONG OpenKey(UniqueKey& slot, HKEY parent, LPCSTR name, REGSAM access) {
  HKEY opened = nullptr;
  LONG result = RegOpenKeyExA(parent, name, 0, access, &opened);
  if (result != ERROR_SUCCESS) return result;
  result = slot.Close();
  slot.Reset(opened);
  return result;
}

bool HasChildKeys(HKEY key) {
  DWORD subKeys = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  return subKeys > 0;
}

bool HasNamedValues(HKEY key) {
  DWORD values = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  if (values == 0) return false;
  if (values > 1) return true;
  // One value: it is a named one unless it is the key's unnamed default value.
  char name[RegistryScriptParser::kTokenBufferBytes];
  DWORD nameChars = sizeof name;
  if (RegEnumValueA(key, 0, name, &nameChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  return name[0] != 0;
}

LONG DeleteKeyTree(HKEY parent, LPCSTR name) {
  UniqueKey key;
  LONG result = OpenKey(key, parent, name, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
  if (result != ERROR_SUCCESS) return result;
  for (;;) {
    // Always child 0: every deletion moves the remaining children up.
    char child[256];
    DWORD childChars = sizeof child;
    if (RegEnumKeyExA(key.Get(), 0, child, &childChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    result = DeleteKeyTree(key.Get(), child);
    if (result != ERROR_SUCCESS) return result;
  }
  key.Reset();
  return RegDeleteKeyA(parent, name);
}

}  // namespace velmor::server
