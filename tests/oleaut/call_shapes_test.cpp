// Invoke calls methods of every shape of argument list (call_shapes.idl): small integers
// that must arrive with their sign, floats and doubles in each position, 64-bit integers,
// CURRENCY and VARIANT by value, results returned directly rather than through a retval, and
// lists longer than what is called without libffi. Each method weighs its arguments by their
// position, so an argument passed in the wrong place or with the wrong width shows.
#include <cstring>
#include <string>
#include <vector>

#include "tests/oleaut/typelib_support.h"
#include "tests/support/variants.h"

namespace velmor::test {
namespace {

// Identifier of the shapes library; the test below does not use it and finds the interface through
// kShapesId.
const GUID kShapesLibraryId = {0x5B0E2C30, 0x7D3A, 0x4C6E, {0x9A, 0x21, 0x3F, 0x4D, 0x5E, 0x6A, 0x7B, 0x80}};
// Interface identifier that GetTypeInfoOfGuid looks up in the loaded shapes library.
const GUID kShapesId = {0x5B0E2C31, 0x7D3A, 0x4C6E, {0x9A, 0x21, 0x3F, 0x4D, 0x5E, 0x6A, 0x7B, 0x80}};

// ITypeInfo::Invoke calls through vtable slots, so the declaration order here must match the order
// of the functions in the type description.
struct IShapes : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Small(CHAR i1, BYTE ui1, SHORT i2, USHORT ui2, LONG* sum) = 0;
  virtual HRESULT STDMETHODCALLTYPE FloatFirst(FLOAT a, LONG b, DOUBLE* sum) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reals(DOUBLE a, FLOAT b, DOUBLE* sum) = 0;
  virtual HRESULT STDMETHODCALLTYPE Wide(LONGLONG a, CY b, LONGLONG* sum) = 0;
  virtual HRESULT STDMETHODCALLTYPE Echo(VARIANT value, VARIANT* same) = 0;
  // These four return their value directly instead of an HRESULT with an out pointer, so Invoke
  // must take the result from the return register of the right width.
  virtual LONG STDMETHODCALLTYPE Twice(LONG a) = 0;
  virtual LONGLONG STDMETHODCALLTYPE WideTwice(LONGLONG a) = 0;
  virtual DOUBLE STDMETHODCALLTYPE Half(DOUBLE a) = 0;
  virtual SHORT STDMETHODCALLTYPE Negate(SHORT a) = 0;
  virtual HRESULT STDMETHODCALLTYPE Fourteen(LONG a1, LONG a2, LONG a3, LONG a4, LONG a5, LONG a6, LONG a7, LONG a8,
                                             LONG a9, LONG a10, LONG a11, LONG a12, LONG a13, LONG a14,
                                             LONG* weighted) = 0;
  virtual HRESULT STDMETHODCALLTYPE Fifteen(LONG a1, LONG a2, LONG a3, LONG a4, LONG a5, LONG a6, LONG a7, LONG a8,
                                            LONG a9, LONG a10, LONG a11, LONG a12, LONG a13, LONG a14, LONG a15,
                                            LONG* weighted) = 0;
  virtual HRESULT STDMETHODCALLTYPE Doubles(DOUBLE a, DOUBLE b, DOUBLE c, DOUBLE d, DOUBLE* weighted) = 0;
};

// The object lives on the test's stack, so AddRef and Release return constants and nothing is
// counted or freed; QueryInterface refuses every interface.
class Shapes final : public IShapes {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // Odd weights make each position count differently, and the unsigned values exceed their signed
  // ranges: -5 + 3*200 + 5*(-300) + 7*60000 = 419095. A BYTE of 200 read as signed, or a USHORT of
  // 60000 read as signed, would give another sum.
  HRESULT STDMETHODCALLTYPE Small(CHAR i1, BYTE ui1, SHORT i2, USHORT ui2, LONG* sum) override {
    *sum = i1 + 3 * ui1 + 5 * i2 + 7 * ui2;
    return S_OK;
  }
  // 1.5 + 10*2 = 21.5. A float read from a double's position or slot would not give 1.5.
  HRESULT STDMETHODCALLTYPE FloatFirst(FLOAT a, LONG b, DOUBLE* sum) override {
    *sum = a + 10.0 * b;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reals(DOUBLE a, FLOAT b, DOUBLE* sum) override {
    *sum = a + 10.0 * b;
    return S_OK;
  }
  // b.int64 is the raw scaled CURRENCY value, used unconverted. Currency() writes that raw value
  // too, so big + 3*(-big) = -2*big.
  HRESULT STDMETHODCALLTYPE Wide(LONGLONG a, CY b, LONGLONG* sum) override {
    *sum = a + 3 * b.int64;
    return S_OK;
  }
  // The method's HRESULT is whatever VariantCopy returns, and same receives its own copy of the
  // string.
  HRESULT STDMETHODCALLTYPE Echo(VARIANT value, VARIANT* same) override { return VariantCopy(same, &value); }
  LONG STDMETHODCALLTYPE Twice(LONG a) override { return 2 * a; }
  LONGLONG STDMETHODCALLTYPE WideTwice(LONGLONG a) override { return 2 * a; }
  DOUBLE STDMETHODCALLTYPE Half(DOUBLE a) override { return a / 2; }
  // The cast is needed because -a is promoted to int.
  SHORT STDMETHODCALLTYPE Negate(SHORT a) override { return SHORT(-a); }
  HRESULT STDMETHODCALLTYPE Fourteen(LONG a1, LONG a2, LONG a3, LONG a4, LONG a5, LONG a6, LONG a7, LONG a8, LONG a9,
                                     LONG a10, LONG a11, LONG a12, LONG a13, LONG a14, LONG* weighted) override {
    const LONG a[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14};
    *weighted = Weigh(a, 14);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Fifteen(LONG a1, LONG a2, LONG a3, LONG a4, LONG a5, LONG a6, LONG a7, LONG a8, LONG a9,
                                    LONG a10, LONG a11, LONG a12, LONG a13, LONG a14, LONG a15,
                                    LONG* weighted) override {
    const LONG a[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15};
    *weighted = Weigh(a, 15);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Doubles(DOUBLE a, DOUBLE b, DOUBLE c, DOUBLE d, DOUBLE* weighted) override {
    *weighted = a + 2 * b + 3 * c + 4 * d;
    return S_OK;
  }

 private:
  // Position i (from zero) has weight i+1, so an argument in the wrong place changes the sum.
  static LONG Weigh(const LONG* a, int count) {
    LONG sum = 0;
    for (int i = 0; i < count; ++i) sum += (i + 1) * a[i];
    return sum;
  }
};

// Each helper below sets vt and writes the matching union member through a lambda passed to
// Variant.
template <typename Fill>
VARIANT Of(VARTYPE vt, Fill fill) {
  return Variant(vt, fill);
}
VARIANT I1(CHAR v) {
  return Of(VT_I1, [v](VARIANT& x) { x.cVal = v; });
}
VARIANT UI1(BYTE v) {
  return Of(VT_UI1, [v](VARIANT& x) { x.bVal = v; });
}
VARIANT I2(SHORT v) {
  return Of(VT_I2, [v](VARIANT& x) { x.iVal = v; });
}
VARIANT UI2(USHORT v) {
  return Of(VT_UI2, [v](VARIANT& x) { x.uiVal = v; });
}
VARIANT R4(FLOAT v) {
  return Of(VT_R4, [v](VARIANT& x) { x.fltVal = v; });
}
VARIANT I8(LONGLONG v) {
  return Of(VT_I8, [v](VARIANT& x) { x.llVal = v; });
}
VARIANT Currency(LONGLONG v) {
  return Of(VT_CY, [v](VARIANT& x) { x.cyVal.int64 = v; });
}

// What a result VARIANT holds, as text, so that every type compares alike.
std::string Shown(const VARIANT& value) {
  // An unexpected result type shows as its vt number, so the mismatch appears in the failure text.
  switch (value.vt) {
    case VT_I2: return "I2 " + std::to_string(value.iVal);
    case VT_I4: return "I4 " + std::to_string(value.lVal);
    case VT_I8: return "I8 " + std::to_string(value.llVal);
    // std::to_string prints doubles with six decimals, which is why expected reals read like
    // "21.500000".
    case VT_R8: return "R8 " + std::to_string(value.dblVal);
    case VT_BSTR: return "BSTR " + Narrow(value.bstrVal);
    default: return "vt " + std::to_string(value.vt);
  }
}

TEST(CallShapes, EveryArgumentArrivesInItsPlaceWithItsWidth) {
  // The test starts from an empty registry.
  host::test_hooks::ResetRegistry();
  Ref<ITypeLib> library;
  ASSERT_EQ(Load(VELMOR_SHAPES_TLB_FILE, library.Out()), S_OK);
  Ref<ITypeInfo> shapes;
  ASSERT_EQ(library->GetTypeInfoOfGuid(kShapesId, shapes.Out()), S_OK);
  Shapes object;

  // The value needs more than 32 bits, so truncation to a LONG would show in the 64-bit cases.
  const LONGLONG big = 0x123456789LL;
  struct Case {
    const char* method;
    std::vector<VARIANT> args;  // in call order
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"Small", {I1(-5), UI1(200), I2(-300), UI2(60000)}, "I4 419095"});
  cases.push_back({"FloatFirst", {R4(1.5f), I4(2)}, "R8 21.500000"});
  cases.push_back({"Reals", {R8(0.5), R4(2.0f)}, "R8 20.500000"});
  // The expected value is big - 3*big, which is -2*big.
  cases.push_back({"Wide", {I8(big), Currency(-big)}, "I8 " + std::to_string(big - 3 * big)});
  cases.push_back({"Echo", {Text("by value")}, "BSTR by value"});
  cases.push_back({"Twice", {I4(-21)}, "I4 -42"});
  cases.push_back({"WideTwice", {I8(big)}, "I8 " + std::to_string(2 * big)});
  cases.push_back({"Half", {R8(5.0)}, "R8 2.500000"});
  cases.push_back({"Negate", {I2(-7)}, "I2 7"});
  std::vector<VARIANT> fourteen, fifteen;
  // Both lists hold 1, 2, 3 and so on; Fourteen stops at 14 and Fifteen takes one more.
  for (LONG i = 1; i <= 15; ++i) {
    if (i <= 14) fourteen.push_back(I4(i));
    fifteen.push_back(I4(i));
  }
  // With argument i at weight i, the sums are sums of squares: 1+4+...+196 = 1015, and adding 225
  // gives 1240.
  cases.push_back({"Fourteen", fourteen, "I4 1015"});
  cases.push_back({"Fifteen", fifteen, "I4 1240"});
  // 1 + 2*2 + 3*3 + 4*4 = 30.
  cases.push_back({"Doubles", {R8(1), R8(2), R8(3), R8(4)}, "R8 30.000000"});

  for (Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::u16string name = Wide(c.method);
    LPOLESTR names[] = {name.data()};
    MEMBERID member = 0;
    // The ITypeInfo form of GetIDsOfNames takes the name list and count with no interface id or
    // locale.
    ASSERT_EQ(shapes->GetIDsOfNames(names, 1, &member), S_OK);
    // DISPPARAMS holds arguments last to first, so the call-order list is reversed.
    std::vector<VARIANT> reversed(c.args.rbegin(), c.args.rend());
    // No named arguments are passed, so every argument is positional.
    DISPPARAMS params{reversed.data(), nullptr, UINT(reversed.size()), 0};
    VARIANT result;
    VariantInit(&result);
    // ITypeInfo::Invoke takes the object as its instance pointer; casting to IShapes* gives it the
    // pointer whose vtable has the slot layout described above.
    EXPECT_EQ(shapes->Invoke(static_cast<IShapes*>(&object), member, DISPATCH_METHOD, &params, &result, nullptr,
                             nullptr),
              S_OK);
    EXPECT_EQ(Shown(result), c.expected);
    VariantClear(&result);
    // Clearing the reversed copies frees the BSTR made for Echo.
    for (VARIANT& v : reversed) VariantClear(&v);
  }
}

}  // namespace
}  // namespace velmor::test
