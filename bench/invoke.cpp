// A method with two arguments called through the type information (ITypeInfo::Invoke: the
// arguments checked and converted, the call made through libffi, the retval given back as
// the result) beside a direct call of the same method through the object's table, in one
// run. The object is the call tests' module, loaded as a client loads a server.
#include <benchmark/benchmark.h>

#include "platform/platform.h"
#include "tests/call/fixture/call_fixture.h"
#include "tests/support/loaded_module.h"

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

void DirectCall(benchmark::State& state) {
  ICallFixture* object = TheFixture().object;
  if (!object) return state.SkipWithError("no instance");
  LONG a = 20, b = 22, sum = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(object);
    object->Add(a, b, &sum);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(DirectCall);

// Arguments of the declared type, as a compiled client passes them.
void InvokeThroughTypeInfo(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  if (!fixture.typeInfo) return state.SkipWithError("no type information");
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = args[1].vt = VT_I4;
  args[0].lVal = 22;  // b (arguments are in reverse order)
  args[1].lVal = 20;  // a
  DISPPARAMS params = {args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  for (auto _ : state) {
    fixture.typeInfo->Invoke(static_cast<ICallFixture*>(fixture.object), 1, DISPATCH_METHOD, &params, &result,
                             nullptr, nullptr);
    benchmark::DoNotOptimize(result.lVal);
  }
  if (result.lVal != 42) state.SkipWithError("wrong sum");
}
BENCHMARK(InvokeThroughTypeInfo);

// Arguments that must be converted (a real and a script's variable holding text).
void InvokeWithConversion(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  if (!fixture.typeInfo) return state.SkipWithError("no type information");
  VARIANT text, args[2];
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(OLESTR("22"));
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_BYREF | VT_VARIANT;
  args[0].pvarVal = &text;
  args[1].vt = VT_R8;
  args[1].dblVal = 20.0;
  DISPPARAMS params = {args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  for (auto _ : state) {
    fixture.typeInfo->Invoke(static_cast<ICallFixture*>(fixture.object), 1, DISPATCH_METHOD, &params, &result,
                             nullptr, nullptr);
    benchmark::DoNotOptimize(result.lVal);
  }
  VariantClear(&text);
  if (result.lVal != 42) state.SkipWithError("wrong sum");
}
BENCHMARK(InvokeWithConversion);

}  // namespace
