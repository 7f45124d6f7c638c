// Nested type descriptions read back from the test library: every pointer and array level
// of a parameter or an alias, each level pointing at the one just below it; and the custom
// data of a type and a function.
#include "tests/oleaut/typelib_support.h"

#include <vector>

namespace velmor::test {
namespace {

const GUID kLevelsId = {0x5B0E2C13, 0x7D3A, 0x4C6E, {0x9A, 0x21, 0x3F, 0x4D, 0x5E, 0x6A, 0x7B, 0x80}};

// The chain of types from the outermost level down.
std::vector<VARTYPE> Levels(const TYPEDESC& type) {
  std::vector<VARTYPE> levels;
  const TYPEDESC* at = &type;
  while (at && levels.size() < 8) {
    levels.push_back(at->vt);
    at = (at->vt == VT_PTR || at->vt == VT_SAFEARRAY) ? at->lptdesc : nullptr;
  }
  return levels;
}

class NestedTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    host::test_hooks::ResetRegistry();  // stdole2 registered, for the inherited members
    ASSERT_EQ(Load(VELMOR_TEST_TLB_FILE, library.Out()), S_OK);
  }
  // The type of parameter `param` of function `index` of the type with `guid`.
  std::vector<VARTYPE> ParamLevels(const GUID& guid, UINT index, SHORT param) {
    Ref<ITypeInfo> info;
    EXPECT_EQ(library->GetTypeInfoOfGuid(guid, info.Out()), S_OK);
    if (!info) return {};
    FUNCDESC* func = nullptr;
    EXPECT_EQ(info->GetFuncDesc(index, &func), S_OK);
    if (!func) return {};
    std::vector<VARTYPE> levels;
    if (param < func->cParams) levels = Levels(func->lprgelemdescParam[param].tdesc);
    info->ReleaseFuncDesc(func);
    return levels;
  }
  Ref<ITypeLib> library;
};

TEST_F(NestedTypes, ParametersKeepEveryLevel) {
  struct Case {
    const char* what;
    const GUID* type;
    UINT func;
    SHORT param;
    std::vector<VARTYPE> levels;
  };
  const Case cases[] = {
      {"void **object", &kLevelsId, 0, 1, {VT_PTR, VT_PTR, VT_VOID}},
      {"IUnknown **unknown (an interface pointer is VT_UNKNOWN)", &kLevelsId, 0, 2, {VT_PTR, VT_UNKNOWN}},
      {"SAFEARRAY(BSTR) *names", &kLevelsId, 0, 3, {VT_PTR, VT_SAFEARRAY, VT_BSTR}},
      // Inherited from another library, through the dual interface's dispatch view.
      {"QueryInterface's void **ppvObj", &kCalculatorId, 0, 1, {VT_PTR, VT_PTR, VT_VOID}},
      {"Swap's [in, out] LONG *a", &kCalculatorId, 10, 0, {VT_PTR, VT_I4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParamLevels(*c.type, c.func, c.param), c.levels);
  }
}

TEST_F(NestedTypes, AnAliasKeepsEveryLevel) {
  std::vector<VARTYPE> levels;
  for (UINT i = 0; i < library->GetTypeInfoCount(); ++i) {
    BSTR name = nullptr;
    ASSERT_EQ(library->GetDocumentation(INT(i), &name, nullptr, nullptr, nullptr), S_OK);
    if (Take(name) != "NamesRef") continue;
    Ref<ITypeInfo> alias;
    ASSERT_EQ(library->GetTypeInfo(i, alias.Out()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(alias->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_ALIAS);
    levels = Levels(attr->tdescAlias);
    alias->ReleaseTypeAttr(attr);
  }
  EXPECT_EQ(levels, (std::vector<VARTYPE>{VT_PTR, VT_SAFEARRAY, VT_BSTR}));
}

TEST_F(NestedTypes, CustomDataOfATypeAndAFunction) {
  const GUID item = {0x5B0E2C15, 0x7D3A, 0x4C6E, {0x9A, 0x21, 0x3F, 0x4D, 0x5E, 0x6A, 0x7B, 0x80}};
  Ref<ITypeInfo> info;
  ASSERT_EQ(library->GetTypeInfoOfGuid(kLevelsId, info.Out()), S_OK);
  ITypeInfo2* second = nullptr;
  ASSERT_EQ(info->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&second)), S_OK);
  VARIANT value;
  ASSERT_EQ(second->GetCustData(item, &value), S_OK);
  ASSERT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(Narrow(value.bstrVal), "levels");
  VariantClear(&value);
  ASSERT_EQ(second->GetFuncCustData(0, item, &value), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 42);
  CUSTDATA all{};
  ASSERT_EQ(second->GetAllFuncCustData(0, &all), S_OK);
  ASSERT_EQ(all.cCustData, 1u);
  EXPECT_EQ(all.prgCustData[0].guid, item);
  EXPECT_EQ(all.prgCustData[0].varValue.lVal, 42);
  CoTaskMemFree(all.prgCustData);
  ASSERT_EQ(second->GetAllParamCustData(0, 0, &all), S_OK);
  EXPECT_EQ(all.cCustData, 0u);
  second->Release();
}

}  // namespace
}  // namespace velmor::test
