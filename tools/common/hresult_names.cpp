/*
 * Turns HRESULTs and Win32 error numbers into printable names by a linear search of two fixed
 * tables. HResultName tries the HRESULT table first; for a code whose upper word is 0x8007, it
 * then looks up the low 16 bits in the Win32 table. FormatHResult puts the hexadecimal number in
 * front of that name, and Win32ErrorName searches only the Win32 table. A code found in neither
 * table still prints as a number.
 */
#include "tools/common/hresult_names.h"

#include <cstdio>

namespace velmor::tools {

namespace {

// One table row, a numeric code and its symbolic name; rows are searched in order, so if a code
// appears twice the first row wins.
struct Name {
  uint32_t code;
  const char* name;
};

// Searched before the Win32 mapping, so 0x80070005 prints as E_ACCESSDENIED rather than
// HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED).
const Name kHResults[] = {
    {0x00000000, "S_OK"},
    {0x00000001, "S_FALSE"},
    {0x80004001, "E_NOTIMPL"},
    {0x80004002, "E_NOINTERFACE"},
    {0x80004003, "E_POINTER"},
    {0x80004004, "E_ABORT"},
    {0x80004005, "E_FAIL"},
    {0x8000FFFF, "E_UNEXPECTED"},
    {0x80070005, "E_ACCESSDENIED"},
    {0x80070006, "E_HANDLE"},
    {0x8007000E, "E_OUTOFMEMORY"},
    {0x80070057, "E_INVALIDARG"},
    {0x80010108, "RPC_E_DISCONNECTED"},
    {0x80040110, "CLASS_E_NOAGGREGATION"},
    {0x80040111, "CLASS_E_CLASSNOTAVAILABLE"},
    {0x80040112, "CLASS_E_NOTLICENSED"},
    {0x80040150, "REGDB_E_READREGDB"},
    {0x80040151, "REGDB_E_WRITEREGDB"},
    {0x80040152, "REGDB_E_KEYMISSING"},
    {0x80040154, "REGDB_E_CLASSNOTREG"},
    {0x80040155, "REGDB_E_IIDNOTREG"},
    {0x80040200, "SELFREG_E_TYPELIB"},
    {0x80040201, "SELFREG_E_CLASS"},
    {0x800401F0, "CO_E_NOTINITIALIZED"},
    {0x800401F3, "CO_E_CLASSSTRING"},
    {0x800401F5, "CO_E_APPNOTFOUND"},
    {0x800401F9, "CO_E_ERRORINDLL"},
    {0x80020001, "DISP_E_UNKNOWNINTERFACE"},
    {0x80020003, "DISP_E_MEMBERNOTFOUND"},
    {0x80020004, "DISP_E_PARAMNOTFOUND"},
    {0x80020005, "DISP_E_TYPEMISMATCH"},
    {0x80020006, "DISP_E_UNKNOWNNAME"},
    {0x80020007, "DISP_E_NONAMEDARGS"},
    {0x80020008, "DISP_E_BADVARTYPE"},
    {0x80020009, "DISP_E_EXCEPTION"},
    {0x8002000A, "DISP_E_OVERFLOW"},
    {0x8002000B, "DISP_E_BADINDEX"},
    {0x8002000C, "DISP_E_UNKNOWNLCID"},
    {0x8002000E, "DISP_E_BADPARAMCOUNT"},
    {0x8002000F, "DISP_E_PARAMNOTOPTIONAL"},
    {0x80028018, "TYPE_E_INVDATAREAD"},
    {0x80028019, "TYPE_E_UNSUPFORMAT"},
    {0x8002801C, "TYPE_E_REGISTRYACCESS"},
    {0x8002801D, "TYPE_E_LIBNOTREGISTERED"},
    {0x80028029, "TYPE_E_INVALIDSTATE"},
    {0x8002802B, "TYPE_E_ELEMENTNOTFOUND"},
    {0x80028CA0, "TYPE_E_TYPEMISMATCH"},
    {0x80029C4A, "TYPE_E_CANTLOADLIBRARY"},
    {0x80030002, "STG_E_FILENOTFOUND"},
    {0x80030003, "STG_E_PATHNOTFOUND"},
};

// Keyed by the plain Win32 number; used for the low word of 0x8007xxxx HRESULTs and directly by
// Win32ErrorName.
const Name kWin32Errors[] = {
    {0, "ERROR_SUCCESS"},
    {1, "ERROR_INVALID_FUNCTION"},
    {2, "ERROR_FILE_NOT_FOUND"},
    {3, "ERROR_PATH_NOT_FOUND"},
    {5, "ERROR_ACCESS_DENIED"},
    {6, "ERROR_INVALID_HANDLE"},
    {8, "ERROR_NOT_ENOUGH_MEMORY"},
    {11, "ERROR_BAD_FORMAT"},
    {13, "ERROR_INVALID_DATA"},
    {14, "ERROR_OUTOFMEMORY"},
    {50, "ERROR_NOT_SUPPORTED"},
    {87, "ERROR_INVALID_PARAMETER"},
    {122, "ERROR_INSUFFICIENT_BUFFER"},
    {126, "ERROR_MOD_NOT_FOUND"},
    {127, "ERROR_PROC_NOT_FOUND"},
    {161, "ERROR_BAD_PATHNAME"},
    {193, "ERROR_BAD_EXE_FORMAT"},
    {206, "ERROR_FILENAME_EXCED_RANGE"},
    {234, "ERROR_MORE_DATA"},
    {259, "ERROR_NO_MORE_ITEMS"},
    {1010, "ERROR_BADKEY"},
    {1011, "ERROR_CANTOPEN"},
    {1012, "ERROR_CANTREAD"},
    {1013, "ERROR_CANTWRITE"},
    {1018, "ERROR_KEY_DELETED"},
    {1812, "ERROR_RESOURCE_DATA_NOT_FOUND"},
    {1813, "ERROR_RESOURCE_TYPE_NOT_FOUND"},
    {1814, "ERROR_RESOURCE_NAME_NOT_FOUND"},
};

// A linear scan that returns null for an absent code, which each caller turns into a numeric
// fallback.
const char* Find(const Name* table, size_t count, uint32_t code) {
  for (size_t i = 0; i < count; ++i)
    if (table[i].code == code) return table[i].name;
  return nullptr;
}

}  // namespace

std::string HResultName(HRESULT result) {
  // Compared as unsigned, so a negative failure HRESULT matches the table's hexadecimal literals.
  uint32_t code = static_cast<uint32_t>(result);
  if (const char* name = Find(kHResults, std::size(kHResults), code)) return name;
  // An upper word of 0x8007 marks a Win32 error wrapped as an HRESULT: 0x80070002 becomes
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), and an unlisted 0x800700FF becomes
  // HRESULT_FROM_WIN32(255).
  if ((code & 0xFFFF0000) == 0x80070000) {
    uint32_t error = code & 0xFFFF;
    if (const char* name = Find(kWin32Errors, std::size(kWin32Errors), error))
      return std::string("HRESULT_FROM_WIN32(") + name + ")";
    return "HRESULT_FROM_WIN32(" + std::to_string(error) + ")";
  }
  // Any other code missing from the HRESULT table gets no name here.
  return "";
}

std::string FormatHResult(HRESULT result) {
  char number[16];
  // Always "0x" plus eight upper-case hexadecimal digits, ten characters that fit the 16-byte
  // buffer; E_FAIL prints as 0x80004005.
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(result));
  std::string name = HResultName(result);
  // An unnamed code prints as the number alone, with no trailing space.
  return name.empty() ? number : std::string(number) + " " + name;
}

std::string Win32ErrorName(LONG code) {
  // A negative code turns into a large unsigned number that matches no row, so it prints as "error
  // -n".
  if (const char* name = Find(kWin32Errors, std::size(kWin32Errors), static_cast<uint32_t>(code))) return name;
  return "error " + std::to_string(code);
}

}  // namespace velmor::tools
