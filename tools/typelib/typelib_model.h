// A type library read once through ITypeLib/ITypeInfo into plain values, in the shape a
// source file has: the library, the libraries it imports, and its types with their
// members. The IDL and JSON printers both work from it, and the round-trip tests compare
// two of them.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmor::tools {

// A type as a declaration spells it: a base type, a pointer to or safe array of an inner
// type, a fixed array of an element type, or another type by name.
struct TypeRef {
  VARTYPE vt = VT_EMPTY;
  std::shared_ptr<TypeRef> inner;      // VT_PTR, VT_SAFEARRAY, VT_CARRAY element
  std::vector<SAFEARRAYBOUND> bounds;  // VT_CARRAY
  std::string name;                    // VT_USERDEFINED: the referenced type's name
  std::string library;                 // and its library's name when it is another's
};

// A constant: its variant type and its IDL literal ("3", "-1", "\"north\"").
struct Literal {
  VARTYPE vt = VT_EMPTY;
  std::string text;
};

struct CustomItem {
  GUID guid{};
  Literal value;
};

struct Documentation {
  bool hasHelpString = false;
  std::string helpString;
  DWORD helpContext = 0;
  DWORD helpStringContext = 0;
};

struct ParamModel {
  std::string name;
  TypeRef type;
  USHORT flags = 0;
  bool hasDefault = false;
  Literal defaultValue;
  std::vector<CustomItem> custom;
};

struct FuncModel {
  MEMBERID id = 0;
  std::string name;
  FUNCKIND funcKind = FUNC_PUREVIRTUAL;
  INVOKEKIND invokeKind = INVOKE_FUNC;
  CALLCONV callConv = CC_STDCALL;
  WORD flags = 0;
  SHORT optionalParams = 0;  // -1: the last parameter takes the variable arguments
  SHORT vtableOffset = 0;
  TypeRef returnType;
  std::vector<ParamModel> params;
  Documentation doc;
  std::vector<CustomItem> custom;
};

struct VarModel {
  MEMBERID id = 0;
  std::string name;
  VARKIND varKind = VAR_PERINSTANCE;
  WORD flags = 0;
  TypeRef type;
  bool hasValue = false;  // VAR_CONST
  Literal value;
  Documentation doc;
  std::vector<CustomItem> custom;
};

struct ImplModel {
  std::string name;
  std::string library;              // the interface's library's name when it is another's
  TYPEKIND kind = TKIND_INTERFACE;  // interface or dispinterface, as it is declared
  INT flags = 0;
  std::vector<CustomItem> custom;
};

struct TypeModel {
  std::string name;
  // How the type is declared: a dual interface is an interface (with `dual` set) whose
  // members are those of its table; the dispatch description follows from it.
  TYPEKIND kind = TKIND_INTERFACE;
  bool dual = false;
  GUID guid{};
  WORD flags = 0;
  WORD majorVersion = 0;
  WORD minorVersion = 0;
  Documentation doc;
  std::string baseName;     // interfaces: the base interface, "" for none
  std::string baseLibrary;  // its library's name when it is another's
  std::vector<ImplModel> impls;
  std::vector<FuncModel> funcs;
  std::vector<VarModel> vars;
  TypeRef aliasType;    // TKIND_ALIAS
  std::string dllName;  // TKIND_MODULE: the DLL of its functions, "" if not known
  std::vector<CustomItem> custom;
  // The names of the other types this one needs declared first (members by value, bases,
  // aliases) and of those it only points at or names (interfaces, which a forward
  // declaration covers).
  std::set<std::string> needsBefore;
  std::set<std::string> mentions;
};

struct ImportModel {
  std::string name;
  GUID guid{};
  WORD majorVersion = 0;
  WORD minorVersion = 0;
  LCID lcid = 0;
  std::string file;  // the name importlib() gives: the registered file's name
};

struct LibraryModel {
  std::string name;
  GUID guid{};
  LCID lcid = 0;
  SYSKIND sysKind = SYS_WIN32;
  WORD majorVersion = 0;
  WORD minorVersion = 0;
  WORD flags = 0;
  Documentation doc;
  bool hasHelpFile = false;
  std::string helpFile;
  std::vector<CustomItem> custom;
  std::vector<ImportModel> imports;
  std::vector<TypeModel> types;  // in the library's own order
  // Types of imported libraries that this library's types use, directly or through each
  // other, with the library each comes from: a source file must see their declarations.
  std::vector<TypeModel> foreignTypes;
  std::vector<std::string> foreignLibraries;  // parallel to foreignTypes
  // Base type names without a built-in IDL keyword (BSTR, VARIANT, HRESULT, ...) in use.
  std::set<VARTYPE> automationTypes;
};

// Reads `library` whole. A part that cannot be read fails the read with its HRESULT and
// `error` saying which part.
HRESULT ReadLibraryModel(ITypeLib* library, LibraryModel& model, std::string& error);

// The IDL keyword or automation name of a base type ("long", "BSTR", "IDispatch*"), or ""
// for a type IDL cannot name.
const char* IdlBaseTypeName(VARTYPE vt);
// "long*", "SAFEARRAY(BSTR)", "Point": a type without the bounds of a fixed array. With
// `ownNames`, a type of this library is named by the name the map gives it, if any.
std::string TypeText(const TypeRef& type, const std::map<std::string, std::string>* ownNames = nullptr);
// "[2][3]" for a fixed array, else "".
std::string ArraySuffix(const TypeRef& type);
// "{C49E2B07-81A6-4D3F-B2C5-7F1E09A6D258}" without the braces.
std::string BareGuidText(const GUID& guid);

// Custom-data items every compile adds to a library (compiler version and time): they
// belong to the build, not to the source.
bool IsCompilerCustomData(const GUID& guid);

}  // namespace velmor::tools
