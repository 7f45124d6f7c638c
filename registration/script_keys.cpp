// The registry operations of the script interpreter: opening a key into a slot and asking
// what a key holds.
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
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  return subKeys > 0;
}

bool HasNamedValues(HKEY key) {
  DWORD values = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS) {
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

}  // namespace velmor::server
