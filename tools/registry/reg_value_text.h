// Registry values as the reg commands show and take them: type names, the data as reg.exe
// prints it, the data a command line gives for a type, and a value as JSON.
#pragma once

#include <string>
#include <vector>

#include "platform/host/registry/registry_snapshot.h"

namespace velmor::tools {

using host::registry::StoredValue;

// The value named `name` among `values`, letter case aside as the registry matches names
// (u"" the default value); null when there is none.
const StoredValue* FindValue(const std::vector<StoredValue>& values, std::u16string_view name);

// "REG_SZ", "REG_DWORD", ...; a type without a name is "REG_TYPE_<number>".
std::string TypeName(DWORD type);
// The type a name stands for, in any letter case ("reg_dword" too); false for a name that is
// not one of the types a command can write.
bool LookupTypeName(const std::string& name, DWORD& type);
// The names LookupTypeName knows, for messages: "REG_SZ, REG_EXPAND_SZ, ...".
std::string KnownTypeNames();

// A value's data as reg.exe's query shows it: strings as text (the parts of a multi-string
// joined by `separator`, "\0" by default), numbers in hexadecimal with 0x, other data as hex
// digits.
std::string DataText(const StoredValue& value, const std::string& separator = "\\0");

// The data a command line gives (reg add's --data) in the form `type` asks for: strings as
// UTF-16LE with their NUL, a multi-string split at `separator`, numbers in decimal or hex
// with 0x, binary data as two hex digits a byte. False with `error` saying why not.
[[nodiscard]] bool EncodeData(DWORD type, const std::string& text, const std::string& separator,
                              std::vector<BYTE>& data, std::string& error);

// The data as a JSON value: a string for the string types, an array of strings for
// REG_MULTI_SZ, a number for a REG_DWORD or REG_QWORD of its size, and the bytes as lowercase
// hex digits in a string for everything else.
std::string DataJson(const StoredValue& value);
// {"name": ..., "type": ..., "data": ...}; the default value's name is "".
std::string ValueJson(const StoredValue& value);

}  // namespace velmor::tools
