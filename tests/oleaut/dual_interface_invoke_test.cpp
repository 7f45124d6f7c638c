// Name mapping and Invoke through the test library's dual interface, on a small object that
// implements its table.
#include "tests/oleaut/typelib_support.h"
#include "tests/support/bitness.h"
#include "tests/support/variants.h"

#include <cstring>

namespace velmor::test {
namespace {

// The dispatch view counts the seven IUnknown and IDispatch functions first, so Subtract sits at
// function index 7 and vtable slot 7.
struct ICalculator : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE Subtract(LONG a, LONG b, LONG* difference) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE Swap(LONG* a, LONG* b) = 0;
  virtual HRESULT STDMETHODCALLTYPE Fail(LONG code) = 0;
  virtual HRESULT STDMETHODCALLTYPE Describe(VARIANT value, BSTR* kind, VARIANT_BOOL* isText) = 0;
  virtual HRESULT STDMETHODCALLTYPE Scale(double factor, LONG times, double* result) = 0;
};

// Lives on the stack of a test; its reference count is only observed.
class Calculator final : public ICalculator {
 public:
  // The object owns name, which put_Name replaces and get_Name copies.
  ~Calculator() { SysFreeString(name); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The count is real so that invoking the inherited AddRef can be checked through refs.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override { return *count = 1, S_OK; }
  // The tests reach these methods through ITypeInfo::Invoke, never through the object's own
  // IDispatch, so these stubs are enough.
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  // The comma expression stores the difference and then yields S_OK.
  HRESULT STDMETHODCALLTYPE Subtract(LONG a, LONG b, LONG* difference) override { return *difference = a - b, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* out) override {
    *out = SysAllocString(name);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Name(BSTR value) override {
    // The old string is freed before the new value is stored, so repeated puts do not leak.
    SysFreeString(name);
    name = SysAllocString(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Swap(LONG* a, LONG* b) override {
    std::swap(*a, *b);
    return S_OK;
  }
  // The argument itself becomes the returned HRESULT, so a failing code travels out as a failed
  // call.
  HRESULT STDMETHODCALLTYPE Fail(LONG code) override { return code; }
  HRESULT STDMETHODCALLTYPE Describe(VARIANT value, BSTR* kind, VARIANT_BOOL* isText) override {
    *kind = SysAllocString(value.vt == VT_BSTR ? OLESTR("text") : OLESTR("other"));
    *isText = value.vt == VT_BSTR ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  // In the tests, omitting times gives 2.5 * 2 = 5.0, so the type description supplies 2 as its
  // default.
  HRESULT STDMETHODCALLTYPE Scale(double factor, LONG times, double* result) override {
    *result = factor * times;
    return S_OK;
  }
  // The count starts at 1 for the test's own reference.
  ULONG refs = 1;
  BSTR name = nullptr;
};

class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::test_hooks::ResetRegistry();
    // Each test reloads the test library into a freshly reset registry and takes the calculator's
    // dispatch type info.
    ASSERT_EQ(Load(VELMOR_TEST_TLB_FILE, library.Out()), S_OK);
    ASSERT_EQ(library->GetTypeInfoOfGuid(kCalculatorId, dispatch.Out()), S_OK);
    VariantInit(&result);
    // The exception info is zeroed so that scode checks see only what Invoke wrote.
    std::memset(&exception, 0, sizeof exception);
  }
  // Only the last result is cleared here.
  void TearDown() override { VariantClear(&result); }

  // Arguments in call order; DISPPARAMS holds them reversed.
  HRESULT Call(MEMBERID member, WORD flags, std::vector<VARIANT> args, DISPID* named = nullptr, UINT namedCount = 0) {
    // DISPPARAMS wants the last argument first.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), named, UINT(reversed.size()), namedCount};
    // 99 is a marker, so a test can tell whether Invoke reported an argument index.
    argError = 99;
    HRESULT hr = dispatch->Invoke(static_cast<ICalculator*>(&object), member, flags, &params, &result, &exception,
                                  &argError);
    // Clearing frees owned values such as BSTRs. For by-reference variants VariantClear leaves the
    // pointed-to data alone, so the caller's variables stay valid.
    for (VARIANT& v : reversed) VariantClear(&v);
    return hr;
  }

  Ref<ITypeLib> library;
  Ref<ITypeInfo> dispatch;
  Calculator object;
  VARIANT result;
  EXCEPINFO exception;
  UINT argError = 99;
};

TEST_F(InvokeTest, NamesMapCaseInsensitivelyToMembersAndParameters) {
  struct Case {
    std::vector<const char*> names;
    HRESULT expected;
    std::vector<MEMBERID> ids;
  };
  // Parameter ids are zero-based positions, so "b" maps to 1 and "A" to 0. Names that do not
  // resolve are set to DISPID_UNKNOWN while the rest are still filled in.
  const Case cases[] = {
      {{"subtract"}, S_OK, {1}},
      {{"SUBTRACT", "b", "A"}, S_OK, {1, 1, 0}},
      {{"Name"}, S_OK, {2}},
      {{"AddRef"}, S_OK, {0x60000001}},
      {{"Subtract", "difference"}, DISP_E_UNKNOWNNAME, {1, DISPID_UNKNOWN}},  // the retval is the result
      {{"Subtract", "c", "a"}, DISP_E_UNKNOWNNAME, {1, DISPID_UNKNOWN, 0}},
      {{"Missing", "a"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
      // A null name is refused before any id is written.
      {{"Subtract", nullptr}, E_POINTER, {12345, 12345}},
      {{nullptr, "a"}, E_POINTER, {12345, 12345}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0] ? c.names[0] : "(null)");
    std::vector<std::u16string> storage;
    std::vector<LPOLESTR> names;
    // Reserving first keeps emplace_back from reallocating. Moving short strings would move their
    // buffers and leave earlier data() pointers dangling.
    storage.reserve(c.names.size());
    for (const char* n : c.names) names.push_back(n ? storage.emplace_back(Wide(n)).data() : nullptr);
    // 12345 shows which ids the call left unwritten, as in the null-name cases.
    std::vector<MEMBERID> ids(names.size(), 12345);
    EXPECT_EQ(dispatch->GetIDsOfNames(names.data(), UINT(names.size()), ids.data()), c.expected);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(InvokeTest, MethodTakesArgumentsInDeclaredOrderAndReturnsItsRetval) {
  // Arguments go in call order, so 10 - 3 = 7, and the retval parameter becomes result.
  ASSERT_EQ(Call(1, DISPATCH_METHOD, {I4(10), I4(3)}), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 7);
  // Text that reads as a number converts.
  ASSERT_EQ(Call(1, DISPATCH_METHOD, {Text(u"12"), I4(2)}), S_OK);
  EXPECT_EQ(result.lVal, 10);
}

TEST_F(InvokeTest, CallErrors) {
  // Member 77 does not exist, and Subtract cannot be invoked as a property put.
  EXPECT_EQ(Call(77, DISPATCH_METHOD, {}), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Call(1, DISPATCH_PROPERTYPUT, {I4(1), I4(2)}), DISP_E_MEMBERNOTFOUND);
  // Subtract takes exactly two arguments besides its retval, so one or three are both refused.
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {I4(1)}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {I4(1), I4(2), I4(3)}), DISP_E_BADPARAMCOUNT);
  // The first argument (rgvarg index 1) cannot become a number.
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {Text(u"abc"), I4(2)}), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argError, 1u);
  // The second argument sits at rgvarg index 0.
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {I4(2), Text(u"x")}), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argError, 0u);
}

TEST_F(InvokeTest, FailingMethodBecomesAnException) {
  // A failing HRESULT from the method turns into DISP_E_EXCEPTION, with the code kept in scode; a
  // zero code is S_OK and passes through as success.
  EXPECT_EQ(Call(4, DISPATCH_METHOD, {I4(LONG(0x80040201))}), DISP_E_EXCEPTION);
  EXPECT_EQ(exception.scode, LONG(0x80040201));
  EXPECT_EQ(Call(4, DISPATCH_METHOD, {I4(0)}), S_OK);
}

TEST_F(InvokeTest, PropertyPutThenGet) {
  DISPID put = DISPID_PROPERTYPUT;
  // A property put must name its value argument DISPID_PROPERTYPUT.
  ASSERT_EQ(Call(2, DISPATCH_PROPERTYPUT, {Text(u"abacus")}, &put, 1), S_OK);
  ASSERT_EQ(Call(2, DISPATCH_PROPERTYGET, {}), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(Narrow(result.bstrVal), "abacus");
}

TEST_F(InvokeTest, ByReferenceArgumentsAreUpdatedInPlace) {
  LONG a = 1, b = 2;
  VARIANT ra, rb;
  VariantInit(&ra);
  VariantInit(&rb);
  // Both arguments are by-reference LONGs, so Swap writes straight into a and b.
  ra.vt = rb.vt = VT_BYREF | VT_I4;
  ra.plVal = &a;
  rb.plVal = &b;
  ASSERT_EQ(Call(3, DISPATCH_METHOD, {ra, rb}), S_OK);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  // A plain value cannot stand for an [in, out] reference.
  EXPECT_EQ(Call(3, DISPATCH_METHOD, {I4(1), rb}), DISP_E_TYPEMISMATCH);
  // Index 1 is the first argument in call order because rgvarg is reversed.
  EXPECT_EQ(argError, 1u);
}

TEST_F(InvokeTest, VariantByValueWithOutParameterAndRetval) {
  BSTR kind = nullptr;
  VARIANT out;
  VariantInit(&out);
  // kind is the by-reference out argument, and isText, the retval, comes back as the VT_BOOL
  // result.
  out.vt = VT_BYREF | VT_BSTR;
  out.pbstrVal = &kind;
  ASSERT_EQ(Call(5, DISPATCH_METHOD, {Text(u"hello"), out}), S_OK);
  EXPECT_EQ(result.vt, VT_BOOL);
  EXPECT_EQ(result.boolVal, VARIANT_TRUE);
  EXPECT_EQ(Take(kind), "text");
}

TEST_F(InvokeTest, OmittedDefaultedParameterTakesItsDefault) {
  VARIANT factor;
  VariantInit(&factor);
  factor.vt = VT_R8;
  factor.dblVal = 2.5;
  // Only factor is passed, so times takes its declared default.
  ASSERT_EQ(Call(6, DISPATCH_METHOD, {factor}), S_OK);
  EXPECT_EQ(result.vt, VT_R8);
  EXPECT_DOUBLE_EQ(result.dblVal, 5.0);
  ASSERT_EQ(Call(6, DISPATCH_METHOD, {factor, I4(3)}), S_OK);
  EXPECT_DOUBLE_EQ(result.dblVal, 7.5);
}

TEST_F(InvokeTest, InheritedFunctionsUseTheirOwnSlots) {
  // The inherited AddRef runs through its own vtable slot on object and raises refs from 1 to 2;
  // its ULONG return arrives as VT_UI4.
  ASSERT_EQ(Call(0x60000001, DISPATCH_METHOD, {}), S_OK);  // AddRef
  EXPECT_EQ(result.vt, VT_UI4);
  EXPECT_EQ(result.ulVal, 2u);
  EXPECT_EQ(object.refs, 2u);
}

TEST_F(InvokeTest, DispatchAndInterfaceViewsOfTheSameMethod) {
  FUNCDESC* func = nullptr;
  UINT index = 0;
  ITypeInfo2* second = nullptr;
  ASSERT_EQ(dispatch->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&second)), S_OK);
  // In the dispatch view, Subtract follows the seven inherited functions.
  ASSERT_EQ(second->GetFuncIndexOfMemId(1, INVOKE_FUNC, &index), S_OK);
  second->Release();
  EXPECT_EQ(index, 7u);
  ASSERT_EQ(dispatch->GetFuncDesc(index, &func), S_OK);
  EXPECT_EQ(func->funckind, FUNC_DISPATCH);
  EXPECT_EQ(func->cParams, 2);
  EXPECT_EQ(func->elemdescFunc.tdesc.vt, VT_I4);
  EXPECT_EQ(func->oVft, 7 * kSlotSize);  // a 32-bit library, counted in this process's slots
  dispatch->ReleaseFuncDesc(func);

  HREFTYPE ref;
  Ref<ITypeInfo> vtable;
  // For a dual interface, implemented type -1 is the vtable interface behind the dispatch view.
  ASSERT_EQ(dispatch->GetRefTypeOfImplType(UINT(-1), &ref), S_OK);
  ASSERT_EQ(dispatch->GetRefTypeInfo(ref, vtable.Out()), S_OK);
  // The vtable view lists only the interface's own functions. Here Subtract keeps its HRESULT
  // return and counts the retval as a third parameter.
  ASSERT_EQ(vtable->GetFuncDesc(0, &func), S_OK);
  EXPECT_EQ(func->memid, 1);
  EXPECT_EQ(func->funckind, FUNC_PUREVIRTUAL);
  EXPECT_EQ(func->cParams, 3);
  EXPECT_EQ(func->elemdescFunc.tdesc.vt, VT_HRESULT);
  EXPECT_EQ(func->lprgelemdescParam[2].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
  vtable->ReleaseFuncDesc(func);

  BSTR doc = nullptr;
  ASSERT_EQ(vtable->GetDocumentation(1, nullptr, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(Take(doc), "a minus b");
}

}  // namespace
}  // namespace velmor::test
