// Writes a LibraryModel as JSON. Flags are given as the lists of their names, types as
// their IDL text with the structure beside it, constants as their variant type and IDL
// literal.
#include "tools/typelib/typelib_json.h"

#include <cstdio>

#include "tools/common/com_helpers.h"
#include "tools/common/json_text.h"

namespace velmor::tools {

namespace {

// Every key and every string value goes through JsonString, so all quoting and escaping follow
// that helper's rules.
std::string String(const std::string& text) { return JsonString(text); }

// Builds one object, member by member.
class Object {
 public:
  // The first member opens the brace, and each later one is preceded by a comma. The closing brace
  // is left for Done. The key is quoted here, but `json` is inserted as it is, so it must already
  // be valid JSON text. Each adder returns the object, so calls can be chained.
  Object& Add(const std::string& key, const std::string& json) {
    text_ += (text_.empty() ? "{" : ",") + String(key) + ":" + json;
    return *this;
  }
  Object& Text(const std::string& key, const std::string& value) { return Add(key, String(value)); }
  Object& Number(const std::string& key, long long value) { return Add(key, std::to_string(value)); }
  Object& Bool(const std::string& key, bool value) { return Add(key, value ? "true" : "false"); }
  // An object with no members gives "{}". Otherwise the brace is appended to a copy, so text_ is
  // unchanged and Done can be called more than once.
  std::string Done() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  // Empty until the first Add. After that it starts with "{" and never holds the closing brace.
  std::string text_;
};

// Each element becomes the JSON text that `each` returns, separated by commas; an empty vector
// gives "[]". `each` can be a lambda or a named function such as FuncJson, VarJson or
// WriteTypeJson.
template <typename T, typename F>
std::string Array(const std::vector<T>& items, F&& each) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + each(items[i]);
  return text + "]";
}

// "FDUAL | FOLEAUTOMATION" as ["FDUAL","FOLEAUTOMATION"]; "none" as [].
std::string FlagList(const std::string& text) {
  // The text is split only on the exact separator " | ". For example, in "FDUAL | FOLEAUTOMATION"
  // the first find returns 5, giving "FDUAL" and start 8. The next find fails, so the rest,
  // "FOLEAUTOMATION", is taken and the loop breaks. An empty text gives one empty name, [""].
  std::vector<std::string> names;
  if (text != "none") {
    size_t start = 0;
    while (start <= text.size()) {
      size_t bar = text.find(" | ", start);
      names.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 3;
    }
  }
  return Array(names, [](const std::string& name) { return String(name); });
}

// "idl" is the type's IDL text plus any fixed-array bounds; a C array of long with lower bound 0
// and count 4 gives "long[4]". The function recurses through `inner`, so a pointer to a pointer
// nests two "inner" objects.
std::string TypeJson(const TypeRef& type) {
  Object object;
  object.Text("idl", TypeText(type) + ArraySuffix(type)).Text("vt", VarTypeName(type.vt));
  if (type.inner) object.Add("inner", TypeJson(*type.inner));
  // Bounds are written only for C arrays. "count" is cElements, so lower 1 and count 3 covers
  // indices 1 to 3.
  if (type.vt == VT_CARRAY)
    object.Add("bounds", Array(type.bounds, [](const SAFEARRAYBOUND& bound) {
                 return Object().Number("lower", bound.lLbound).Number("count", bound.cElements).Done();
               }));
  if (type.vt == VT_USERDEFINED) object.Text("name", type.name);
  // NoteReference fills `library` only for a type from another library, so the member is missing
  // for the library's own types and for built-in types.
  if (!type.library.empty()) object.Text("library", type.library);
  return object.Done();
}

// "vt" names the constant's variant type, and "idl" is the literal built by LiteralOf; a VT_I4 of
// 5 gives "idl":"5".
std::string LiteralJson(const Literal& literal) {
  return Object().Text("vt", VarTypeName(literal.vt)).Text("idl", literal.text).Done();
}

// Every item is written with its GUID text. The compiler's own items are kept here, unlike in the
// IDL output, which drops them.
std::string CustomJson(const std::vector<CustomItem>& items) {
  return Array(items, [](const CustomItem& item) {
    return Object().Text("guid", GuidText(item.guid)).Add("value", LiteralJson(item.value)).Done();
  });
}

// "helpstring" is present only when the library had a help string, so a missing one and an empty
// one can be told apart. Both contexts are always written, even when they are zero.
void AddDocumentation(Object& object, const Documentation& doc) {
  if (doc.hasHelpString) object.Text("helpstring", doc.helpString);
  object.Number("helpcontext", doc.helpContext).Number("helpstringcontext", doc.helpStringContext);
}

// "params" is always present, even as an empty array. "custom" is left out when there are no
// items. An optionalParams of -1 marks a vararg function.
std::string FuncJson(const FuncModel& func) {
  Object object;
  object.Text("name", func.name)
      .Number("id", func.id)
      .Text("invokekind", InvokeKindName(func.invokeKind))
      .Text("funckind", FuncKindName(func.funcKind))
      .Text("callconv", CallConvName(func.callConv))
      .Add("flags", FlagList(FuncFlagsText(func.flags)))
      .Number("optionalParams", func.optionalParams)
      .Number("vtableOffset", func.vtableOffset)
      .Add("returns", TypeJson(func.returnType));
  AddDocumentation(object, func.doc);
  // A parameter's name can be empty, for example the value of a property's put function (see
  // ReadFuncs).
  object.Add("params", Array(func.params, [](const ParamModel& param) {
               Object p;
               p.Text("name", param.name)
                   .Add("type", TypeJson(param.type))
                   .Add("flags", FlagList(ParamFlagsText(param.flags)));
               if (param.hasDefault) p.Add("default", LiteralJson(param.defaultValue));
               if (!param.custom.empty()) p.Add("custom", CustomJson(param.custom));
               return p.Done();
             }));
  if (!func.custom.empty()) object.Add("custom", CustomJson(func.custom));
  return object.Done();
}

std::string VarJson(const VarModel& var) {
  // varkind is used as an index into kKinds, and any value past 3 is written as "?". Unlike a
  // function's flags, a variable's flags are written as a plain number, not as a list of names.
  static const char* const kKinds[] = {"VAR_PERINSTANCE", "VAR_STATIC", "VAR_CONST", "VAR_DISPATCH"};
  Object object;
  object.Text("name", var.name)
      .Number("id", var.id)
      .Text("varkind", unsigned(var.varKind) < 4 ? kKinds[var.varKind] : "?")
      .Number("flags", var.flags)
      .Add("type", TypeJson(var.type));
  // Only constants that carry a value get "value": enumerators and module constants.
  if (var.hasValue) object.Add("value", LiteralJson(var.value));
  AddDocumentation(object, var.doc);
  if (!var.custom.empty()) object.Add("custom", CustomJson(var.custom));
  return object.Done();
}

}  // namespace

// "dual" is true for a dual dispinterface that was read through its vtable view, and its "kind" is
// then the interface kind. "base" and "baseLibrary" come from the first implemented type of an
// interface.
std::string WriteTypeJson(const TypeModel& type) {
  Object object;
  object.Text("name", type.name)
      .Text("kind", TypeKindName(type.kind))
      .Bool("dual", type.dual)
      .Text("guid", GuidText(type.guid))
      .Text("version", std::to_string(type.majorVersion) + "." + std::to_string(type.minorVersion))
      .Add("flags", FlagList(TypeFlagsText(type.flags)));
  AddDocumentation(object, type.doc);
  if (!type.baseName.empty()) object.Text("base", type.baseName);
  if (!type.baseLibrary.empty()) object.Text("baseLibrary", type.baseLibrary);
  if (type.kind == TKIND_ALIAS) object.Add("aliasOf", TypeJson(type.aliasType));
  // "dllname" is written for every module, even an empty one. ReadType finds the name only through
  // the module's first function.
  if (type.kind == TKIND_MODULE) object.Text("dllname", type.dllName);
  if (type.kind == TKIND_COCLASS)
    object.Add("interfaces", Array(type.impls, [](const ImplModel& impl) {
                 Object i;
                 i.Text("name", impl.name);
                 if (!impl.library.empty()) i.Text("library", impl.library);
                 i.Text("kind", TypeKindName(impl.kind)).Add("flags", FlagList(ImplTypeFlagsText(impl.flags)));
                 if (!impl.custom.empty()) i.Add("custom", CustomJson(impl.custom));
                 return i.Done();
               }));
  // "functions", "variables" and "custom" are left out when empty, so a reader must treat a
  // missing member as an empty list.
  if (!type.funcs.empty()) object.Add("functions", Array(type.funcs, FuncJson));
  if (!type.vars.empty()) object.Add("variables", Array(type.vars, VarJson));
  if (!type.custom.empty()) object.Add("custom", CustomJson(type.custom));
  return object.Done();
}

// Only the library's own types go into "types"; the declarations read from imported libraries are
// not included. "imports" and "types" are always present, and the output ends with a newline.
std::string WriteLibraryJson(const LibraryModel& library) {
  Object object;
  object.Text("name", library.name)
      .Text("guid", GuidText(library.guid))
      .Text("version", std::to_string(library.majorVersion) + "." + std::to_string(library.minorVersion))
      .Number("lcid", library.lcid)
      .Text("syskind", SysKindName(library.sysKind))
      .Add("flags", FlagList(LibFlagsText(library.flags)));
  AddDocumentation(object, library.doc);
  if (library.hasHelpFile) object.Text("helpfile", library.helpFile);
  if (!library.custom.empty()) object.Add("custom", CustomJson(library.custom));
  // Each import has the version and lcid from its library attributes, and the file name that
  // importlib uses.
  object.Add("imports", Array(library.imports, [](const ImportModel& import) {
               return Object()
                   .Text("name", import.name)
                   .Text("guid", GuidText(import.guid))
                   .Text("version",
                         std::to_string(import.majorVersion) + "." + std::to_string(import.minorVersion))
                   .Number("lcid", import.lcid)
                   .Text("file", import.file)
                   .Done();
             }));
  object.Add("types", Array(library.types, WriteTypeJson));
  return object.Done() + "\n";
}

}  // namespace velmor::tools
