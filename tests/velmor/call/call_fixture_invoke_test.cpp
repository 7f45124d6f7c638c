// Invoke through the test module's type information, called in-process as a client calls
// IDispatch::Invoke: argument conversion to each declared type, by-reference and [out]
// arguments, defaults and missing optional values, properties, named arguments, and the
// failures a client must be able to tell apart.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/testing.h"
#include "platform/platform.h"
#include "tests/support/loaded_module.h"
#include "tests/support/text.h"
#include "tests/support/variants.h"
#include "tests/velmor/call/fixture/call_fixture.h"

namespace velmor::test {
namespace {

// A by-reference VARIANT of `target`, owned by the caller.
VARIANT Ref(VARTYPE vt, void* target) {
  // Call clears its arguments, and clearing a by-reference VARIANT leaves the target alone. So the
  // test's own variables keep whatever Invoke wrote back.
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BYREF | vt;
  x.byref = target;
  return x;
}

// "VT_I4:5": the type and the value as text, for comparing results.
std::string Show(const VARIANT& v) {
  // The value is converted into a separate VARIANT, so `v` is never changed. The type prints as
  // its VARTYPE number, e.g. "3:5" is VT_I4 5, "8:x" is a BSTR, and "11:-1" is VARIANT_TRUE. "?"
  // means the value would not convert.
  VARIANT text;
  VariantInit(&text);
  std::string value = SUCCEEDED(VariantChangeType(&text, &v, 0, VT_BSTR)) ? Narrow(text.bstrVal) : "?";
  VariantClear(&text);
  return std::to_string(v.vt) + ":" + value;
}

// SetUp loads the test module and gets its class factory through DllGetClassObject. It creates one
// instance as ICallFixture and drops the factory at once, so the instance holds the only reference
// the test owns.
class CallFixtureInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.ok());
    auto getClassObject = module.Export<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*)>("DllGetClassObject");
    ASSERT_NE(getClassObject, nullptr);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(CLSID_CallFixture, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICallFixture, reinterpret_cast<void**>(&object)), S_OK);
    factory->Release();
    VariantInit(&result);
  }
  void TearDown() override {
    VariantClear(&result);
    // The object stays null when SetUp stopped before creating it.
    if (object) object->Release();
  }

  // Arguments in call order (DISPPARAMS holds them reversed) after the named ones, which
  // lead rgvarg in the order given. The arguments are cleared afterwards.
  HRESULT Call(DISPID member, WORD flags, std::vector<VARIANT> args, std::vector<VARIANT> named = {},
               std::vector<DISPID> namedIds = {}) {
    // Named arguments lead in the order given, then the positional ones follow reversed. Call(3,
    // ..., {R8(1.5)}, {Text("cm")}, {2}) gives rgvarg [cm, 1.5] with ids [2], so cArgs is 2 and
    // cNamedArgs is 1.
    std::vector<VARIANT> rgvarg(named.begin(), named.end());
    rgvarg.insert(rgvarg.end(), args.rbegin(), args.rend());
    DISPPARAMS params{rgvarg.data(), namedIds.data(), UINT(rgvarg.size()), UINT(namedIds.size())};
    // The previous call's result is released first, so a stale value cannot be mistaken for this
    // call's.
    VariantClear(&result);
    std::memset(&exception, 0, sizeof exception);
    // The sentinel 99 lets a test see that Invoke named no argument.
    argumentError = 99;
    HRESULT hr = object->Invoke(member, IID_NULL, 0, flags, &params, &result, &exception, &argumentError);
    // The VARIANTs are plain struct copies, so clearing them frees the BSTRs and releases the
    // objects the case built. Each case's values are therefore good for one call only.
    for (VARIANT& v : rgvarg) VariantClear(&v);
    return hr;
  }

  // Members are destroyed in reverse order, and TearDown runs first. So the object is released
  // before the module holding its code is unloaded.
  velmor::test::LoadedModule module{VELMOR_CALL_FIXTURE_MODULE};
  ICallFixture* object = nullptr;
  VARIANT result;
  EXCEPINFO exception;
  UINT argumentError = 99;
};

// Worked cases: " 12 " becomes 12 and 2.5 rounds to 2, giving 14. VARIANT_TRUE is -1, so -1 plus 1
// is 0. Named only: id 0 gets 0.5 and id 1 gets 4, printed as "2 x".
TEST_F(CallFixtureInvoke, ArgumentsConvertToTheDeclaredTypes) {
  // `self` starts empty. For member 12 the loop fills the case's copy with the object itself.
  VARIANT self;
  VariantInit(&self);
  struct {
    const char* what;
    DISPID member;
    std::vector<VARIANT> args;
    std::vector<VARIANT> named;
    std::vector<DISPID> namedIds;
    std::string expected;
  } cases[] = {
      {"integers", 1, {I4(2), I4(3)}, {}, {}, "3:5"},
      {"text and a real rounded to even", 1, {Text(" 12 "), R8(2.5)}, {}, {}, "3:14"},
      {"a boolean as a number", 1, {Bool(true), I4(1)}, {}, {}, "3:0"},
      {"a VARIANT as it came", 2, {Text("x")}, {}, {}, "8:x"},
      {"both defaults", 3, {R8(1.5)}, {}, {}, "8:3 x"},
      {"one default", 3, {R8(1.5), I4(3)}, {}, {}, "8:4.5 x"},
      {"named after positional", 3, {R8(1.5)}, {Text("cm")}, {2}, "8:3 cm"},
      {"named only", 3, {}, {I4(4), R8(0.5)}, {1, 0}, "8:2 x"},
      {"every by-value type",
       8,
       {I4(-3), Text("70000"), R8(0.5), I4(2), Text("true"), I4(12), R8(1.25), R8(45000.5), Text("7")},
       {},
       {},
       "8:i2=-3 i4=70000 r4=0.5 r8=2 flag=-1 text=12 cy=12500 date=45000.5 ui1=7"},
      {"a missing optional VARIANT", 10, {}, {}, {}, "8:VT_ERROR 0x80020004"},
      {"a given optional VARIANT", 10, {I4(1)}, {}, {}, "8:VT_I4"},
      {"an object", 12, {self}, {}, {}, "11:-1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.member == 12) {
      // This AddRef balances the Release that Call's VariantClear gives the VT_DISPATCH argument.
      object->AddRef();
      c.args[0].vt = VT_DISPATCH;
      c.args[0].pdispVal = object;
    }
    // argumentError is streamed so a failing case shows which argument Invoke blamed.
    ASSERT_EQ(Call(c.member, DISPATCH_METHOD, c.args, c.named, c.namedIds), S_OK) << argumentError;
    EXPECT_EQ(Show(result), c.expected);
  }
}

TEST_F(CallFixtureInvoke, ByReferenceArgumentsAreWrittenBack) {
  // Each type by reference, as a compiled client passes its variables.
  SHORT i2 = 1;
  LONG i4 = 2;
  FLOAT r4 = 1.5f;
  DOUBLE r8 = 2.5;
  VARIANT_BOOL flag = VARIANT_TRUE;
  CY cy;
  cy.int64 = 30000;
  DATE date = 45000;
  BYTE ui1 = 255;
  VARIANT value = I4(7);
  // Call reverses these, so the method receives them in the order written. The checks show cy
  // counting ten-thousandths (3.0000 becomes 4.0000) and the byte wrapping from 255 to 0.
  ASSERT_EQ(Call(9, DISPATCH_METHOD,
                 {Ref(VT_I2, &i2), Ref(VT_I4, &i4), Ref(VT_R4, &r4), Ref(VT_R8, &r8), Ref(VT_BOOL, &flag),
                  Ref(VT_CY, &cy), Ref(VT_DATE, &date), Ref(VT_UI1, &ui1), Ref(VT_VARIANT, &value)}),
            S_OK);
  EXPECT_EQ(i2, 2);
  EXPECT_EQ(i4, 3);
  EXPECT_EQ(r4, 3.0f);
  EXPECT_EQ(r8, 5.0);
  EXPECT_EQ(flag, VARIANT_FALSE);
  EXPECT_EQ(cy.int64, 40000);
  EXPECT_EQ(date, 45001);
  EXPECT_EQ(ui1, 0);
  EXPECT_EQ(Show(value), "8:7!");
  // `value` now owns the BSTR written back, which Call's clearing of the reference never touched.
  VariantClear(&value);

  // A script's variables (VARIANTs by reference) take the declared type and the new value.
  VARIANT a = Text("left"), b = I4(5);
  // Both variables take the declared BSTR type: b held VT_I4 5 and comes back "left", while a
  // comes back "5".
  ASSERT_EQ(Call(4, DISPATCH_METHOD, {Ref(VT_VARIANT, &a), Ref(VT_VARIANT, &b)}), S_OK);
  EXPECT_EQ(Show(a), "8:5");
  EXPECT_EQ(Show(b), "8:left");
  VariantClear(&a);
  VariantClear(&b);

  // [out] only: whatever the variables held is let go, not read.
  VARIANT whole = Text("old"), fraction;
  VariantInit(&fraction);
  // `whole` held a BSTR that is released, not read. The outputs arrive as VT_I4 3 and VT_R8 0.25.
  ASSERT_EQ(Call(5, DISPATCH_METHOD, {R8(3.25), Ref(VT_VARIANT, &whole), Ref(VT_VARIANT, &fraction)}), S_OK);
  EXPECT_EQ(Show(whole), "3:3");
  EXPECT_EQ(Show(fraction), "5:0.25");
  LONG typedWhole = 0;
  double typedFraction = 0;
  // -1.5 splits into -1 and -0.5: the whole part is cut toward zero, not floored.
  ASSERT_EQ(Call(5, DISPATCH_METHOD, {R8(-1.5), Ref(VT_I4, &typedWhole), Ref(VT_R8, &typedFraction)}), S_OK);
  EXPECT_EQ(typedWhole, -1);
  EXPECT_EQ(typedFraction, -0.5);
}

TEST_F(CallFixtureInvoke, PropertiesGetPutAndPutref) {
  // A property put carries its value as the named argument DISPID_PROPERTYPUT.
  ASSERT_EQ(Call(6, DISPATCH_PROPERTYPUT, {}, {Text("abacus")}, {DISPID_PROPERTYPUT}), S_OK);
  ASSERT_EQ(Call(6, DISPATCH_PROPERTYGET, {}), S_OK);
  EXPECT_EQ(Show(result), "8:abacus");
  // A script's expression asks for a method or a property in one.
  ASSERT_EQ(Call(6, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}), S_OK);
  EXPECT_EQ(Show(result), "8:abacus");

  VARIANT partner;
  VariantInit(&partner);
  partner.vt = VT_DISPATCH;
  // The partner is the instance itself. The AddRef balances the Release from Call's clearing.
  partner.pdispVal = object;
  object->AddRef();
  ASSERT_EQ(Call(11, DISPATCH_PROPERTYPUTREF, {}, {partner}, {DISPID_PROPERTYPUT}), S_OK);
  ASSERT_EQ(Call(11, DISPATCH_PROPERTYGET, {}), S_OK);
  EXPECT_EQ(result.vt, VT_DISPATCH);
  // The pointer comparison needs the IDispatch base, which ICallFixture derives from.
  EXPECT_EQ(result.pdispVal, static_cast<IDispatch*>(object));
  // This drops the reference the property get returned.
  VariantClear(&result);
  // Set back to nothing, so the instance does not hold itself.
  VARIANT nothing;
  VariantInit(&nothing);
  nothing.vt = VT_DISPATCH;
  // A VT_DISPATCH with a null pointer is the "nothing" value.
  ASSERT_EQ(Call(11, DISPATCH_PROPERTYPUTREF, {}, {nothing}, {DISPID_PROPERTYPUT}), S_OK);
}

// The argument index counts in rgvarg, so it runs reversed. In {Text("abc"), I4(2)}, "abc" sits at
// index 1. The first of Types' nine arguments is index 8, and a named argument that leads is index
// 0.
TEST_F(CallFixtureInvoke, FailuresSayWhichArgument) {
  // In "a reference of another type", both references point here as VT_R8. Only index 1, the LONG*
  // whole, mismatches, so it is the one blamed.
  LONG value = 0;
  const struct {
    const char* what;
    DISPID member;
    WORD flags;
    std::vector<VARIANT> args;
    std::vector<VARIANT> named;
    std::vector<DISPID> namedIds;
    HRESULT expected;
    UINT argument;  // rgvarg index; 99 when none is named
  } cases[] = {
      {"too few", 1, DISPATCH_METHOD, {I4(1)}, {}, {}, DISP_E_BADPARAMCOUNT, 99},
      {"too many", 1, DISPATCH_METHOD, {I4(1), I4(2), I4(3)}, {}, {}, DISP_E_BADPARAMCOUNT, 99},
      {"required one left out", 3, DISPATCH_METHOD, {}, {I4(2)}, {1}, DISP_E_BADPARAMCOUNT, 99},
      {"first is not a number", 1, DISPATCH_METHOD, {Text("abc"), I4(2)}, {}, {}, DISP_E_TYPEMISMATCH, 1},
      {"second is not a number", 1, DISPATCH_METHOD, {I4(2), Text("x")}, {}, {}, DISP_E_TYPEMISMATCH, 0},
      {"too big for a short", 8, DISPATCH_METHOD, {I4(40000), I4(0), I4(0), I4(0), I4(0), Text(""), I4(0), I4(0), I4(0)}, {}, {}, DISP_E_OVERFLOW, 8},
      {"an object expected", 12, DISPATCH_METHOD, {Text("me")}, {}, {}, DISP_E_TYPEMISMATCH, 0},
      {"a value for an [in, out] reference", 4, DISPATCH_METHOD, {Text("a"), Text("b")}, {}, {}, DISP_E_TYPEMISMATCH, 1},
      {"a reference of another type", 5, DISPATCH_METHOD, {R8(1), Ref(VT_R8, &value), Ref(VT_R8, &value)}, {}, {}, DISP_E_TYPEMISMATCH, 1},
      {"no such parameter", 3, DISPATCH_METHOD, {R8(1)}, {I4(1)}, {7}, DISP_E_PARAMNOTFOUND, 0},
      {"a parameter given twice", 3, DISPATCH_METHOD, {R8(1), I4(2)}, {I4(1)}, {1}, DISP_E_PARAMNOTFOUND, 0},
      {"no such member", 99, DISPATCH_METHOD, {}, {}, {}, DISP_E_MEMBERNOTFOUND, 99},
      {"a method read as a property", 1, DISPATCH_PROPERTYGET, {I4(1), I4(2)}, {}, {}, DISP_E_MEMBERNOTFOUND, 99},
      {"a put without its value", 6, DISPATCH_PROPERTYPUT, {}, {}, {}, DISP_E_BADPARAMCOUNT, 99},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Call(c.member, c.flags, c.args, c.named, c.namedIds), c.expected);
    EXPECT_EQ(argumentError, c.argument);
  }
}

TEST_F(CallFixtureInvoke, FailingMethodReportsItsErrorInformation) {
  ASSERT_EQ(Call(7, DISPATCH_METHOD, {Text("the reason")}), DISP_E_EXCEPTION);
  // The method's own failure code comes back in scode, while the call itself returns
  // DISP_E_EXCEPTION.
  EXPECT_EQ(exception.scode, kCallFixtureFailure);
  EXPECT_EQ(Narrow(exception.bstrSource), "VelmorCall.Fixture");
  EXPECT_EQ(Narrow(exception.bstrDescription), "the reason");
  // The caller owns these EXCEPINFO strings. SysFreeString accepts a null one.
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  // The error object was taken: nothing is left for a later failure to pick up.
  IErrorInfo* left = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);

  // Without somewhere to put the exception the result is the same.
  VARIANT arg = Text("again");
  DISPPARAMS params{&arg, nullptr, 1, 0};
  // Even with no EXCEPINFO or argument slot given, the failure is the same and the error object is
  // still taken off the thread.
  EXPECT_EQ(object->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), DISP_E_EXCEPTION);
  VariantClear(&arg);
  EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
}

// An object that does not speak for error information gets none attributed to it, even
// when an earlier failure on the thread left some behind.
TEST_F(CallFixtureInvoke, StaleErrorInformationIsNotAttributed) {
  ITypeInfo* typeInfo = nullptr;
  ASSERT_EQ(object->GetTypeInfo(0, 0, &typeInfo), S_OK);
  // Plain is a stack stub of the whole interface, and each method returns E_NOTIMPL. AddRef and
  // Release return 1 without counting.
  struct Plain final : ICallFixture {
    // Every interface is refused, so no ISupportErrorInfo can be found on it.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override { return *out = nullptr, E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
      return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Add(LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Echo(VARIANT, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Scale(double, LONG, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Swap(BSTR*, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Split(double, LONG*, double*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Label(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Label(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Fail(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Types(SHORT, LONG, FLOAT, DOUBLE, VARIANT_BOOL, BSTR, CY, DATE, BYTE, BSTR*) override {
      return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Step(SHORT*, LONG*, FLOAT*, DOUBLE*, VARIANT_BOOL*, CY*, DATE*, BYTE*,
                                   VARIANT*) override {
      return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Kind(VARIANT, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Partner(IDispatch**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE putref_Partner(IDispatch*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsSelf(IUnknown*, VARIANT_BOOL*) override { return E_NOTIMPL; }
  } plain;
  ICreateErrorInfo* stale = nullptr;
  ASSERT_EQ(CreateErrorInfo(&stale), S_OK);
  stale->SetDescription(const_cast<LPOLESTR>(OLESTR("from before")));
  IErrorInfo* info = nullptr;
  ASSERT_EQ(stale->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  // This leaves an error object on the thread. The thread keeps its own reference, so both local
  // pointers are released.
  SetErrorInfo(0, info);
  info->Release();
  stale->Release();

  VARIANT args[2] = {I4(1), I4(2)};
  DISPPARAMS params{args, nullptr, 2, 0};
  // The module's type information dispatches member 1 through Plain's table. The E_NOTIMPL comes
  // back as the scode, with no description from the stale object.
  EXPECT_EQ(typeInfo->Invoke(static_cast<ICallFixture*>(&plain), 1, DISPATCH_METHOD, &params, &result, &exception,
                             nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(exception.scode, E_NOTIMPL);
  EXPECT_EQ(exception.bstrDescription, nullptr);
  IErrorInfo* left = nullptr;
  // The stale object is gone from the thread afterwards.
  EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
  typeInfo->Release();
}

// The first calls of a fresh type description come from several threads at once: each
// function's call is worked out once and every thread sees it whole.
TEST_F(CallFixtureInvoke, FirstCallsFromSeveralThreads) {
  ITypeLib* library = nullptr;
  // The library is loaded anew from the module path, converted to UTF-16. Its type information has
  // had no call through it yet.
  ASSERT_EQ(LoadTypeLib(Wide(VELMOR_CALL_FIXTURE_MODULE).c_str(), &library), S_OK);
  ITypeInfo* typeInfo = nullptr;
  ASSERT_EQ(library->GetTypeInfoOfGuid(IID_ICallFixture, &typeInfo), S_OK);
  library->Release();
  // Each thread counts only into its own slot, so no lock is needed.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value so every thread keeps its own. The rest are shared by reference.
    threads.emplace_back([&, t] {
      for (LONG i = 0; i < 200; ++i) {
        // Add is commutative, so the reversed rgvarg order still sums to t + i.
        VARIANT args[2] = {I4(i), I4(t)};
        DISPPARAMS params{args, nullptr, 2, 0};
        VARIANT sum;
        VariantInit(&sum);
        HRESULT hr = typeInfo->Invoke(static_cast<ICallFixture*>(object), 1, DISPATCH_METHOD, &params, &sum,
                                      nullptr, nullptr);
        // VT_I4 arguments and results own nothing, so nothing needs clearing.
        if (hr != S_OK || sum.vt != VT_I4 || sum.lVal != t + i) ++wrong[size_t(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  typeInfo->Release();
  // Comparing the whole vector shows which threads saw a wrong or failed call.
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace velmor::test
