// The server's type library read back through ITypeLib/ITypeInfo: every declared attribute,
// from the .tlb file and from the host module's TYPELIB resource.
#include "tests/oleaut/typelib_support.h"
#include "tests/support/bitness.h"

#include <vector>

namespace velmor::test {
namespace {

class LibraryContent : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    host::test_hooks::ResetRegistry();  // stdole2 registered, for the imported IDispatch
    // SetUp aborts the test when loading fails, so every test body may use `library` without a
    // null check.
    ASSERT_EQ(Load(GetParam(), library.Out()), S_OK);
  }
  Ref<ITypeLib> library;
};

TEST_P(LibraryContent, LibraryAttributesAndDocumentation) {
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, kLibraryId);
  EXPECT_EQ(attr->lcid, 0u);
  EXPECT_EQ(attr->syskind, kOwnSysKind);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  EXPECT_EQ(attr->wLibFlags, 0);
  library->ReleaseTLibAttr(attr);

  BSTR name = nullptr, doc = nullptr, helpFile = nullptr;
  // Preset to 99 so that the expected 0 proves GetDocumentation wrote the context rather than
  // leaving it alone.
  DWORD context = 99;
  // Index -1 asks for the library's own documentation rather than that of one of its types.
  ASSERT_EQ(library->GetDocumentation(-1, &name, &doc, &context, &helpFile), S_OK);
  EXPECT_EQ(Take(name), "TORVANE_VELMORLib");
  EXPECT_EQ(Take(doc), "Torvane_VELMOR 1.0 Type Library");
  EXPECT_EQ(helpFile, nullptr);
  EXPECT_EQ(context, 0u);

  // Two types: the coclass at index 0 and the dispatch interface at index 1; index 2 is just past
  // the end and must report TYPE_E_ELEMENTNOTFOUND rather than succeed.
  ASSERT_EQ(library->GetTypeInfoCount(), 2u);
  TYPEKIND kind;
  ASSERT_EQ(library->GetTypeInfoType(0, &kind), S_OK);
  EXPECT_EQ(kind, TKIND_COCLASS);
  ASSERT_EQ(library->GetTypeInfoType(1, &kind), S_OK);
  EXPECT_EQ(kind, TKIND_DISPATCH);
  EXPECT_EQ(library->GetTypeInfoType(2, &kind), TYPE_E_ELEMENTNOTFOUND);
}

TEST_P(LibraryContent, CoclassDeclaresItsDefaultInterface) {
  Ref<ITypeInfo> coclass;
  ASSERT_EQ(library->GetTypeInfoOfGuid(kClassId, coclass.Out()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  // Exactly one flag is expected, so any extra bit the reader adds fails the comparison.
  EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FCANCREATE);
  EXPECT_EQ(attr->cImplTypes, 1);
  EXPECT_EQ(attr->wMajorVerNum, 0);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  coclass->ReleaseTypeAttr(attr);

  BSTR name = nullptr, doc = nullptr;
  DWORD context = 99;
  // MEMBERID_NIL asks for the type itself; the help-file argument may be null when it is not
  // wanted.
  ASSERT_EQ(coclass->GetDocumentation(MEMBERID_NIL, &name, &doc, &context, nullptr), S_OK);
  EXPECT_EQ(Take(name), "NIVO_VELMOR");
  EXPECT_EQ(Take(doc), "NIVO_VELMOR Class");
  EXPECT_EQ(context, 0u);

  INT flags = 0;
  // Implemented interface 0 is the only one (cImplTypes is 1) and must be marked as the coclass's
  // default.
  ASSERT_EQ(coclass->GetImplTypeFlags(0, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
  HREFTYPE ref;
  // The implemented interface is reached in two steps: index to hreftype, then hreftype to type
  // info.
  ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &ref), S_OK);
  Ref<ITypeInfo> implemented;
  ASSERT_EQ(coclass->GetRefTypeInfo(ref, implemented.Out()), S_OK);
  // `attr` is reused for the implemented interface's block, which is released separately through
  // that interface.
  ASSERT_EQ(implemented->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, kInterfaceId);
  implemented->ReleaseTypeAttr(attr);
  // With a single implemented interface, index 1 is out of range.
  EXPECT_EQ(coclass->GetRefTypeOfImplType(1, &ref), TYPE_E_ELEMENTNOTFOUND);

  Ref<ITypeLib> containing;
  // Preset to 9 so the expected 0 shows the coclass's index was written.
  UINT index = 9;
  ASSERT_EQ(coclass->GetContainingTypeLib(containing.Out(), &index), S_OK);
  // Pointer identity: the containing library is the same object, not a second load.
  EXPECT_EQ(containing.get(), library.get());
  EXPECT_EQ(index, 0u);
}

struct InheritedFunction {
  const char* name;
  MEMBERID id;
  SHORT params;
  VARTYPE result;  // as the dispatch view shows it
};

TEST_P(LibraryContent, DualInterfaceShowsTheSevenInheritedFunctions) {
  Ref<ITypeInfo> dispatch;
  ASSERT_EQ(library->GetTypeInfoOfGuid(kInterfaceId, dispatch.Out()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(dispatch->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
  EXPECT_EQ(attr->cFuncs, 7);
  EXPECT_EQ(attr->cVars, 0);
  EXPECT_EQ(attr->cImplTypes, 1);
  EXPECT_EQ(attr->cbSizeVft, 7 * kSlotSize);
  EXPECT_EQ(attr->wMajorVerNum, 0);
  dispatch->ReleaseTypeAttr(attr);

  BSTR name = nullptr, doc = nullptr;
  ASSERT_EQ(dispatch->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(Take(name), "INIVO_VELMOR");
  EXPECT_EQ(Take(doc), "INIVO_VELMOR Interface");

  // Rows follow GetFuncDesc order, so row i is checked at index i and its vtable offset is i
  // slots.
  const InheritedFunction expected[] = {
      {"QueryInterface", 0x60000000, 2, VT_VOID},
      {"AddRef", 0x60000001, 0, VT_UI4},
      {"Release", 0x60000002, 0, VT_UI4},
      {"GetTypeInfoCount", 0x60010000, 1, VT_VOID},
      {"GetTypeInfo", 0x60010001, 3, VT_VOID},
      {"GetIDsOfNames", 0x60010002, 5, VT_VOID},
      {"Invoke", 0x60010003, 8, VT_VOID},
  };
  // The bound 7 equals the table's length and the cFuncs checked above.
  for (UINT i = 0; i < 7; ++i) {
    SCOPED_TRACE(expected[i].name);
    FUNCDESC* func = nullptr;
    ASSERT_EQ(dispatch->GetFuncDesc(i, &func), S_OK);
    EXPECT_EQ(func->memid, expected[i].id);
    EXPECT_EQ(func->funckind, FUNC_DISPATCH);
    EXPECT_EQ(func->invkind, INVOKE_FUNC);
    // Every inherited function is marked restricted, which the loop requires of all seven rows.
    EXPECT_EQ(func->wFuncFlags, FUNCFLAG_FRESTRICTED);
    EXPECT_EQ(func->cParams, expected[i].params);
    // For example Invoke, row 6, sits at offset 6 * kSlotSize.
    EXPECT_EQ(func->oVft, SHORT(kSlotSize * i));
    EXPECT_EQ(func->elemdescFunc.tdesc.vt, expected[i].result);
    BSTR memberName = nullptr;
    // Passing a member id instead of MEMBERID_NIL returns that member's name.
    ASSERT_EQ(dispatch->GetDocumentation(func->memid, &memberName, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(memberName), expected[i].name);
    dispatch->ReleaseFuncDesc(func);
  }
  FUNCDESC* func = nullptr;
  // Index 7 is just past the seventh function.
  EXPECT_EQ(dispatch->GetFuncDesc(7, &func), TYPE_E_ELEMENTNOTFOUND);

  // QueryInterface's parameters: names and directions as declared in stdole2.
  BSTR names[4] = {};
  UINT count = 0;
  // Room for four names, but only three come back: the function's name followed by its two
  // parameters.
  ASSERT_EQ(dispatch->GetNames(0x60000000, names, 4, &count), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(Take(names[0]), "QueryInterface");
  EXPECT_EQ(Take(names[1]), "riid");
  EXPECT_EQ(Take(names[2]), "ppvObj");
  // The descriptor from the loop was released, so function 0 is fetched again to read its
  // parameters.
  ASSERT_EQ(dispatch->GetFuncDesc(0, &func), S_OK);
  EXPECT_EQ(func->lprgelemdescParam[0].paramdesc.wParamFlags, PARAMFLAG_FIN);
  EXPECT_EQ(func->lprgelemdescParam[1].paramdesc.wParamFlags, PARAMFLAG_FOUT);
  // Asserted rather than expected, because the next lines follow lptdesc and its hreftype.
  ASSERT_EQ(func->lprgelemdescParam[0].tdesc.vt, VT_PTR);
  ASSERT_EQ(func->lprgelemdescParam[0].tdesc.lptdesc->vt, VT_USERDEFINED);
  // The record GUID lives in stdole2; its reference still resolves through this view.
  Ref<ITypeInfo> guidRecord;
  ASSERT_EQ(dispatch->GetRefTypeInfo(func->lprgelemdescParam[0].tdesc.lptdesc->hreftype, guidRecord.Out()), S_OK);
  // `name` was consumed by Take earlier and is reused here for the record's name.
  ASSERT_EQ(guidRecord->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Take(name), "GUID");
  dispatch->ReleaseFuncDesc(func);
}

TEST_P(LibraryContent, DualInterfaceViewsAndBase) {
  Ref<ITypeInfo> dispatch;
  // Index 1 is the dispatch interface, as the type-kind checks in the first test establish.
  ASSERT_EQ(library->GetTypeInfo(1, dispatch.Out()), S_OK);

  HREFTYPE ref;
  // On the dispatch view, implemented type 0 is the base interface, which comes from the imported
  // library.
  ASSERT_EQ(dispatch->GetRefTypeOfImplType(0, &ref), S_OK);
  Ref<ITypeInfo> base;
  ASSERT_EQ(dispatch->GetRefTypeInfo(ref, base.Out()), S_OK);
  BSTR name = nullptr;
  ASSERT_EQ(base->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Take(name), "IDispatch");
  Ref<ITypeLib> baseLibrary;
  // The index argument may be null when only the library is wanted.
  ASSERT_EQ(base->GetContainingTypeLib(baseLibrary.Out(), nullptr), S_OK);
  TLIBATTR* libAttr = nullptr;
  ASSERT_EQ(baseLibrary->GetLibAttr(&libAttr), S_OK);
  EXPECT_EQ(libAttr->guid, kStdoleId);
  EXPECT_EQ(libAttr->wMajorVerNum, 2);
  baseLibrary->ReleaseTLibAttr(libAttr);

  // Index -1 asks a dual interface for its other view: from the dispatch view this yields the
  // vtable interface with the same GUID.
  ASSERT_EQ(dispatch->GetRefTypeOfImplType(UINT(-1), &ref), S_OK);
  Ref<ITypeInfo> vtable;
  ASSERT_EQ(dispatch->GetRefTypeInfo(ref, vtable.Out()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(vtable->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
  EXPECT_EQ(attr->guid, kInterfaceId);
  // The vtable view lists no functions of its own, yet its vtable size still counts the seven
  // inherited slots.
  EXPECT_EQ(attr->cFuncs, 0);
  EXPECT_EQ(attr->cbSizeVft, 7 * kSlotSize);
  EXPECT_EQ(attr->cImplTypes, 1);
  vtable->ReleaseTypeAttr(attr);
  // And back again.
  ASSERT_EQ(vtable->GetRefTypeOfImplType(UINT(-1), &ref), S_OK);
  Ref<ITypeInfo> again;
  ASSERT_EQ(vtable->GetRefTypeInfo(ref, again.Out()), S_OK);
  // The round trip through index -1 must return the very same dispatch type info, not a copy.
  EXPECT_EQ(again.get(), dispatch.get());
}

TEST_P(LibraryContent, TheInterfaceCarriesNoCustomData) {
  const GUID versionItem = {0xDE77BA64, 0x517C, 0x11D1, {0xA2, 0xDA, 0x00, 0x00, 0xF8, 0x77, 0x3C, 0xE9}};
  Ref<ITypeInfo> dispatch;
  ASSERT_EQ(library->GetTypeInfo(1, dispatch.Out()), S_OK);
  ITypeInfo2* second = nullptr;
  ASSERT_EQ(dispatch->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&second)), S_OK);
  CUSTDATA all{};
  ASSERT_EQ(second->GetAllCustData(&all), S_OK);
  EXPECT_EQ(all.cCustData, 0u);
  VARIANT value;
  // Asking for an absent item still succeeds; the answer is an empty VARIANT.
  ASSERT_EQ(second->GetCustData(versionItem, &value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  second->Release();
}

// The rows the other cases leave out, for both type descriptions alike: the library's locale
// on each type, no help file, help and help-string contexts 0, and no custom data on the
// coclass; the interface's base is a plain implemented interface (no flags).
TEST_P(LibraryContent, HelpContextsLocalesAndFlagsOfEachType) {
  // One row per type; baseFlags is the flag set of implemented type 0, default for the coclass and
  // none for the interface's base.
  struct Expected {
    const GUID* guid;
    const char* doc;
    TYPEKIND kind;
    WORD sizeVft;
    INT baseFlags;
  } types[] = {{&kClassId, "NIVO_VELMOR Class", TKIND_COCLASS, 0, IMPLTYPEFLAG_FDEFAULT},
               {&kInterfaceId, "INIVO_VELMOR Interface", TKIND_DISPATCH, 7 * kSlotSize, 0}};
  for (const Expected& type : types) {
    SCOPED_TRACE(type.doc);
    Ref<ITypeInfo> info;
    ASSERT_EQ(library->GetTypeInfoOfGuid(*type.guid, info.Out()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, type.kind);
    EXPECT_EQ(attr->lcid, 0u);
    // A coclass has no vtable, so its expected size is 0.
    EXPECT_EQ(attr->cbSizeVft, type.sizeVft);
    EXPECT_EQ(attr->memidConstructor, MEMBERID_NIL);
    EXPECT_EQ(attr->memidDestructor, MEMBERID_NIL);
    EXPECT_EQ(attr->cVars, 0);
    info->ReleaseTypeAttr(attr);

    // A non-null marker that is never dereferenced; the expected nullptr proves the call cleared
    // it.
    BSTR helpFile = reinterpret_cast<BSTR>(1);
    DWORD context = 99;
    // Name and doc string may be null when only the context and help file are wanted.
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, nullptr, nullptr, &context, &helpFile), S_OK);
    EXPECT_EQ(helpFile, nullptr);
    EXPECT_EQ(context, 0u);

    ITypeInfo2* second = nullptr;
    ASSERT_EQ(info->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&second)), S_OK);
    BSTR helpString = nullptr, helpDll = reinterpret_cast<BSTR>(1);
    DWORD stringContext = 99;
    // With locale 0 the help string equals the type's doc string from the row.
    ASSERT_EQ(second->GetDocumentation2(MEMBERID_NIL, 0, &helpString, &stringContext, &helpDll), S_OK);
    EXPECT_EQ(Take(helpString), type.doc);
    EXPECT_EQ(stringContext, 0u);
    EXPECT_EQ(helpDll, nullptr);
    CUSTDATA all{};
    ASSERT_EQ(second->GetAllCustData(&all), S_OK);
    EXPECT_EQ(all.cCustData, 0u);
    second->Release();

    // Preset to -1 so that the interface's expected 0 proves a write.
    INT flags = -1;
    ASSERT_EQ(info->GetImplTypeFlags(0, &flags), S_OK);
    EXPECT_EQ(flags, type.baseFlags);
  }

  Ref<ITypeInfo> dispatch;
  ASSERT_EQ(library->GetTypeInfoOfGuid(kInterfaceId, dispatch.Out()), S_OK);
  FUNCDESC* func = nullptr;
  // Index 6 is Invoke in the inherited table.
  ASSERT_EQ(dispatch->GetFuncDesc(6, &func), S_OK);
  EXPECT_EQ(func->callconv, CC_STDCALL);
  EXPECT_EQ(func->cParamsOpt, 0);
  dispatch->ReleaseFuncDesc(func);
  // The inherited members answer name mapping through the interface too.
  OLECHAR upper[] = {'I', 'N', 'V', 'O', 'K', 'E', 0};
  LPOLESTR names[] = {upper};
  MEMBERID id = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(names, 1, &id), S_OK);
  EXPECT_EQ(id, 0x60010003);
}

// Every test above runs twice, once on the .tlb file and once on the host module's embedded
// resource.
INSTANTIATE_TEST_SUITE_P(FromFileAndModule, LibraryContent, ::testing::Values(VELMOR_TLB_FILE, VELMOR_HOST_MODULE));

}  // namespace
}  // namespace velmor::test
