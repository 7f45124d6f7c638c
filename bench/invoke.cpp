// Methods called through the type information (ITypeInfo::Invoke: the member found, the
// arguments checked and converted, the call made, the result given back) beside direct calls
// of the same methods through the object's table, in one run, for four signatures of the
// call tests' module, loaded as a client loads a server:
//   Add(a, b, &sum)                 two integers, and the sum as the retval
//   Swap(&a, &b)                    two pointers the method writes through (BSTRs by reference)
//   Label = text                    a BSTR by value, as a property put (the method copies it)
//   Split(value, &whole, &fraction) a double, and two pointers the method writes through
// and Add once more with arguments that must be converted.
#include <benchmark/benchmark.h>

#include "platform/platform.h"
#include "tests/support/loaded_module.h"
#include "tests/velmor/call/fixture/call_fixture.h"

namespace {

struct Fixture {
  velmor::test::LoadedModule module{VELMOR_CALL_FIXTURE_MODULE};
  ICallFixture* object = nullptr;
  ITypeInfo* typeInfo = nullptr;

  Fixture() {
    auto getClassObject = module.Export<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*)>("DllGetClassObject");
    IClassFactory* factory = nullptr;
    if (!getClassObject ||
        FAILED(getClassObject(CLSID_CallFixture, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
      return;
    factory->CreateInstance(nullptr, IID_ICallFixture, reinterpret_cast<void**>(&object));
    factory->Release();
    if (object) object->GetTypeInfo(0, 0, &typeInfo);
  }
  ~Fixture() {
    if (typeInfo) typeInfo->Release();
    if (object) object->Release();
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

constexpr MEMBERID kAdd = 1, kSwap = 4, kSplit = 5, kLabel = 6;

// Calls `member` through the type information with `args` (in reverse order, as DISPPARAMS
// holds them) until the run ends.
void InvokeLoop(benchmark::State& state, MEMBERID member, WORD flags, VARIANT* args, UINT count,
                DISPID* named = nullptr, UINT namedCount = 0) {
  Fixture& fixture = TheFixture();
  if (!fixture.typeInfo) return state.SkipWithError("no type information");
  DISPPARAMS params = {args, named, count, namedCount};
  VARIANT result;
  VariantInit(&result);
  for (auto _ : state) {
    if (fixture.typeInfo->Invoke(static_cast<ICallFixture*>(fixture.object), member, flags, &params, &result,
                                 nullptr, nullptr) != S_OK) {
      state.SkipWithError("the call failed");
      break;
    }
    benchmark::DoNotOptimize(result.lVal);
  }
  VariantClear(&result);
}

VARIANT Value(VARTYPE vt) {
  VARIANT value;
  VariantInit(&value);
  value.vt = vt;
  return value;
}

void DirectAdd(benchmark::State& state) {
  ICallFixture* object = TheFixture().object;
  if (!object) return state.SkipWithError("no instance");
  LONG a = 20, b = 22, sum = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(object);
    object->Add(a, b, &sum);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(DirectAdd);

// Arguments of the declared types, as a compiled client passes them.
void InvokeAdd(benchmark::State& state) {
  VARIANT args[2] = {Value(VT_I4), Value(VT_I4)};
  args[0].lVal = 22;  // b
  args[1].lVal = 20;  // a
  InvokeLoop(state, kAdd, DISPATCH_METHOD, args, 2);
}
BENCHMARK(InvokeAdd);

void DirectSwap(benchmark::State& state) {
  ICallFixture* object = TheFixture().object;
  if (!object) return state.SkipWithError("no instance");
  BSTR a = SysAllocString(OLESTR("a")), b = SysAllocString(OLESTR("b"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(object);
    object->Swap(&a, &b);
    benchmark::ClobberMemory();
  }
  SysFreeString(a);
  SysFreeString(b);
}
BENCHMARK(DirectSwap);

void InvokeSwap(benchmark::State& state) {
  BSTR a = SysAllocString(OLESTR("a")), b = SysAllocString(OLESTR("b"));
  VARIANT args[2] = {Value(VT_BYREF | VT_BSTR), Value(VT_BYREF | VT_BSTR)};
  args[0].pbstrVal = &b;
  args[1].pbstrVal = &a;
  InvokeLoop(state, kSwap, DISPATCH_METHOD, args, 2);
  SysFreeString(a);
  SysFreeString(b);
}
BENCHMARK(InvokeSwap);

void DirectPutLabel(benchmark::State& state) {
  ICallFixture* object = TheFixture().object;
  if (!object) return state.SkipWithError("no instance");
  BSTR text = SysAllocString(OLESTR("label"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(object);
    object->put_Label(text);
  }
  SysFreeString(text);
}
BENCHMARK(DirectPutLabel);

void InvokePutLabel(benchmark::State& state) {
  VARIANT args[1] = {Value(VT_BSTR)};
  args[0].bstrVal = SysAllocString(OLESTR("label"));
  DISPID put = DISPID_PROPERTYPUT;
  InvokeLoop(state, kLabel, DISPATCH_PROPERTYPUT, args, 1, &put, 1);
  VariantClear(&args[0]);
}
BENCHMARK(InvokePutLabel);

void DirectSplit(benchmark::State& state) {
  ICallFixture* object = TheFixture().object;
  if (!object) return state.SkipWithError("no instance");
  double value = 2.75, fraction = 0;
  LONG whole = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(object);
    object->Split(value, &whole, &fraction);
    benchmark::DoNotOptimize(fraction);
  }
}
BENCHMARK(DirectSplit);

void InvokeSplit(benchmark::State& state) {
  double fraction = 0;
  LONG whole = 0;
  VARIANT args[3] = {Value(VT_BYREF | VT_R8), Value(VT_BYREF | VT_I4), Value(VT_R8)};
  args[0].pdblVal = &fraction;
  args[1].plVal = &whole;
  args[2].dblVal = 2.75;
  InvokeLoop(state, kSplit, DISPATCH_METHOD, args, 3);
  if (whole != 2 || fraction != 0.75) state.SkipWithError("wrong parts");
}
BENCHMARK(InvokeSplit);

// Arguments that must be converted (a real and a script's variable holding text).
void InvokeAddWithConversion(benchmark::State& state) {
  VARIANT text = Value(VT_BSTR);
  text.bstrVal = SysAllocString(OLESTR("22"));
  VARIANT args[2] = {Value(VT_BYREF | VT_VARIANT), Value(VT_R8)};
  args[0].pvarVal = &text;
  args[1].dblVal = 20.0;
  InvokeLoop(state, kAdd, DISPATCH_METHOD, args, 2);
  VariantClear(&text);
}
BENCHMARK(InvokeAddWithConversion);

}  // namespace
