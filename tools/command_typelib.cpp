// velmor typelib: a compiled type library (a .tlb file or a module's TYPELIB resource) as
// IDL-like text, read through the platform's own ITypeLib/ITypeInfo.
#include <cstdio>
#include <string>

#include "tools/com_helpers.h"
#include "tools/command.h"
#include "tools/hresult_names.h"
#include "tools/module_calls.h"

namespace velmor::tools {

namespace {

// Wraps the text in double quotes as it stands; used for helpstring and helpfile values.
std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// The name IDL gives a base type, or the VT_ name where IDL has none.
std::string IdlTypeName(VARTYPE type) {
  // Searched linearly with an exact match on the whole VARTYPE, so a type carrying VT_BYREF,
  // VT_ARRAY or VT_VECTOR bits misses the table and goes to VarTypeName.
  static const struct {
    VARTYPE vt;
    const char* name;
  } kNames[] = {{VT_VOID, "void"},        {VT_HRESULT, "HRESULT"},  {VT_I1, "char"},
                {VT_UI1, "unsigned char"}, {VT_I2, "short"},       {VT_UI2, "unsigned short"},
                {VT_I4, "long"},          {VT_UI4, "unsigned long"}, {VT_INT, "int"},
                {VT_UINT, "UINT"},        {VT_I8, "hyper"},         {VT_R4, "float"},
                {VT_R8, "double"},        {VT_BSTR, "BSTR"},        {VT_BOOL, "VARIANT_BOOL"},
                {VT_VARIANT, "VARIANT"},  {VT_DISPATCH, "IDispatch*"}, {VT_UNKNOWN, "IUnknown*"},
                {VT_CY, "CURRENCY"},      {VT_DATE, "DATE"},        {VT_ERROR, "SCODE"},
                {VT_LPSTR, "LPSTR"},      {VT_LPWSTR, "LPWSTR"}};
  for (const auto& entry : kNames)
    if (entry.vt == type) return entry.name;
  return VarTypeName(type);
}

// Recurses through pointer and SAFEARRAY wrappers, appending as it unwinds. For example, VT_PTR →
// VT_PTR → VT_BSTR gives "BSTR**", and VT_SAFEARRAY → VT_I4 gives "SAFEARRAY(long)". A VT_PTR with
// a null lptdesc falls through to IdlTypeName.
std::string TypeDescText(ITypeInfo* context, const TYPEDESC& desc) {
  if (desc.vt == VT_PTR && desc.lptdesc) return TypeDescText(context, *desc.lptdesc) + "*";
  if (desc.vt == VT_SAFEARRAY && desc.lptdesc)
    return "SAFEARRAY(" + TypeDescText(context, *desc.lptdesc) + ")";
  if (desc.vt == VT_USERDEFINED) {
    // The hreftype is resolved through the ITypeInfo that holds the description (context), and the
    // referenced type is named by its own documentation. Any failure yields the placeholder
    // instead.
    ComPtr<ITypeInfo> referenced;
    Bstr name;
    if (SUCCEEDED(context->GetRefTypeInfo(desc.hreftype, referenced.Out())) &&
        SUCCEEDED(referenced->GetDocumentation(MEMBERID_NIL, name.Out(), nullptr, nullptr, nullptr)))
      return name.Utf8();
    return "VT_USERDEFINED(?)";
  }
  return IdlTypeName(desc.vt);
}

// "NAME (LIBID version M.m, lcid L)" of the library that holds a type.
std::string ContainingLibraryText(ITypeInfo* typeInfo) {
  // Returns "?" when there is no containing library. The name comes from the library's own
  // documentation (index -1), and version, GUID and lcid are appended only when GetLibAttr
  // succeeds.
  ComPtr<ITypeLib> library;
  UINT index = 0;
  if (FAILED(typeInfo->GetContainingTypeLib(library.Out(), &index))) return "?";
  Bstr name;
  library->GetDocumentation(-1, name.Out(), nullptr, nullptr, nullptr);
  TLIBATTR* attr = nullptr;
  std::string text = name.Utf8();
  if (SUCCEEDED(library->GetLibAttr(&attr)) && attr) {
    // snprintf bounds the attribute suffix to this buffer; anything longer is cut off.
    char details[96];
    std::snprintf(details, sizeof details, " %s version %u.%u lcid 0x%04X", GuidText(attr->guid).c_str(),
                  attr->wMajorVerNum, attr->wMinorVerNum, static_cast<unsigned>(attr->lcid));
    text += details;
    // The TLIBATTR is released only after its fields are formatted and only when it was obtained.
    library->ReleaseTLibAttr(attr);
  }
  return text;
}

// The HRESULT of GetDocumentation is not checked here; the result is whatever name the Bstr holds
// afterwards.
std::string TypeName(ITypeInfo* typeInfo) {
  Bstr name;
  typeInfo->GetDocumentation(MEMBERID_NIL, name.Out(), nullptr, nullptr, nullptr);
  return name.Utf8();
}

// Prints one function as an attribute line and an IDL-like signature. A FUNCDESC that cannot be
// read prints the HRESULT in its place, and the FUNCDESC is released at the end.
void PrintFunction(ITypeInfo* typeInfo, UINT index) {
  FUNCDESC* desc = nullptr;
  HRESULT hr = typeInfo->GetFuncDesc(index, &desc);
  if (FAILED(hr) || !desc) {
    std::printf("    function %u: %s\n", index, FormatHResult(hr).c_str());
    return;
  }
  // GetNames returns the function's name first and then its parameters' names, hence cParams + 1
  // slots, all starting as null.
  std::vector<BSTR> names(static_cast<size_t>(desc->cParams) + 1, nullptr);
  UINT found = 0;
  typeInfo->GetNames(desc->memid, names.data(), static_cast<UINT>(names.size()), &found);
  std::printf("    [id(0x%08X), %s, %s, %s, vtable offset %d, flags %s]\n",
              static_cast<unsigned>(desc->memid), InvokeKindName(desc->invkind),
              FuncKindName(desc->funckind), CallConvName(desc->callconv), desc->oVft,
              FuncFlagsText(desc->wFuncFlags).c_str());
  std::printf("    %s %s(", TypeDescText(typeInfo, desc->elemdescFunc.tdesc).c_str(),
              found > 0 ? WideToUtf8(names[0]).c_str() : "?");
  for (SHORT i = 0; i < desc->cParams; ++i) {
    const ELEMDESC& param = desc->lprgelemdescParam[i];
    // Parameter i's name sits at slot i + 1 and is used only if GetNames filled it. For example,
    // with cParams 3 and found 2, only the first parameter is named and the rest print without a
    // name.
    std::string paramName = static_cast<UINT>(i) + 1 < found ? WideToUtf8(names[i + 1]) : "";
    std::printf("%s[%s] %s %s", i ? ", " : "", ParamFlagsText(param.paramdesc.wParamFlags).c_str(),
                TypeDescText(typeInfo, param.tdesc).c_str(), paramName.c_str());
  }
  std::printf(");\n");
  // Every slot is passed to SysFreeString, including unfilled null ones, for which SysFreeString
  // does nothing.
  for (BSTR name : names) SysFreeString(name);
  typeInfo->ReleaseFuncDesc(desc);
}

// Prints one type as an attribute block followed by a body listing its implemented or base types
// and its functions. Variables appear only as a count. A type that cannot be fetched, or whose
// attributes cannot be read, gets a one-line message, and the library loop goes on.
void PrintType(ITypeLib* library, UINT index) {
  ComPtr<ITypeInfo> typeInfo;
  HRESULT hr = library->GetTypeInfo(index, typeInfo.Out());
  if (FAILED(hr)) {
    std::printf("  type %u: %s\n", index, FormatHResult(hr).c_str());
    return;
  }
  Bstr name, doc;
  DWORD helpContext = 0;
  typeInfo->GetDocumentation(MEMBERID_NIL, name.Out(), doc.Out(), &helpContext, nullptr);
  TYPEATTR* attr = nullptr;
  hr = typeInfo->GetTypeAttr(&attr);
  if (FAILED(hr) || !attr) {
    std::printf("  type %u %s: attributes unreadable: %s\n", index, name.Utf8().c_str(),
                FormatHResult(hr).c_str());
    return;
  }
  std::printf("\n  [uuid(%s), version(%u.%u), helpstring(%s), helpcontext(%u),\n"
              "   kind %s, flags %s, %u functions, %u variables, %u implemented, vtable %u bytes]\n",
              GuidText(attr->guid).c_str(), attr->wMajorVerNum, attr->wMinorVerNum,
              Quote(doc.Utf8()).c_str(), static_cast<unsigned>(helpContext), TypeKindName(attr->typekind),
              TypeFlagsText(attr->wTypeFlags).c_str(), attr->cFuncs, attr->cVars, attr->cImplTypes,
              attr->cbSizeVft);
  // Coclasses, dispinterfaces and interfaces get their IDL keywords; any other kind prints its
  // TKIND_ name, e.g. "TKIND_ENUM".
  const char* keyword = attr->typekind == TKIND_COCLASS     ? "coclass"
                        : attr->typekind == TKIND_DISPATCH  ? "dispinterface"
                        : attr->typekind == TKIND_INTERFACE ? "interface"
                                                            : TypeKindName(attr->typekind);
  std::printf("  %s %s {\n", keyword, name.Utf8().c_str());
  // Each implemented type is resolved by HREFTYPE and then by ITypeInfo. A failure at either step
  // prints "unreadable" for that slot only.
  for (UINT i = 0; i < attr->cImplTypes; ++i) {
    HREFTYPE ref = 0;
    INT implFlags = 0;
    ComPtr<ITypeInfo> implemented;
    if (FAILED(typeInfo->GetRefTypeOfImplType(i, &ref)) ||
        FAILED(typeInfo->GetRefTypeInfo(ref, implemented.Out()))) {
      std::printf("    implemented %u: unreadable\n", i);
      continue;
    }
    // The result is not checked, so a failed call leaves implFlags at 0, which prints as "none".
    typeInfo->GetImplTypeFlags(i, &implFlags);
    std::printf("    %s %s;  // flags %s, from %s\n",
                attr->typekind == TKIND_COCLASS ? "interface" : "base", TypeName(implemented.Get()).c_str(),
                ImplTypeFlagsText(implFlags).c_str(), ContainingLibraryText(implemented.Get()).c_str());
  }
  for (UINT i = 0; i < attr->cFuncs; ++i) PrintFunction(typeInfo.Get(), i);
  std::printf("  };\n");
  // Released only after the loops, because cImplTypes and cFuncs are read from attr throughout.
  typeInfo->ReleaseTypeAttr(attr);
}

// The libraries that the types refer to outside their own: the bases and implemented
// interfaces, followed to their containing libraries.
void PrintImports(ITypeLib* library, const GUID& ownId) {
  // Only implemented and base types are followed; types used as parameters do not count. Any
  // failing step skips that one reference silently. Libraries are printed in first-seen order,
  // each once.
  std::vector<std::string> seen;
  for (UINT index = 0; index < library->GetTypeInfoCount(); ++index) {
    ComPtr<ITypeInfo> typeInfo;
    if (FAILED(library->GetTypeInfo(index, typeInfo.Out()))) continue;
    TYPEATTR* attr = nullptr;
    if (FAILED(typeInfo->GetTypeAttr(&attr)) || !attr) continue;
    for (UINT i = 0; i < attr->cImplTypes; ++i) {
      HREFTYPE ref = 0;
      ComPtr<ITypeInfo> referenced;
      ComPtr<ITypeLib> container;
      UINT containerIndex = 0;
      if (FAILED(typeInfo->GetRefTypeOfImplType(i, &ref)) ||
          FAILED(typeInfo->GetRefTypeInfo(ref, referenced.Out())) ||
          FAILED(referenced->GetContainingTypeLib(container.Out(), &containerIndex)))
        continue;
      TLIBATTR* libAttr = nullptr;
      if (FAILED(container->GetLibAttr(&libAttr)) || !libAttr) continue;
      // The comparison result is taken before ReleaseTLibAttr, so libAttr is not read after
      // release.
      const bool foreign = !IsEqualGUID(libAttr->guid, ownId);
      container->ReleaseTLibAttr(libAttr);
      if (!foreign) continue;
      std::string text = ContainingLibraryText(referenced.Get());
      bool known = false;
      // Duplicates are detected on the full printed text, so two references to the same name,
      // GUID, version and lcid print once.
      for (const std::string& s : seen) known = known || s == text;
      if (!known) {
        seen.push_back(text);
        std::printf("  importlib %s;\n", text.c_str());
      }
    }
    typeInfo->ReleaseTypeAttr(attr);
  }
  if (seen.empty()) std::printf("  // no imported libraries\n");
}

// Converts the absolute path to UTF-16 for LoadTypeLib. A bad path or a load failure exits 2; a
// library that loads but whose attributes cannot be read exits 1.
int Run(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {}, {}, 1, 1, parsed, error)) return UsageError("typelib", error);
  const std::string path = AbsolutePath(parsed.positional[0]);
  std::basic_string<OLECHAR> wide;
  if (!Utf8ToWide(path, wide)) return Fail(kExitUsage, "not a usable path: " + parsed.positional[0]);

  ComPtr<ITypeLib> library;
  HRESULT hr = LoadTypeLib(wide.c_str(), library.Out());
  if (FAILED(hr) || !library)
    return Fail(kExitUsage, "cannot load a type library from " + parsed.positional[0] + ": " +
                                FormatHResult(hr));
  Bstr name, doc, helpFile;
  DWORD helpContext = 0;
  // The HRESULT is not checked; the documentation strings are printed as the Bstrs hold them.
  library->GetDocumentation(-1, name.Out(), doc.Out(), &helpContext, helpFile.Out());
  TLIBATTR* attr = nullptr;
  hr = library->GetLibAttr(&attr);
  if (FAILED(hr) || !attr)
    return Fail(kExitFailed, "cannot read the library's attributes: " + FormatHResult(hr));
  // Copied out because attr is released before PrintImports needs the library's own GUID.
  const GUID libraryId = attr->guid;
  std::printf("// %s\n[uuid(%s), version(%u.%u), lcid(0x%04X), %s, flags %s,\n"
              " helpstring(%s), helpfile(%s), helpcontext(%u)]\nlibrary %s {\n",
              parsed.positional[0].c_str(), GuidText(attr->guid).c_str(), attr->wMajorVerNum,
              attr->wMinorVerNum, static_cast<unsigned>(attr->lcid), SysKindName(attr->syskind),
              LibFlagsText(attr->wLibFlags).c_str(), Quote(doc.Utf8()).c_str(),
              helpFile.Get() ? Quote(helpFile.Utf8()).c_str() : "none", static_cast<unsigned>(helpContext),
              name.Utf8().c_str());
  library->ReleaseTLibAttr(attr);
  // Imports are printed before the types, as importlib lines sit at the top of an IDL library
  // block.
  PrintImports(library.Get(), libraryId);
  const UINT count = library->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) PrintType(library.Get(), i);
  std::printf("};\n");
  return FinishOutput();
}

}  // namespace

// Command record: name, one-line summary, full help text, and handler.
extern const Command kTypelibCommand = {
    "typelib",
    "print a type library (.tlb file or a module's TYPELIB resource) as IDL-like text",
    "usage: velmor typelib FILE\n"
    "\n"
    "Loads the type library in FILE (a .tlb file, or a module whose resource TYPELIB 1 holds\n"
    "one) as LoadTypeLib does and prints the library's attributes, the libraries it imports,\n"
    "and each type: its attributes and flags, implemented interfaces with their flags, and\n"
    "functions with member ids, invoke kinds and parameters.\n"
    "\n"
    "exit status: 0 printed, 1 the library could be loaded but not read, 2 bad usage or a\n"
    "file that holds no type library.\n"
    "\n"
    "example:\n"
    "  velmor typelib build/host/Torvane_VELMOR.so\n",
    Run,
};

}  // namespace velmor::tools
