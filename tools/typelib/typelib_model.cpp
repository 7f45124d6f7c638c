// Reads a type library through the platform's ITypeLib/ITypeInfo2 into a LibraryModel.
#include "tools/typelib/typelib_model.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/hresult.h"
#include "tools/common/com_helpers.h"
#include "tools/common/hresult_names.h"

namespace velmor::tools {

namespace {

// Quotes, backslashes, newlines and tabs are escaped; all other characters are copied unchanged.
// For example, a"b becomes "a\"b".
std::string QuoteIdlString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The IDL literal of a constant or default value.
Literal LiteralOf(const VARIANT& value) {
  // The variant type is kept beside the text. Each case formats the union member that belongs to
  // that type.
  Literal literal;
  literal.vt = value.vt;
  char text[64] = "";
  switch (value.vt) {
    case VT_I1: std::snprintf(text, sizeof text, "%d", int(value.cVal)); break;
    case VT_UI1: std::snprintf(text, sizeof text, "%u", unsigned(value.bVal)); break;
    case VT_I2:
    // VARIANT_BOOL is printed as a signed short, so true comes out as -1.
    case VT_BOOL: std::snprintf(text, sizeof text, "%d", int(value.iVal)); break;
    case VT_UI2: std::snprintf(text, sizeof text, "%u", unsigned(value.uiVal)); break;
    case VT_I4:
    case VT_INT: std::snprintf(text, sizeof text, "%ld", long(value.lVal)); break;
    case VT_ERROR:
    // Error codes and HRESULTs are printed as eight uppercase hex digits: 255 becomes 0x000000FF.
    case VT_HRESULT: std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value.ulVal)); break;
    case VT_UI4:
    case VT_UINT: std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value.ulVal)); break;
    case VT_I8: std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value.llVal)); break;
    case VT_UI8: std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value.ullVal)); break;
    // Nine significant digits for float and seventeen for double are enough for the value to read
    // back the same.
    case VT_R4: std::snprintf(text, sizeof text, "%.9g", double(value.fltVal)); break;
    case VT_R8:
    case VT_DATE: std::snprintf(text, sizeof text, "%.17g", value.dblVal); break;
    // Currency is an integer scaled by 10000: an int64 of 123456 gives "12.3456".
    case VT_CY: std::snprintf(text, sizeof text, "%.4f", double(value.cyVal.int64) / 10000.0); break;
    // A string returns early because its text can be longer than the 64-byte buffer. A null BSTR
    // is written as 0.
    case VT_BSTR: literal.text = value.bstrVal ? QuoteIdlString(WideToUtf8(value.bstrVal)) : "0"; return literal;
    case VT_EMPTY:
    case VT_NULL: std::snprintf(text, sizeof text, "0"); break;
    // A type with no literal form is written as 0 followed by a comment naming its type, so the
    // IDL still parses.
    default: std::snprintf(text, sizeof text, "0 /* %s */", VarTypeName(value.vt).c_str()); break;
  }
  literal.text = text;
  return literal;
}

// Each CUSTDATA entry is turned into a GUID and a Literal. The CUSTDATA itself stays with the
// caller's holder.
std::vector<CustomItem> CustomItems(const CUSTDATA& data) {
  std::vector<CustomItem> items;
  for (DWORD i = 0; i < data.cCustData; ++i)
    items.push_back({data.prgCustData[i].guid, LiteralOf(data.prgCustData[i].varValue)});
  return items;
}

// The whole-library reader: the library, then each type, following references into other
// libraries for the declarations a source file needs from them.
class ModelReader {
 public:
  // The model and the error text belong to the caller; the reader only fills them in.
  ModelReader(ITypeLib* library, LibraryModel& model, std::string& error)
      : library_(library), model_(model), error_(error) {}

  [[nodiscard]] HRESULT Run();

 private:
  // Only the first message is kept. The innermost failure therefore names the problem, and the
  // outer callers that pass the same hr on leave it alone. For example, a failure at function 2 of
  // type X records "X: function 2", and Run's later "type 3" is dropped.
  HRESULT Fail(HRESULT hr, const std::string& what) {
    if (error_.empty()) error_ = what;
    return hr;
  }
  [[nodiscard]] HRESULT ReadType(ITypeInfo* typeInfo, TypeModel& type);
  [[nodiscard]] HRESULT ReadFuncs(ITypeInfo* typeInfo, const TYPEATTR& attr, TypeModel& type);
  [[nodiscard]] HRESULT ReadVars(ITypeInfo* typeInfo, const TYPEATTR& attr, TypeModel& type);
  [[nodiscard]] HRESULT ReadImpls(ITypeInfo* typeInfo, const TYPEATTR& attr, TypeModel& type);
  [[nodiscard]] HRESULT ReadTypeRef(ITypeInfo* context, const TYPEDESC& desc, TypeRef& out, TypeModel& user,
                                    bool byValue);
  [[nodiscard]] HRESULT NoteReference(ITypeInfo* referenced, std::string& name, TYPEKIND& kind,
                                      std::string& library);
  [[nodiscard]] HRESULT ReadDoc(ITypeInfo* typeInfo, MEMBERID member, std::string* name, Documentation& doc);

  ITypeLib* library_;
  LibraryModel& model_;
  std::string& error_;
  // Set from the library's attributes in Run before any type is read. NoteReference compares
  // against it to tell the library's own types from foreign ones.
  GUID ownId_{};
  // Foreign types already queued, by library GUID text and name.
  std::set<std::string> foreignSeen_;
  // Pointers into the heap-allocated ComPtrs in foreignHeld_, so they stay valid as that vector
  // grows. The queue grows while Run walks through it.
  std::vector<std::pair<ComPtr<ITypeInfo>*, std::string>> foreignQueue_;
  std::vector<std::unique_ptr<ComPtr<ITypeInfo>>> foreignHeld_;
};

// A null `name` skips fetching the name. hasHelpString records whether a help string existed at
// all. The help string context comes from GetDocumentation2 only when ITypeInfo2 is available, and
// a failure there leaves the field as it was.
HRESULT ModelReader::ReadDoc(ITypeInfo* typeInfo, MEMBERID member, std::string* name, Documentation& doc) {
  UniqueBstr nameText, helpString;
  RETURN_IF_FAILED(typeInfo->GetDocumentation(member, name ? nameText.Out() : nullptr, helpString.Out(),
                                              &doc.helpContext, nullptr));
  if (name) *name = BstrUtf8(nameText);
  doc.hasHelpString = helpString.Get() != nullptr;
  doc.helpString = BstrUtf8(helpString);
  ComPtr<ITypeInfo2> second;
  if (SUCCEEDED(typeInfo->QueryInterface(IID_ITypeInfo2, second.OutVoid()))) {
    UniqueBstr ignored;
    DWORD context = 0;
    if (SUCCEEDED(second->GetDocumentation2(member, 0, ignored.Out(), &context, nullptr)))
      doc.helpStringContext = context;
  }
  return S_OK;
}

// Names a referenced type; a type of another library is queued for its declaration and
// its library for an importlib.
HRESULT ModelReader::NoteReference(ITypeInfo* referenced, std::string& name, TYPEKIND& kind,
                                   std::string& library) {
  // The type's name is read first; a referenced type's name is always filled in, even when the
  // type is the library's own.
  UniqueBstr nameText;
  RETURN_IF_FAILED(referenced->GetDocumentation(MEMBERID_NIL, nameText.Out(), nullptr, nullptr, nullptr));
  name = BstrUtf8(nameText);
  TypeAttrHolder attr(referenced);
  RETURN_IF_FAILED(referenced->GetTypeAttr(attr.Out()));
  kind = attr->typekind;
  // A dual dispinterface is reported as an interface, the same way ReadType declares it, so
  // forward declarations and coclass entries use the "interface" keyword.
  if (kind == TKIND_DISPATCH && (attr->wTypeFlags & TYPEFLAG_FDUAL)) kind = TKIND_INTERFACE;

  ComPtr<ITypeLib> container;
  UINT index = 0;
  RETURN_IF_FAILED(referenced->GetContainingTypeLib(container.Out(), &index));
  LibAttrHolder libAttr(container.Get());
  RETURN_IF_FAILED(container->GetLibAttr(libAttr.Out()));
  // A type of this library adds no import and is not queued, and `library` stays empty. TypeText
  // relies on that empty value to apply the library's own aliases.
  if (IsEqualGUID(libAttr->guid, ownId_)) return S_OK;

  // The key identifies the library by GUID. Combined with the type name it makes each foreign type
  // unique in foreignSeen_.
  const std::string libraryKey = GuidText(libAttr->guid);
  UniqueBstr libraryName;
  container->GetDocumentation(-1, libraryName.Out(), nullptr, nullptr, nullptr);
  library = BstrUtf8(libraryName);
  // An import is recorded once per library GUID, with the version and lcid from the library's
  // attributes.
  bool knownLibrary = false;
  for (const ImportModel& import : model_.imports)
    knownLibrary = knownLibrary || IsEqualGUID(import.guid, libAttr->guid);
  if (!knownLibrary) {
    ImportModel import;
    UniqueBstr libName;
    container->GetDocumentation(-1, libName.Out(), nullptr, nullptr, nullptr);
    import.name = BstrUtf8(libName);
    import.guid = libAttr->guid;
    import.majorVersion = libAttr->wMajorVerNum;
    import.minorVersion = libAttr->wMinorVerNum;
    import.lcid = libAttr->lcid;
    // importlib() names the file; the registered path gives it, else the library's name.
    UniqueBstr path;
    std::string file;
    // The registered path is cut to its file name, so "dir\\name.tlb" becomes "name.tlb". A
    // library with no registered path falls back to its own name plus ".tlb".
    if (SUCCEEDED(
            QueryPathOfRegTypeLib(import.guid, import.majorVersion, import.minorVersion, import.lcid, path.Out())))
      file = BstrUtf8(path);
    size_t slash = file.find_last_of("/\\");
    if (slash != std::string::npos) file = file.substr(slash + 1);
    import.file = file.empty() ? import.name + ".tlb" : file;
    model_.imports.push_back(import);
  }
  // Each foreign type is queued once. The extra AddRef gives the held ComPtr its own reference,
  // which outlives the caller's pointer to the same type info.
  if (foreignSeen_.insert(libraryKey + name).second) {
    auto held = std::make_unique<ComPtr<ITypeInfo>>();
    referenced->AddRef();
    *held->Out() = referenced;
    foreignQueue_.emplace_back(held.get(), libraryKey);
    foreignHeld_.push_back(std::move(held));
  }
  return S_OK;
}

// `byValue` says whether the type is used directly or only through a pointer. Pointers and
// SAFEARRAYs recurse with false, so an interface named through IFoo** needs only a forward
// declaration. A C array keeps the caller's value because its elements are stored inline.
HRESULT ModelReader::ReadTypeRef(ITypeInfo* context, const TYPEDESC& desc, TypeRef& out, TypeModel& user,
                                 bool byValue) {
  out.vt = desc.vt;
  switch (desc.vt) {
    case VT_PTR:
    case VT_SAFEARRAY:
      // A pointer or SAFEARRAY without an element description is rejected as invalid type data.
      if (!desc.lptdesc) return TYPE_E_INVDATAREAD;
      out.inner = std::make_shared<TypeRef>();
      return ReadTypeRef(context, *desc.lptdesc, *out.inner, user, false);
    case VT_CARRAY: {
      if (!desc.lpadesc) return TYPE_E_INVDATAREAD;
      out.inner = std::make_shared<TypeRef>();
      // Each dimension's bounds are copied in the order they are stored; ArraySuffix writes them
      // out in that same order.
      for (USHORT i = 0; i < desc.lpadesc->cDims; ++i) out.bounds.push_back(desc.lpadesc->rgbounds[i]);
      return ReadTypeRef(context, desc.lpadesc->tdescElem, *out.inner, user, byValue);
    }
    case VT_USERDEFINED: {
      ComPtr<ITypeInfo> referenced;
      RETURN_IF_FAILED(context->GetRefTypeInfo(desc.hreftype, referenced.Out()));
      TYPEKIND kind = TKIND_MAX;
      RETURN_IF_FAILED(NoteReference(referenced.Get(), out.name, kind, out.library));
      // A record, union, enum or alias must be declared before use; an interface or
      // coclass may be named after a forward declaration.
      const bool declaredFirst =
          byValue || (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH && kind != TKIND_COCLASS);
      (declaredFirst ? user.needsBefore : user.mentions).insert(out.name);
      return S_OK;
    }
    default:
      switch (desc.vt) {
        case VT_BSTR:
        case VT_VARIANT:
        case VT_BOOL:
        case VT_ERROR:
        case VT_DATE:
        case VT_CY:
        case VT_DECIMAL:
        case VT_LPSTR:
        case VT_LPWSTR:
        case VT_HRESULT:
        case VT_UNKNOWN:
        // Types the writer must declare by name are collected library-wide, so
        // WriteAutomationNames emits only the ones that are used.
        case VT_DISPATCH: model_.automationTypes.insert(desc.vt); break;
        default: break;
      }
      return S_OK;
  }
}

// Each function is read through its FUNCDESC holder. Any failure is recorded with the type name
// and the function's index before it is returned.
HRESULT ModelReader::ReadFuncs(ITypeInfo* typeInfo, const TYPEATTR& attr, TypeModel& type) {
  for (UINT i = 0; i < attr.cFuncs; ++i) {
    FuncDescHolder desc(typeInfo);
    HRESULT hr = typeInfo->GetFuncDesc(i, desc.Out());
    if (FAILED(hr)) return Fail(hr, type.name + ": function " + std::to_string(i));
    const FUNCDESC& d = *desc.Get();
    FuncModel func;
    func.id = d.memid;
    func.funcKind = d.funckind;
    func.invokeKind = d.invkind;
    func.callConv = d.callconv;
    func.flags = d.wFuncFlags;
    // A value of -1 marks a vararg function; the IDL writer turns it into `vararg`.
    func.optionalParams = d.cParamsOpt;
    func.vtableOffset = d.oVft;
    // The return type is read by value, so a user type returned directly must be defined first.
    if (FAILED(hr = ReadTypeRef(typeInfo, d.elemdescFunc.tdesc, func.returnType, type, true)))
      return Fail(hr, type.name + ": function " + std::to_string(i) + " result");

    // One slot more than the parameter count, because slot 0 receives the function's own name.
    std::vector<BSTR> names(size_t(d.cParams) + 1, nullptr);
    UINT found = 0;
    hr = typeInfo->GetNames(d.memid, names.data(), UINT(names.size()), &found);
    std::vector<std::string> nameTexts;
    for (UINT n = 0; n < found; ++n) nameTexts.push_back(WideToUtf8(UniqueBstr(names[n]).Get()));
    if (FAILED(hr)) return Fail(hr, type.name + ": names of function " + std::to_string(i));
    func.name = nameTexts.empty() ? "" : nameTexts[0];
    if (FAILED(hr = ReadDoc(typeInfo, d.memid, nullptr, func.doc)))
      return Fail(hr, type.name + "." + func.name + ": documentation");

    ComPtr<ITypeInfo2> second;
    typeInfo->QueryInterface(IID_ITypeInfo2, second.OutVoid());
    if (second) {
      CustDataHolder custom;
      // A failure to read custom data is ignored, and the function keeps an empty list.
      if (SUCCEEDED(second->GetAllFuncCustData(i, custom.Get()))) func.custom = CustomItems(*custom);
    }
    for (SHORT p = 0; p < d.cParams; ++p) {
      const ELEMDESC& elem = d.lprgelemdescParam[p];
      ParamModel param;
      // A property's put function shares its member id with the get: the names found by
      // member id are the get's, so a put's value may have none.
      if (size_t(p) + 1 < nameTexts.size() && nameTexts.size() == size_t(d.cParams) + 1)
        param.name = nameTexts[p + 1];
      param.flags = elem.paramdesc.wParamFlags;
      if (FAILED(hr = ReadTypeRef(typeInfo, elem.tdesc, param.type, type, true)))
        return Fail(hr, type.name + "." + func.name + ": parameter " + std::to_string(p));
      // A default is taken only when the flag is set and the extended description exists, so a
      // flag without a value is not written as a default.
      if ((param.flags & PARAMFLAG_FHASDEFAULT) && elem.paramdesc.pparamdescex) {
        param.hasDefault = true;
        param.defaultValue = LiteralOf(elem.paramdesc.pparamdescex->varDefaultValue);
      }
      if (second) {
        CustDataHolder custom;
        if (SUCCEEDED(second->GetAllParamCustData(i, UINT(p), custom.Get()))) param.custom = CustomItems(*custom);
      }
      func.params.push_back(std::move(param));
    }
    type.funcs.push_back(std::move(func));
  }
  return S_OK;
}

// QueryInterface is tried once for the whole loop; when it fails, no variable gets custom data.
HRESULT ModelReader::ReadVars(ITypeInfo* typeInfo, const TYPEATTR& attr, TypeModel& type) {
  ComPtr<ITypeInfo2> second;
  typeInfo->QueryInterface(IID_ITypeInfo2, second.OutVoid());
  for (UINT i = 0; i < attr.cVars; ++i) {
    VarDescHolder desc(typeInfo);
    HRESULT hr = typeInfo->GetVarDesc(i, desc.Out());
    if (FAILED(hr)) return Fail(hr, type.name + ": variable " + std::to_string(i));
    const VARDESC& d = *desc.Get();
    VarModel var;
    var.id = d.memid;
    var.varKind = d.varkind;
    var.flags = d.wVarFlags;
    if (FAILED(hr = ReadDoc(typeInfo, d.memid, &var.name, var.doc)))
      return Fail(hr, type.name + ": variable " + std::to_string(i) + " documentation");
    // Enumerators carry their constant; their type is the enum's own.
    const bool byValue = type.kind != TKIND_DISPATCH;
    if (FAILED(hr = ReadTypeRef(typeInfo, d.elemdescVar.tdesc, var.type, type, byValue)))
      return Fail(hr, type.name + "." + var.name + ": type");
    // Only constants that carry a VARIANT get a literal; instance fields and dispatch properties
    // have none.
    if (d.varkind == VAR_CONST && d.lpvarValue) {
      var.hasValue = true;
      var.value = LiteralOf(*d.lpvarValue);
    }
    if (second) {
      CustDataHolder custom;
      if (SUCCEEDED(second->GetAllVarCustData(i, custom.Get()))) var.custom = CustomItems(*custom);
    }
    type.vars.push_back(std::move(var));
  }
  return S_OK;
}

HRESULT ModelReader::ReadImpls(ITypeInfo* typeInfo, const TYPEATTR& attr, TypeModel& type) {
  ComPtr<ITypeInfo2> second;
  typeInfo->QueryInterface(IID_ITypeInfo2, second.OutVoid());
  // Each implemented type is resolved to its type info and then named through NoteReference, so a
  // dual appears as an interface and a foreign one is queued.
  for (UINT i = 0; i < attr.cImplTypes; ++i) {
    HREFTYPE ref = 0;
    ComPtr<ITypeInfo> implemented;
    HRESULT hr = typeInfo->GetRefTypeOfImplType(i, &ref);
    if (SUCCEEDED(hr)) hr = typeInfo->GetRefTypeInfo(ref, implemented.Out());
    if (FAILED(hr)) return Fail(hr, type.name + ": implemented type " + std::to_string(i));
    ImplModel impl;
    if (FAILED(hr = NoteReference(implemented.Get(), impl.name, impl.kind, impl.library)))
      return Fail(hr, type.name + ": implemented type " + std::to_string(i));
    // The result is not checked; on failure, impl.flags keeps the value it was constructed with.
    typeInfo->GetImplTypeFlags(i, &impl.flags);
    if (second) {
      CustDataHolder custom;
      if (SUCCEEDED(second->GetAllImplTypeCustData(i, custom.Get()))) impl.custom = CustomItems(*custom);
    }
    // A coclass only names its interfaces, so they go to mentions. For any other kind, only index
    // 0 is kept, as the base.
    if (type.kind == TKIND_COCLASS) {
      type.mentions.insert(impl.name);
      type.impls.push_back(std::move(impl));
    } else if (i == 0) {
      // An interface's one implemented type is its base, which must be defined first.
      type.baseName = impl.name;
      type.baseLibrary = impl.library;
      type.needsBefore.insert(impl.name);
    }
  }
  return S_OK;
}

// Members are read from `members`, which is the vtable view for a dual. The alias target and the
// DLL name are read from the original type info.
HRESULT ModelReader::ReadType(ITypeInfo* typeInfo, TypeModel& type) {
  HRESULT hr = ReadDoc(typeInfo, MEMBERID_NIL, &type.name, type.doc);
  if (FAILED(hr)) return Fail(hr, "type documentation");
  TypeAttrHolder attr(typeInfo);
  if (FAILED(hr = typeInfo->GetTypeAttr(attr.Out()))) return Fail(hr, type.name + ": attributes");
  type.kind = attr->typekind;
  type.guid = attr->guid;
  type.flags = attr->wTypeFlags;
  type.majorVersion = attr->wMajorVerNum;
  type.minorVersion = attr->wMinorVerNum;
  ComPtr<ITypeInfo2> second;
  if (SUCCEEDED(typeInfo->QueryInterface(IID_ITypeInfo2, second.OutVoid()))) {
    CustDataHolder custom;
    if (SUCCEEDED(second->GetAllCustData(custom.Get()))) type.custom = CustomItems(*custom);
  }

  // A dual interface is declared as the interface of its table: read that view.
  ITypeInfo* members = typeInfo;
  ComPtr<ITypeInfo> tableView;
  TypeAttrHolder viewAttr(nullptr);
  const TYPEATTR* memberAttr = attr.Get();
  if (type.kind == TKIND_DISPATCH && (type.flags & TYPEFLAG_FDUAL)) {
    HREFTYPE ref = 0;
    // Index -1 gives the vtable half of a dual. If that step or reading its attributes fails, the
    // type stays a plain dispinterface.
    if (SUCCEEDED(typeInfo->GetRefTypeOfImplType(UINT(-1), &ref)) &&
        SUCCEEDED(typeInfo->GetRefTypeInfo(ref, tableView.Out()))) {
      // The holder is rebound to tableView, so the attributes it gets are returned to that type
      // info and not to typeInfo.
      viewAttr = TypeAttrHolder(tableView.Get());
      if (SUCCEEDED(tableView->GetTypeAttr(viewAttr.Out()))) {
        members = tableView.Get();
        memberAttr = viewAttr.Get();
        type.kind = TKIND_INTERFACE;
        type.dual = true;
      }
    }
  }
  if (type.kind == TKIND_ALIAS && FAILED(hr = ReadTypeRef(typeInfo, attr->tdescAlias, type.aliasType, type, true)))
    return Fail(hr, type.name + ": aliased type");
  RETURN_IF_FAILED(ReadImpls(members, *memberAttr, type));
  RETURN_IF_FAILED(ReadFuncs(members, *memberAttr, type));
  RETURN_IF_FAILED(ReadVars(members, *memberAttr, type));
  // The DLL name is read from the first function's entry point, so a module holding only constants
  // has none.
  if (type.kind == TKIND_MODULE && !type.funcs.empty()) {
    UniqueBstr dllName;
    if (SUCCEEDED(
            typeInfo->GetDllEntry(type.funcs[0].id, type.funcs[0].invokeKind, dllName.Out(), nullptr, nullptr)))
      type.dllName = BstrUtf8(dllName);
  }
  // A type that refers to itself, such as a struct with a pointer to itself, is dropped from its
  // own sets, so ordering never waits on the type itself.
  type.needsBefore.erase(type.name);
  type.mentions.erase(type.name);
  return S_OK;
}

// The library's attributes come first because ownId_ must be set before any reference is sorted
// into own or foreign.
HRESULT ModelReader::Run() {
  LibAttrHolder attr(library_);
  HRESULT hr = library_->GetLibAttr(attr.Out());
  if (FAILED(hr)) return Fail(hr, "library attributes");
  ownId_ = attr->guid;
  model_.guid = attr->guid;
  model_.lcid = attr->lcid;
  model_.sysKind = attr->syskind;
  model_.majorVersion = attr->wMajorVerNum;
  model_.minorVersion = attr->wMinorVerNum;
  model_.flags = attr->wLibFlags;
  UniqueBstr name, doc, helpFile;
  if (FAILED(hr = library_->GetDocumentation(-1, name.Out(), doc.Out(), &model_.doc.helpContext, helpFile.Out())))
    return Fail(hr, "library documentation");
  model_.name = BstrUtf8(name);
  model_.doc.hasHelpString = doc.Get() != nullptr;
  model_.doc.helpString = BstrUtf8(doc);
  model_.hasHelpFile = helpFile.Get() != nullptr;
  model_.helpFile = BstrUtf8(helpFile);
  ComPtr<ITypeLib2> second;
  if (SUCCEEDED(library_->QueryInterface(IID_ITypeLib2, second.OutVoid()))) {
    CustDataHolder custom;
    if (SUCCEEDED(second->GetAllCustData(custom.Get()))) model_.custom = CustomItems(*custom);
    // A failure here is ignored, and the help string context stays at its default.
    second->GetDocumentation2(-1, 0, nullptr, &model_.doc.helpStringContext, nullptr);
  }

  const UINT count = library_->GetTypeInfoCount();
  // The library's own types are kept in index order; DeclarationPlan refers to them by these
  // positions.
  for (UINT i = 0; i < count; ++i) {
    ComPtr<ITypeInfo> typeInfo;
    if (FAILED(hr = library_->GetTypeInfo(i, typeInfo.Out()))) return Fail(hr, "type " + std::to_string(i));
    TypeModel type;
    if (FAILED(hr = ReadType(typeInfo.Get(), type))) return Fail(hr, "type " + std::to_string(i));
    model_.types.push_back(std::move(type));
  }
  // The declarations of other libraries' types, and of what they use in turn.
  for (size_t next = 0; next < foreignQueue_.size(); ++next) {
    ITypeInfo* typeInfo = foreignQueue_[next].first->Get();
    std::string library = foreignQueue_[next].second;
    TypeModel type;
    // What they use in turn, from their own library or any other, is declared beside them.
    hr = ReadType(typeInfo, type);
    if (FAILED(hr)) return Fail(hr, "imported type");
    model_.foreignTypes.push_back(std::move(type));
    // Kept parallel to foreignTypes, index for index; WriteImportNotes matches them by position.
    model_.foreignLibraries.push_back(library);
  }
  return S_OK;
}

}  // namespace

HRESULT ReadLibraryModel(ITypeLib* library, LibraryModel& model, std::string& error) {
  // Any earlier content is cleared first, so a failed read never leaves part of an older model
  // behind.
  model = LibraryModel{};
  error.clear();
  ModelReader reader(library, model, error);
  return reader.Run();
}

// Returns an empty string for a type with no IDL base name, and TypeText then falls back to
// VarTypeName.
const char* IdlBaseTypeName(VARTYPE vt) {
  switch (vt) {
    case VT_VOID: return "void";
    case VT_HRESULT: return "HRESULT";
    case VT_I1: return "char";
    case VT_UI1: return "unsigned char";
    case VT_I2: return "short";
    case VT_UI2: return "unsigned short";
    case VT_I4: return "long";
    case VT_UI4: return "unsigned long";
    case VT_INT: return "int";
    case VT_UINT: return "unsigned int";
    case VT_I8: return "hyper";
    case VT_UI8: return "unsigned hyper";
    case VT_R4: return "float";
    case VT_R8: return "double";
    case VT_BSTR: return "BSTR";
    case VT_BOOL: return "VARIANT_BOOL";
    case VT_VARIANT: return "VARIANT";
    case VT_DISPATCH: return "IDispatch*";
    case VT_UNKNOWN: return "IUnknown*";
    case VT_CY: return "CURRENCY";
    case VT_DATE: return "DATE";
    case VT_ERROR: return "SCODE";
    case VT_DECIMAL: return "DECIMAL";
    case VT_LPSTR: return "LPSTR";
    case VT_LPWSTR: return "LPWSTR";
    default: return "";
  }
}

// A pointer with no inner type becomes "void*", and a SAFEARRAY with none becomes
// SAFEARRAY(VARIANT). A C array gives only its element type, and ArraySuffix adds the bounds after
// the name.
std::string TypeText(const TypeRef& type, const std::map<std::string, std::string>* ownNames) {
  switch (type.vt) {
    case VT_PTR: return (type.inner ? TypeText(*type.inner, ownNames) : std::string("void")) + "*";
    case VT_SAFEARRAY:
      return "SAFEARRAY(" + (type.inner ? TypeText(*type.inner, ownNames) : std::string("VARIANT")) + ")";
    case VT_CARRAY: return type.inner ? TypeText(*type.inner, ownNames) : std::string("void");
    case VT_USERDEFINED:
      // The aliases apply only to the library's own types. With {"GUID":"GUID_Lib"}, the library's
      // GUID is written as GUID_Lib, while an imported library's GUID keeps its name.
      if (ownNames && type.library.empty()) {
        auto found = ownNames->find(type.name);
        if (found != ownNames->end()) return found->second;
      }
      return type.name;
    default: {
      const char* name = IdlBaseTypeName(type.vt);
      return *name ? name : VarTypeName(type.vt);
    }
  }
}

std::string ArraySuffix(const TypeRef& type) {
  if (type.vt != VT_CARRAY) return "";
  std::string suffix;
  for (const SAFEARRAYBOUND& bound : type.bounds) {
    // A lower bound of 0 is written as a count. Otherwise the range is lower to lower+count-1,
    // computed in long long: lower 1 and count 3 give [1..3].
    if (bound.lLbound == 0)
      suffix += "[" + std::to_string(bound.cElements) + "]";
    else
      suffix += "[" + std::to_string(bound.lLbound) + ".." +
                std::to_string(static_cast<long long>(bound.lLbound) + bound.cElements - 1) + "]";
  }
  return suffix;
}

std::string BareGuidText(const GUID& guid) {
  std::string text = GuidText(guid);
  // Braces are stripped only when the text starts with "{"; the last character is assumed to be
  // the closing one.
  if (text.size() > 2 && text.front() == '{') text = text.substr(1, text.size() - 2);
  return text;
}

bool IsCompilerCustomData(const GUID& guid) {
  // {DE77BA63..65-517C-11D1-A2DA-0000F8773CE9}: the compiler's version, the compile time,
  // and its banner.
  static const GUID kFirst = {0xDE77BA63, 0x517C, 0x11D1, {0xA2, 0xDA, 0x00, 0x00, 0xF8, 0x77, 0x3C, 0xE9}};
  GUID probe = guid;
  // Data1 must fall in the three-value range. It is then replaced with the first value, so one
  // comparison checks all the other fields: a GUID with Data1 0xDE77BA64 and the same remaining
  // fields matches.
  if (probe.Data1 < 0xDE77BA63 || probe.Data1 > 0xDE77BA65) return false;
  probe.Data1 = kFirst.Data1;
  return IsEqualGUID(probe, kFirst);
}

}  // namespace velmor::tools
