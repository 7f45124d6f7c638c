// The constant tables of the registry-script language: root key names, value types and the
// key names that a tree deletion never touches.
#include "registration/script_parser.h"
#include "registration/script_walk.h"

namespace velmor::server {
namespace {

struct RootKeyName {
  LPCSTR name;
  HKEY key;
};

// Short and long spellings; the first row that matches wins.
const RootKeyName kRootKeyNames[] = {
    {"HKCR", HKEY_CLASSES_ROOT},
    {"HKCU", HKEY_CURRENT_USER},
    {"HKLM", HKEY_LOCAL_MACHINE},
    {"HKU", HKEY_USERS},
    {"HKPD", HKEY_PERFORMANCE_DATA},
    {"HKDD", HKEY_DYN_DATA},
    {"HKCC", HKEY_CURRENT_CONFIG},
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKEY_USERS", HKEY_USERS},
    {"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
    {"HKEY_DYN_DATA", HKEY_DYN_DATA},
    {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

struct ValueTypeName {
  LPCSTR name;
  RegistryScriptParser::ValueType type;
};

const ValueTypeName kValueTypeNames[] = {
    {"S", RegistryScriptParser::StringValue},
    {"D", RegistryScriptParser::DwordValue},
    {"B", RegistryScriptParser::BinaryValue},
};

// Deleting either of these trees would take every class or every type library with it.
const LPCSTR kProtectedKeyNames[] = {"CLSID", "TYPELIB"};

}  // namespace

HKEY RegistryScriptParser::LookupRootKey(LPCSTR token) {
  for (const RootKeyName& row : kRootKeyNames) {
    if (lstrcmpiA(token, row.name) == 0) return row.key;
  }
  return nullptr;
}

RegistryScriptParser::ValueType RegistryScriptParser::LookupValueType(LPCSTR token) {
  for (const ValueTypeName& row : kValueTypeNames) {
    if (lstrcmpiA(token, row.name) == 0) return row.type;
  }
  return NoValueType;
}

BYTE HexDigitValue(BYTE digit) {
  if (digit >= '0' && digit <= '9') return static_cast<BYTE>(digit - '0');
  if (digit >= 'A' && digit <= 'F') return static_cast<BYTE>(digit - 'A' + 10);
  if (digit >= 'a' && digit <= 'f') return static_cast<BYTE>(digit - 'a' + 10);
  return 0;
}

bool IsProtectedKeyName(LPCSTR name) {
  for (LPCSTR protectedName : kProtectedKeyNames) {
    if (lstrcmpiA(name, protectedName) == 0) return true;
  }
  return false;
}

}  // namespace velmor::server
