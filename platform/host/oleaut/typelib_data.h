// The content of a compiled type library, read once into ordinary containers. The COM
// objects (type_lib.h) hand out views of it; nothing here refers back to the file bytes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/byte_reader.h"
#include "platform/platform.h"

namespace velmor::host::oleaut {

// A type as the file describes it: a base type, a pointer/safe array of an inner type,
// a fixed array with its bounds, or a reference to another type (hreftype). Nested levels
// and bounds are shared: a file may point any number of types at one description.
struct TypeDescNode {
  VARTYPE vt = VT_EMPTY;
  HREFTYPE hrefType = 0;
  std::shared_ptr<const TypeDescNode> inner;                  // VT_PTR, VT_SAFEARRAY, VT_CARRAY element
  std::shared_ptr<const std::vector<SAFEARRAYBOUND>> bounds;  // VT_CARRAY
};

// A constant as stored in the file (custom data, default values, constants).
struct StoredValue {
  VARTYPE vt = VT_EMPTY;
  LONGLONG integer = 0;  // all integer types, booleans, error codes; bits of R4/R8/DATE/CY
  std::u16string text;   // VT_BSTR
  bool nullText = false;
};

// A chain of custom data, shared by every owner that names it; null for none.
using CustomDataList = std::vector<std::pair<GUID, StoredValue>>;
using CustomData = std::shared_ptr<const CustomDataList>;

struct ParamInfo {
  std::u16string name;
  bool hasName = false;
  TypeDescNode type;
  USHORT flags = 0;
  bool hasDefault = false;
  StoredValue defaultValue;
  CustomData customData;
};

struct FuncInfo {
  MEMBERID memberId = 0;
  std::u16string name;
  FUNCKIND funcKind = FUNC_PUREVIRTUAL;
  INVOKEKIND invokeKind = INVOKE_FUNC;
  CALLCONV callConv = CC_STDCALL;
  SHORT vtableOffset = 0;
  WORD flags = 0;
  SHORT optionalParams = 0;
  TypeDescNode returnType;
  std::vector<ParamInfo> params;
  DWORD helpContext = 0;
  DWORD helpStringContext = 0;
  std::u16string docString;
  bool hasDocString = false;
  CustomData customData;
};

struct VarInfo {
  MEMBERID memberId = 0;
  std::u16string name;
  VARKIND varKind = VAR_PERINSTANCE;
  WORD flags = 0;
  ULONG instanceOffset = 0;
  StoredValue constantValue;  // VAR_CONST
  TypeDescNode type;
  DWORD helpContext = 0;
  DWORD helpStringContext = 0;
  std::u16string docString;
  bool hasDocString = false;
  CustomData customData;
};

struct ImplInfo {
  HREFTYPE hrefType = 0;
  INT flags = 0;
  CustomData customData;
};

struct TypeEntry {
  GUID guid{};
  TYPEKIND kind = TKIND_INTERFACE;
  std::u16string name;
  std::u16string docString;
  bool hasDocString = false;
  DWORD helpContext = 0;
  DWORD helpStringContext = 0;
  WORD flags = 0;
  WORD majorVersion = 0;
  WORD minorVersion = 0;
  ULONG sizeInstance = 0;
  WORD alignment = 0;
  WORD sizeVft = 0;
  // Interfaces: the base interface, and how many functions it and its own bases bring.
  bool hasBase = false;
  HREFTYPE baseType = 0;
  WORD inheritedFuncs = 0;
  TypeDescNode aliasType;  // TKIND_ALIAS
  std::u16string dllName;  // TKIND_MODULE: the DLL its functions are in
  bool hasDllName = false;
  std::vector<FuncInfo> funcs;
  std::vector<VarInfo> vars;
  std::vector<ImplInfo> implTypes;  // coclass: its interfaces
  CustomData customData;
};

// A type taken from another library: its library file entry and the type's GUID or index.
struct ImportRef {
  size_t file = 0;
  bool byGuid = false;
  GUID guid{};
  UINT index = 0;
};

struct ImportFile {
  GUID libraryId{};
  LCID lcid = 0;
  WORD majorVersion = 0;
  WORD minorVersion = 0;
  std::u16string fileName;
};

struct LibraryData {
  GUID guid{};
  LCID lcid = 0;
  SYSKIND sysKind = SYS_WIN32;
  WORD majorVersion = 0;
  WORD minorVersion = 0;
  WORD flags = 0;
  std::u16string name;
  std::u16string docString;
  bool hasDocString = false;
  std::u16string helpFile;
  bool hasHelpFile = false;
  std::u16string helpStringDll;
  bool hasHelpStringDll = false;
  DWORD helpContext = 0;
  DWORD helpStringContext = 0;
  DWORD nameCount = 0;  // the name table's distinct names and their characters
  DWORD nameChars = 0;
  std::vector<TypeEntry> types;
  std::vector<std::pair<DWORD, ImportRef>> imports;  // by offset into the import table
  std::vector<ImportFile> importFiles;
  CustomData customData;
};

// Reads a compiled (MSFT) type library. Damaged input is refused with TYPE_E_INVDATAREAD,
// an unknown format with TYPE_E_UNSUPFORMAT; nothing is read outside `bytes`. `error`
// then says which structure at which file offset is at fault.
[[nodiscard]] HRESULT ReadTypeLibrary(const unsigned char* bytes, size_t size, LibraryData& library,
                                      ReadError& error);

// Hreftypes of this host: a local type is its index times 100 (0x64), as in the file; with
// bit 1 set it is the interface view of a dual interface; with bit 0 set it is an import.
constexpr HREFTYPE kTypeEntrySize = 0x64;
constexpr HREFTYPE kInterfaceViewBit = 2;
constexpr HREFTYPE kImportBit = 1;

}  // namespace velmor::host::oleaut
