// Writes a LibraryModel as IDL.
#include "tools/typelib/idl_writer.h"

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "tools/common/com_helpers.h"
#include "tools/typelib/typelib_order.h"

namespace velmor::tools {

namespace {

// Type-library attributes and the IDL keywords that set them.
struct FlagName {
  unsigned flag;
  const char* keyword;
};

constexpr FlagName kTypeFlags[] = {
    {TYPEFLAG_FAPPOBJECT, "appobject"},
    {TYPEFLAG_FLICENSED, "licensed"},
    {TYPEFLAG_FPREDECLID, "predeclid"},
    {TYPEFLAG_FHIDDEN, "hidden"},
    {TYPEFLAG_FCONTROL, "control"},
    {TYPEFLAG_FDUAL, "dual"},
    {TYPEFLAG_FNONEXTENSIBLE, "nonextensible"},
    {TYPEFLAG_FOLEAUTOMATION, "oleautomation"},
    {TYPEFLAG_FRESTRICTED, "restricted"},
    {TYPEFLAG_FAGGREGATABLE, "aggregatable"},
    {TYPEFLAG_FREPLACEABLE, "replaceable"},
};
constexpr FlagName kFuncFlags[] = {
    {FUNCFLAG_FRESTRICTED, "restricted"},
    {FUNCFLAG_FSOURCE, "source"},
    {FUNCFLAG_FBINDABLE, "bindable"},
    {FUNCFLAG_FREQUESTEDIT, "requestedit"},
    {FUNCFLAG_FDISPLAYBIND, "displaybind"},
    {FUNCFLAG_FDEFAULTBIND, "defaultbind"},
    {FUNCFLAG_FHIDDEN, "hidden"},
    {FUNCFLAG_FUSESGETLASTERROR, "usesgetlasterror"},
    {FUNCFLAG_FDEFAULTCOLLELEM, "defaultcollelem"},
    {FUNCFLAG_FUIDEFAULT, "uidefault"},
    {FUNCFLAG_FNONBROWSABLE, "nonbrowsable"},
    {FUNCFLAG_FREPLACEABLE, "replaceable"},
    {FUNCFLAG_FIMMEDIATEBIND, "immediatebind"},
};
constexpr FlagName kVarFlags[] = {
    {VARFLAG_FREADONLY, "readonly"},
    {VARFLAG_FSOURCE, "source"},
    {VARFLAG_FBINDABLE, "bindable"},
    {VARFLAG_FREQUESTEDIT, "requestedit"},
    {VARFLAG_FDISPLAYBIND, "displaybind"},
    {VARFLAG_FDEFAULTBIND, "defaultbind"},
    {VARFLAG_FHIDDEN, "hidden"},
    {VARFLAG_FRESTRICTED, "restricted"},
    {VARFLAG_FDEFAULTCOLLELEM, "defaultcollelem"},
    {VARFLAG_FUIDEFAULT, "uidefault"},
    {VARFLAG_FNONBROWSABLE, "nonbrowsable"},
    {VARFLAG_FREPLACEABLE, "replaceable"},
    {VARFLAG_FIMMEDIATEBIND, "immediatebind"},
};
constexpr FlagName kParamFlags[] = {
    {PARAMFLAG_FIN, "in"},
    {PARAMFLAG_FOUT, "out"},
    {PARAMFLAG_FLCID, "lcid"},
    {PARAMFLAG_FRETVAL, "retval"},
};
constexpr FlagName kImplFlags[] = {
    {IMPLTYPEFLAG_FDEFAULT, "default"},
    {IMPLTYPEFLAG_FSOURCE, "source"},
    {IMPLTYPEFLAG_FRESTRICTED, "restricted"},
    {IMPLTYPEFLAG_FDEFAULTVTABLE, "defaultvtable"},
};
constexpr FlagName kLibFlags[] = {
    {LIBFLAG_FRESTRICTED, "restricted"},
    {LIBFLAG_FCONTROL, "control"},
    {LIBFLAG_FHIDDEN, "hidden"},
};

template <size_t N>
void AddFlags(std::vector<std::string>& attributes, unsigned flags, const FlagName (&names)[N]) {
  for (const FlagName& name : names)
    if (flags & name.flag) attributes.push_back(name.keyword);
}

std::string Hex(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Member ids: small ones in decimal as they are written, the compiler's own in hex.
std::string MemberIdText(MEMBERID id) {
  if (id >= 0 && id < 0x10000) return std::to_string(id);
  return Hex(static_cast<unsigned long>(static_cast<DWORD>(id)));
}

void AddDocumentation(std::vector<std::string>& attributes, const Documentation& doc) {
  if (doc.hasHelpString) attributes.push_back("helpstring(" + Quote(doc.helpString) + ")");
  if (doc.helpContext) attributes.push_back("helpcontext(" + Hex(doc.helpContext) + ")");
  if (doc.helpStringContext) attributes.push_back("helpstringcontext(" + Hex(doc.helpStringContext) + ")");
}

void AddCustom(std::vector<std::string>& attributes, const std::vector<CustomItem>& items) {
  for (const CustomItem& item : items) {
    if (IsCompilerCustomData(item.guid)) continue;
    attributes.push_back("custom(" + BareGuidText(item.guid) + ", " + item.value.text + ")");
  }
}

std::string AttributeList(const std::vector<std::string>& attributes) {
  if (attributes.empty()) return "";
  std::string text = "[";
  for (size_t i = 0; i < attributes.size(); ++i) text += (i ? ", " : "") + attributes[i];
  return text + "] ";
}

// "TYPE NAME[bounds]": a declarator with a fixed array's bounds after the name.
std::string Declarator(const TypeRef& type, const std::string& name,
                       const std::map<std::string, std::string>& ownNames) {
  std::string text = TypeText(type, &ownNames);
  if (!name.empty()) text += " " + name;
  return text + ArraySuffix(type);
}

// A pointer whose innermost type is void: the compiler refuses one as a parameter of an
// interface it would marshal, though a type library describes such interfaces freely.
bool DerivesFromVoidPointer(const TypeRef& type) {
  const TypeRef* level = &type;
  while (level->vt == VT_PTR && level->inner) level = level->inner.get();
  return level != &type && level->vt == VT_VOID;
}

std::string TagKeyword(TYPEKIND kind) {
  return kind == TKIND_ENUM ? "enum" : kind == TKIND_RECORD ? "struct" : "union";
}

bool IsNullGuid(const GUID& guid) {
  static const GUID kNull{};
  return IsEqualGUID(guid, kNull);
}

class Writer {
 public:
  explicit Writer(const LibraryModel& library) : library_(library) {}
  std::string Run();

 private:
  void Line(int depth, std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out_ += (text.empty() ? std::string() : std::string(size_t(depth) * 4, ' ') + text) + "\n";
  }
  void WriteAutomationNames();
  void WriteImportNotes();
  std::vector<TypeModel> WriteOutsideTypes();
  void WriteLibrary(const std::vector<TypeModel>& inside);
  void WritePlannedLibrary(const DeclarationPlan& plan);
  void OpenLibrary();
  void WriteTypes(const std::vector<TypeModel>& types, int depth);
  void WriteType(const TypeModel& type, int depth);
  void WriteFunc(const FuncModel& func, int depth, bool withCallConv);
  std::vector<std::string> TypeAttributes(const TypeModel& type);

  const LibraryModel& library_;
  std::string out_;
  // The library's own copies of types its imports also have, by the names its declarations
  // use for them.
  std::map<std::string, std::string> ownNames_;
};

std::vector<std::string> Writer::TypeAttributes(const TypeModel& type) {
  std::vector<std::string> attributes;
  // An interface of a vtable. Its pointers are unique unless marked; one that passes
  // untyped pointers is `local`, outside what the compiler would marshal.
  if (type.kind == TKIND_INTERFACE) attributes.push_back("object");
  if (type.kind == TKIND_MODULE && !type.dllName.empty())
    attributes.push_back("dllname(" + Quote(type.dllName) + ")");
  if (!IsNullGuid(type.guid)) attributes.push_back("uuid(" + BareGuidText(type.guid) + ")");
  if (type.majorVersion || type.minorVersion)
    attributes.push_back("version(" + std::to_string(type.majorVersion) + "." + std::to_string(type.minorVersion) +
                         ")");
  AddDocumentation(attributes, type.doc);
  AddFlags(attributes, type.flags, kTypeFlags);
  if (type.kind == TKIND_COCLASS && !(type.flags & TYPEFLAG_FCANCREATE)) attributes.push_back("noncreatable");
  if (type.kind == TKIND_ALIAS) attributes.push_back("public");
  AddCustom(attributes, type.custom);
  if (type.kind == TKIND_INTERFACE) {
    attributes.push_back("pointer_default(unique)");
    bool local = false;
    for (const FuncModel& func : type.funcs)
      for (const ParamModel& param : func.params) local = local || DerivesFromVoidPointer(param.type);
    if (local) attributes.push_back("local");
  }
  return attributes;
}

void Writer::WriteFunc(const FuncModel& func, int depth, bool withCallConv) {
  std::vector<std::string> attributes{"id(" + MemberIdText(func.id) + ")"};
  if (func.invokeKind == INVOKE_PROPERTYGET) attributes.push_back("propget");
  if (func.invokeKind == INVOKE_PROPERTYPUT) attributes.push_back("propput");
  if (func.invokeKind == INVOKE_PROPERTYPUTREF) attributes.push_back("propputref");
  AddFlags(attributes, func.flags, kFuncFlags);
  if (func.optionalParams == -1) attributes.push_back("vararg");
  AddDocumentation(attributes, func.doc);
  AddCustom(attributes, func.custom);
  std::string text = AttributeList(attributes) + TypeText(func.returnType, &ownNames_) + " ";
  if (withCallConv) {
    static const char* const kConventions[] = {"__fastcall", "__cdecl", "__pascal", "__pascal", "__stdcall"};
    if (func.callConv < CC_SYSCALL && func.callConv != CC_FPFASTCALL)
      text += std::string(kConventions[func.callConv]) + " ";
  }
  text += func.name + "(";
  // A default value makes a parameter optional by itself; the library's count of optional
  // parameters is that of those marked `optional` in the source, so as many are marked.
  int marked = func.optionalParams > 0 ? func.optionalParams : 0;
  for (const ParamModel& param : func.params)
    if ((param.flags & PARAMFLAG_FOPT) && !param.hasDefault) --marked;
  for (size_t i = 0; i < func.params.size(); ++i) {
    const ParamModel& param = func.params[i];
    std::vector<std::string> flags;
    AddFlags(flags, param.flags, kParamFlags);
    if ((param.flags & PARAMFLAG_FOPT) && (!param.hasDefault || marked-- > 0)) flags.push_back("optional");
    if (param.hasDefault) flags.push_back("defaultvalue(" + param.defaultValue.text + ")");
    AddCustom(flags, param.custom);
    text += (i ? ", " : "") + AttributeList(flags) + Declarator(param.type, param.name, ownNames_);
  }
  Line(depth, text + ");");
}

void Writer::WriteType(const TypeModel& type, int depth) {
  const std::string attributes = AttributeList(TypeAttributes(type));
  switch (type.kind) {
    case TKIND_ENUM:
    case TKIND_RECORD:
    case TKIND_UNION: {
      Line(depth, "typedef " + attributes + TagKeyword(type.kind) + " " + type.name + " {");
      for (size_t i = 0; i < type.vars.size(); ++i) {
        const VarModel& var = type.vars[i];
        if (type.kind == TKIND_ENUM)
          Line(depth + 1, var.name + " = " + var.value.text + (i + 1 < type.vars.size() ? "," : ""));
        else
          Line(depth + 1, Declarator(var.type, var.name, ownNames_) + ";");
      }
      Line(depth, "} " + type.name + ";");
      break;
    }
    case TKIND_ALIAS:
      Line(depth, "typedef " + attributes + Declarator(type.aliasType, type.name, ownNames_) + ";");
      break;
    case TKIND_INTERFACE:
      Line(depth, attributes);
      Line(depth, "interface " + type.name + (type.baseName.empty() ? "" : " : " + type.baseName) + " {");
      for (const FuncModel& func : type.funcs) WriteFunc(func, depth + 1, false);
      Line(depth, "};");
      break;
    case TKIND_DISPATCH:
      Line(depth, attributes);
      Line(depth, "dispinterface " + type.name + " {");
      Line(depth, "properties:");
      for (const VarModel& var : type.vars) {
        std::vector<std::string> varAttributes{"id(" + MemberIdText(var.id) + ")"};
        AddFlags(varAttributes, var.flags, kVarFlags);
        AddDocumentation(varAttributes, var.doc);
        AddCustom(varAttributes, var.custom);
        Line(depth + 1, AttributeList(varAttributes) + Declarator(var.type, var.name, ownNames_) + ";");
      }
      Line(depth, "methods:");
      for (const FuncModel& func : type.funcs) WriteFunc(func, depth + 1, false);
      Line(depth, "};");
      break;
    case TKIND_COCLASS:
      Line(depth, attributes);
      Line(depth, "coclass " + type.name + " {");
      for (const ImplModel& impl : type.impls) {
        std::vector<std::string> implAttributes;
        AddFlags(implAttributes, unsigned(impl.flags), kImplFlags);
        AddCustom(implAttributes, impl.custom);
        Line(depth + 1, AttributeList(implAttributes) +
                            (impl.kind == TKIND_DISPATCH ? "dispinterface " : "interface ") + impl.name + ";");
      }
      Line(depth, "};");
      break;
    case TKIND_MODULE:
      Line(depth, attributes);
      Line(depth, "module " + type.name + " {");
      for (const VarModel& var : type.vars)
        Line(depth + 1, "const " + Declarator(var.type, var.name, ownNames_) + " = " + var.value.text + ";");
      for (const FuncModel& func : type.funcs) WriteFunc(func, depth + 1, true);
      Line(depth, "};");
      break;
    default: Line(depth, "// " + type.name + ": a kind of type IDL has no declaration for"); break;
  }
}

// Declarations in an order the compiler accepts: interfaces declared ahead, then data types,
// interfaces, coclasses and modules, each after the types it needs defined first.
void Writer::WriteTypes(const std::vector<TypeModel>& types, int depth) {
  std::map<std::string, size_t> byName;
  for (size_t i = 0; i < types.size(); ++i) byName.emplace(types[i].name, i);
  bool forward = false;
  for (const TypeModel& type : types) {
    if (type.kind == TKIND_INTERFACE || type.kind == TKIND_DISPATCH) {
      Line(depth, std::string(type.kind == TKIND_INTERFACE ? "interface " : "dispinterface ") + type.name + ";");
      forward = true;
    }
  }
  if (forward) Line(0, "");

  auto rank = [](TYPEKIND kind) {
    switch (kind) {
      case TKIND_INTERFACE:
      case TKIND_DISPATCH: return 1;
      case TKIND_COCLASS: return 2;
      case TKIND_MODULE: return 3;
      default: return 0;
    }
  };
  std::vector<int> state(types.size(), 0);  // 0 not yet, 1 in progress, 2 written
  std::function<void(size_t)> visit = [&](size_t i) {
    if (state[i]) return;
    state[i] = 1;
    for (const std::string& name : types[i].needsBefore) {
      auto found = byName.find(name);
      if (found != byName.end()) visit(found->second);
    }
    state[i] = 2;
    WriteType(types[i], depth);
    Line(0, "");
  };
  for (int r = 0; r <= 3; ++r)
    for (size_t i = 0; i < types.size(); ++i)
      if (rank(types[i].kind) == r) visit(i);
}

// Declares the automation types and base interfaces the library refers to by type code.
void Writer::WriteAutomationNames() {
  // The compiler knows the automation types by these names; it needs them declared.
  static const std::map<VARTYPE, const char*> kAutomationNames = {
      {VT_HRESULT, "typedef long HRESULT;"},       {VT_BSTR, "typedef wchar_t* BSTR;"},
      {VT_BOOL, "typedef short VARIANT_BOOL;"},    {VT_ERROR, "typedef long SCODE;"},
      {VT_DATE, "typedef double DATE;"},           {VT_VARIANT, "typedef struct tagVARIANT VARIANT;"},
      {VT_CY, "typedef struct tagCY CURRENCY;"},   {VT_DECIMAL, "typedef struct tagDEC DECIMAL;"},
      {VT_LPSTR, "typedef [string] char* LPSTR;"}, {VT_LPWSTR, "typedef [string] wchar_t* LPWSTR;"},
  };
  bool any = false;
  for (const auto& [vt, declaration] : kAutomationNames) {
    if (!library_.automationTypes.count(vt)) continue;
    Line(0, declaration);
    any = true;
  }
  // IUnknown* and IDispatch* by their type codes still need the interfaces' names.
  for (const auto& [vt, name, iid] :
       {std::tuple{VARTYPE(VT_UNKNOWN), "IUnknown", "00000000-0000-0000-C000-000000000046"},
        std::tuple{VARTYPE(VT_DISPATCH), "IDispatch", "00020400-0000-0000-C000-000000000046"}}) {
    // A dispinterface is one of IDispatch, which the compiler must know by name too.
    bool dispinterface = false;
    for (const TypeModel& type : library_.types) dispinterface = dispinterface || type.kind == TKIND_DISPATCH;
    if (!library_.automationTypes.count(vt) && !(vt == VT_DISPATCH && dispinterface)) continue;
    bool declared = false;
    for (const TypeModel& type : library_.foreignTypes) declared = declared || type.name == name;
    for (const TypeModel& type : library_.types) declared = declared || type.name == name;
    if (declared) continue;
    Line(0, std::string("[object, uuid(") + iid + ")] interface " + name + " {};");
    any = true;
  }
  if (any) Line(0, "");
}

// Notes each imported library whose declarations are written out ahead of this one.
void Writer::WriteImportNotes() {
  for (const ImportModel& import : library_.imports) {
    bool used = false;
    for (size_t i = 0; i < library_.foreignTypes.size(); ++i)
      used = used || library_.foreignLibraries[i] == GuidText(import.guid);
    if (!used) continue;
    Line(0, "// Declarations from " + import.name + " (" + import.file + "), which the library imports.");
  }
}

// Writes the declarations that go before the library and returns the library's own types
// that go inside it.
std::vector<TypeModel> Writer::WriteOutsideTypes() {
  // The compiler copies records, unions and enums into the library that uses them, so a
  // library may hold its own copy of a type that its imported declarations also use (GUID,
  // say). Such a type is defined once, before the library, where both see it. The compiler
  // takes a type named as an imported library names it for that library's own, so the
  // library's uses name its copy through an alias of its own (GUID_Library).
  std::vector<TypeModel> outside, inside;
  for (const TypeModel& foreign : library_.foreignTypes) {
    const TypeModel* local = nullptr;
    for (const TypeModel& type : library_.types)
      if (type.name == foreign.name) local = &type;
    if (local && (local->kind == TKIND_RECORD || local->kind == TKIND_UNION || local->kind == TKIND_ENUM)) {
      ownNames_[local->name] = local->name + "_" + library_.name;
      outside.push_back(*local);
    } else {
      outside.push_back(foreign);
    }
  }
  for (const TypeModel& type : library_.types)
    if (!ownNames_.count(type.name)) inside.push_back(type);
  if (!outside.empty()) WriteTypes(outside, 0);
  for (const auto& [name, ownName] : ownNames_) Line(0, "typedef " + name + " " + ownName + ";");
  if (!ownNames_.empty()) Line(0, "");
  return inside;
}

// Writes the library's attributes, its name and its imports: the start of its block.
void Writer::OpenLibrary() {
  std::vector<std::string> attributes{"uuid(" + BareGuidText(library_.guid) + ")"};
  attributes.push_back("version(" + std::to_string(library_.majorVersion) + "." +
                       std::to_string(library_.minorVersion) + ")");
  AddDocumentation(attributes, library_.doc);
  if (library_.hasHelpFile) attributes.push_back("helpfile(" + Quote(library_.helpFile) + ")");
  if (library_.lcid) attributes.push_back("lcid(" + Hex(library_.lcid) + ")");
  AddFlags(attributes, library_.flags, kLibFlags);
  AddCustom(attributes, library_.custom);
  Line(0, AttributeList(attributes));
  Line(0, "library " + library_.name + " {");
  for (const ImportModel& import : library_.imports) Line(1, "importlib(" + Quote(import.file) + ");");
  if (!library_.imports.empty()) Line(0, "");
}

// Writes the library block with its own types in an order the compiler accepts, for a
// library whose own order no placement of its declarations gives back.
void Writer::WriteLibrary(const std::vector<TypeModel>& inside) {
  OpenLibrary();
  WriteTypes(inside, 1);
  Line(0, "};");
}

// Writes the library's own types where `plan` places them: the interfaces named before the
// library block (where a declaration reaches nothing), the definitions the plan puts there,
// then the library block's statements in the plan's order. An interface the block declares
// ahead is named before it only when a definition there uses it.
void Writer::WritePlannedLibrary(const DeclarationPlan& plan) {
  std::set<std::string> declaredAhead, usedOutside;
  for (const IdlStatement& statement : plan.inside)
    if (statement.kind == IdlStatement::Kind::kForward) declaredAhead.insert(library_.types[statement.type].name);
  for (size_t type : plan.outside) {
    usedOutside.insert(library_.types[type].mentions.begin(), library_.types[type].mentions.end());
    usedOutside.insert(library_.types[type].needsBefore.begin(), library_.types[type].needsBefore.end());
  }
  bool named = false;
  for (const TypeModel& type : library_.types) {
    if (type.kind != TKIND_INTERFACE && type.kind != TKIND_DISPATCH) continue;
    if (declaredAhead.count(type.name) && !usedOutside.count(type.name)) continue;
    Line(0, std::string(type.kind == TKIND_INTERFACE ? "interface " : "dispinterface ") + type.name + ";");
    named = true;
  }
  if (named) Line(0, "");
  for (size_t type : plan.outside) {
    WriteType(library_.types[type], 0);
    Line(0, "");
  }
  OpenLibrary();
  for (size_t i = 0; i < plan.inside.size(); ++i) {
    const IdlStatement& statement = plan.inside[i];
    const TypeModel& type = library_.types[statement.type];
    if (statement.kind == IdlStatement::Kind::kDefinition) {
      WriteType(type, 1);
      Line(0, "");
      continue;
    }
    Line(1, std::string(type.kind == TKIND_INTERFACE ? "interface " : "dispinterface ") + type.name + ";");
    if (i + 1 == plan.inside.size() || plan.inside[i + 1].kind != IdlStatement::Kind::kForward) Line(0, "");
  }
  Line(0, "};");
}

std::string Writer::Run() {
  WriteAutomationNames();
  WriteImportNotes();
  const std::vector<TypeModel> inside = WriteOutsideTypes();
  std::set<std::string> definedOutside;
  for (const auto& [name, ownName] : ownNames_) definedOutside.insert(name);
  DeclarationPlan plan;
  if (PlanDeclarations(library_, definedOutside, plan))
    WritePlannedLibrary(plan);
  else
    WriteLibrary(inside);
  return out_;
}

}  // namespace

std::string WriteIdl(const LibraryModel& library) { return Writer(library).Run(); }

}  // namespace velmor::tools
