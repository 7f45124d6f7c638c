// What the commands need around what they borrow from the COM and Automation runtime: the
// owners they hold it in and the text forms they print (GUIDs, wide strings, type-library enums).
#pragma once

#include <string>

#include "platform/host/com/guids.h"
#include "platform/owners.h"
#include "platform/platform.h"

namespace velmor::tools {

// The commands hold interfaces and BSTRs in the shared owners.
using ::velmor::ComPtr;
using ::velmor::UniqueBstr;

// The text of a BSTR in UTF-8; "" for none.
std::string BstrUtf8(const UniqueBstr& text);

// "{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}".
using ::velmor::host::GuidText;
std::string WideToUtf8(const OLECHAR* text);
// A UTF-8 argument as a zero-terminated wide string; false for malformed UTF-8.
bool Utf8ToWide(const std::string& utf8, std::basic_string<OLECHAR>& wide);

// Names of the type-library enumerations and flag sets, for printing.
const char* TypeKindName(TYPEKIND kind);
const char* SysKindName(SYSKIND kind);
const char* InvokeKindName(INVOKEKIND kind);
const char* FuncKindName(FUNCKIND kind);
const char* CallConvName(CALLCONV convention);
// "FDUAL | FOLEAUTOMATION", or "none".
std::string TypeFlagsText(WORD flags);
std::string LibFlagsText(WORD flags);
std::string ImplTypeFlagsText(INT flags);
std::string FuncFlagsText(WORD flags);
std::string ParamFlagsText(USHORT flags);
// "VT_UINT", "VT_UINT | VT_BYREF", ...
std::string VarTypeName(VARTYPE type);

}  // namespace velmor::tools
