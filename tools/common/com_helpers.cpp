/*
 * Turns the COM type-library enums, flag words and VARTYPEs used by the typelib command into
 * readable text, and converts between UTF-8 and UTF-16. Enum names come from arrays indexed by
 * value behind a range check, or from switches, with a "?" name for anything else. Flag words go
 * through JoinFlags, which takes the named bits in table order and appends any leftover bits in
 * hex. VarTypeName separates the base type from its modifier bits. The text conversions delegate
 * to host::text, and null input gives an empty string.
 */
#include "tools/common/com_helpers.h"

#include <cstdio>
#include <vector>

#include "platform/host/text/text_unicode.h"

namespace velmor::tools {

namespace {

// Pairs a bit mask with the text printed when all its bits are set.
struct FlagName {
  unsigned bit;
  const char* name;
};

// Names appear in table order, not bit order, and zero gives "none". For example,
// ParamFlagsText(PARAMFLAG_FIN | PARAMFLAG_FOUT | 0x1000) gives "in | out | 0x1000".
std::string JoinFlags(unsigned flags, const std::vector<FlagName>& names) {
  std::string text;
  for (const FlagName& flag : names) {
    if (!(flags & flag.bit)) continue;
    if (!text.empty()) text += " | ";
    text += flag.name;
    // Matched bits are cleared so that what remains after the loop is only the unnamed bits,
    // printed once in hex.
    flags &= ~flag.bit;
  }
  if (flags) {
    // 16 bytes hold "0x", up to eight hex digits and the terminator.
    char rest[16];
    std::snprintf(rest, sizeof rest, "0x%X", flags);
    if (!text.empty()) text += " | ";
    text += rest;
  }
  return text.empty() ? "none" : text;
}

}  // namespace

// An empty UniqueBstr gives an empty string instead of reaching the converter.
std::string BstrUtf8(const UniqueBstr& text) { return text ? WideToUtf8(text.Get()) : std::string(); }

// Null gives an empty string; otherwise Utf16ToUtf8Lossy produces the result.
std::string WideToUtf8(const OLECHAR* text) { return text ? host::text::Utf16ToUtf8Lossy(text) : std::string(); }

// Returns the converter's success flag; the typelib command treats false as an unusable path.
bool Utf8ToWide(const std::string& utf8, std::basic_string<OLECHAR>& wide) {
  return host::text::Utf8ToUtf16(utf8, wide);
}

// The array follows TYPEKIND's values 0 to 7; anything outside, including a negative value, gives
// "TKIND_?".
const char* TypeKindName(TYPEKIND kind) {
  static const char* const names[] = {"TKIND_ENUM",     "TKIND_RECORD",  "TKIND_MODULE", "TKIND_INTERFACE",
                                      "TKIND_DISPATCH", "TKIND_COCLASS", "TKIND_ALIAS",  "TKIND_UNION"};
  return kind >= 0 && kind < TKIND_MAX ? names[kind] : "TKIND_?";
}

const char* SysKindName(SYSKIND kind) {
  static const char* const names[] = {"SYS_WIN16", "SYS_WIN32", "SYS_MAC", "SYS_WIN64"};
  // The array follows SYSKIND's values 0 to 3; other values give "SYS_?".
  return kind >= 0 && kind <= SYS_WIN64 ? names[kind] : "SYS_?";
}

// The switch has no default, so any value not listed, including a combination of these bits,
// reaches the final return of "invoke?".
const char* InvokeKindName(INVOKEKIND kind) {
  switch (kind) {
    case INVOKE_FUNC: return "method";
    case INVOKE_PROPERTYGET: return "propget";
    case INVOKE_PROPERTYPUT: return "propput";
    case INVOKE_PROPERTYPUTREF: return "propputref";
  }
  return "invoke?";
}

const char* FuncKindName(FUNCKIND kind) {
  static const char* const names[] = {"FUNC_VIRTUAL", "FUNC_PUREVIRTUAL", "FUNC_NONVIRTUAL", "FUNC_STATIC",
                                      "FUNC_DISPATCH"};
  // The array follows FUNCKIND's values 0 to 4; other values give "FUNC_?".
  return kind >= 0 && kind <= FUNC_DISPATCH ? names[kind] : "FUNC_?";
}

const char* CallConvName(CALLCONV convention) {
  // Only four conventions have names; every other CALLCONV prints "cc?".
  switch (convention) {
    case CC_FASTCALL: return "fastcall";
    case CC_CDECL: return "cdecl";
    case CC_PASCAL: return "pascal";
    case CC_STDCALL: return "stdcall";
    default: return "cc?";
  }
}

std::string TypeFlagsText(WORD flags) {
  // The table order fixes the printed order of the names; unlisted bits fall to JoinFlags' hex
  // remainder.
  return JoinFlags(flags, {{TYPEFLAG_FAPPOBJECT, "FAPPOBJECT"},
                           {TYPEFLAG_FCANCREATE, "FCANCREATE"},
                           {TYPEFLAG_FLICENSED, "FLICENSED"},
                           {TYPEFLAG_FPREDECLID, "FPREDECLID"},
                           {TYPEFLAG_FHIDDEN, "FHIDDEN"},
                           {TYPEFLAG_FCONTROL, "FCONTROL"},
                           {TYPEFLAG_FDUAL, "FDUAL"},
                           {TYPEFLAG_FNONEXTENSIBLE, "FNONEXTENSIBLE"},
                           {TYPEFLAG_FOLEAUTOMATION, "FOLEAUTOMATION"},
                           {TYPEFLAG_FRESTRICTED, "FRESTRICTED"},
                           {TYPEFLAG_FAGGREGATABLE, "FAGGREGATABLE"},
                           {TYPEFLAG_FREPLACEABLE, "FREPLACEABLE"},
                           {TYPEFLAG_FDISPATCHABLE, "FDISPATCHABLE"},
                           {TYPEFLAG_FREVERSEBIND, "FREVERSEBIND"},
                           {TYPEFLAG_FPROXY, "FPROXY"}});
}

std::string LibFlagsText(WORD flags) {
  return JoinFlags(flags, {{LIBFLAG_FRESTRICTED, "FRESTRICTED"},
                           {LIBFLAG_FCONTROL, "FCONTROL"},
                           {LIBFLAG_FHIDDEN, "FHIDDEN"},
                           {LIBFLAG_FHASDISKIMAGE, "FHASDISKIMAGE"}});
}

std::string ImplTypeFlagsText(INT flags) {
  return JoinFlags(static_cast<unsigned>(flags), {{IMPLTYPEFLAG_FDEFAULT, "FDEFAULT"},
                                                  {IMPLTYPEFLAG_FSOURCE, "FSOURCE"},
                                                  {IMPLTYPEFLAG_FRESTRICTED, "FRESTRICTED"},
                                                  {IMPLTYPEFLAG_FDEFAULTVTABLE, "FDEFAULTVTABLE"}});
}

std::string FuncFlagsText(WORD flags) {
  return JoinFlags(flags, {{FUNCFLAG_FRESTRICTED, "FRESTRICTED"},
                           {FUNCFLAG_FSOURCE, "FSOURCE"},
                           {FUNCFLAG_FBINDABLE, "FBINDABLE"},
                           {FUNCFLAG_FREQUESTEDIT, "FREQUESTEDIT"},
                           {FUNCFLAG_FDISPLAYBIND, "FDISPLAYBIND"},
                           {FUNCFLAG_FDEFAULTBIND, "FDEFAULTBIND"},
                           {FUNCFLAG_FHIDDEN, "FHIDDEN"},
                           {FUNCFLAG_FUSESGETLASTERROR, "FUSESGETLASTERROR"},
                           {FUNCFLAG_FDEFAULTCOLLELEM, "FDEFAULTCOLLELEM"},
                           {FUNCFLAG_FUIDEFAULT, "FUIDEFAULT"},
                           {FUNCFLAG_FNONBROWSABLE, "FNONBROWSABLE"},
                           {FUNCFLAG_FREPLACEABLE, "FREPLACEABLE"},
                           {FUNCFLAG_FIMMEDIATEBIND, "FIMMEDIATEBIND"}});
}

std::string ParamFlagsText(USHORT flags) {
  return JoinFlags(flags, {{PARAMFLAG_FIN, "in"},
                           {PARAMFLAG_FOUT, "out"},
                           {PARAMFLAG_FLCID, "lcid"},
                           {PARAMFLAG_FRETVAL, "retval"},
                           {PARAMFLAG_FOPT, "optional"},
                           {PARAMFLAG_FHASDEFAULT, "hasdefault"},
                           {PARAMFLAG_FHASCUSTDATA, "hascustdata"}});
}

// The base type (type & VT_TYPEMASK) is looked up, or printed as a number when unknown (e.g. base
// 100 gives "VT_100"). The VT_VECTOR, VT_ARRAY and VT_BYREF modifiers are then appended in that
// fixed order. For example, VT_BSTR | VT_BYREF gives "VT_BSTR | VT_BYREF".
std::string VarTypeName(VARTYPE type) {
  static const struct {
    VARTYPE vt;
    const char* name;
  } kNames[] = {{VT_EMPTY, "VT_EMPTY"},
                {VT_NULL, "VT_NULL"},
                {VT_I2, "VT_I2"},
                {VT_I4, "VT_I4"},
                {VT_R4, "VT_R4"},
                {VT_R8, "VT_R8"},
                {VT_CY, "VT_CY"},
                {VT_DATE, "VT_DATE"},
                {VT_BSTR, "VT_BSTR"},
                {VT_DISPATCH, "VT_DISPATCH"},
                {VT_ERROR, "VT_ERROR"},
                {VT_BOOL, "VT_BOOL"},
                {VT_VARIANT, "VT_VARIANT"},
                {VT_UNKNOWN, "VT_UNKNOWN"},
                {VT_DECIMAL, "VT_DECIMAL"},
                {VT_I1, "VT_I1"},
                {VT_UI1, "VT_UI1"},
                {VT_UI2, "VT_UI2"},
                {VT_UI4, "VT_UI4"},
                {VT_I8, "VT_I8"},
                {VT_UI8, "VT_UI8"},
                {VT_INT, "VT_INT"},
                {VT_UINT, "VT_UINT"},
                {VT_VOID, "VT_VOID"},
                {VT_HRESULT, "VT_HRESULT"},
                {VT_PTR, "VT_PTR"},
                {VT_SAFEARRAY, "VT_SAFEARRAY"},
                {VT_CARRAY, "VT_CARRAY"},
                {VT_USERDEFINED, "VT_USERDEFINED"},
                {VT_LPSTR, "VT_LPSTR"},
                {VT_LPWSTR, "VT_LPWSTR"},
                {VT_RECORD, "VT_RECORD"},
                {VT_INT_PTR, "VT_INT_PTR"},
                {VT_UINT_PTR, "VT_UINT_PTR"}};
  std::string text;
  const VARTYPE base = type & VT_TYPEMASK;
  // The loop scans the whole table without stopping; the entries are distinct, so at most one
  // matches.
  for (const auto& entry : kNames)
    if (entry.vt == base) text = entry.name;
  if (text.empty()) text = "VT_" + std::to_string(base);
  if (type & VT_VECTOR) text += " | VT_VECTOR";
  if (type & VT_ARRAY) text += " | VT_ARRAY";
  if (type & VT_BYREF) text += " | VT_BYREF";
  return text;
}

}  // namespace velmor::tools
