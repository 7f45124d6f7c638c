// The hot paths of the server: making and dropping an instance through the cached class
// factory, beside a plain heap object of the same size, and the cached class-object
// request from one and from several threads.
#include <benchmark/benchmark.h>

#include "bench/same_size.h"
#include "server/class_instance.h"
#include "server/entry_points.h"
#include "server/identifiers.h"

using namespace velmor::server;

namespace {

// The module is attached for the whole run, as a loaded DLL would be.
struct AttachedModule {
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(0x7150000);
  AttachedModule() { DllMain(instance, DLL_PROCESS_ATTACH, nullptr); }
  ~AttachedModule() { DllMain(instance, DLL_PROCESS_DETACH, nullptr); }
} attachedModule;

IClassFactory* HeldFactory() {
  static IClassFactory* factory = [] {
    void* object = nullptr;
    DllGetClassObject(CLSID_NIVO_VELMOR, IID_IClassFactory, &object);
    return static_cast<IClassFactory*>(object);
  }();
  return factory;
}

void CreateReleaseStandalone(benchmark::State& state) {
  IClassFactory* factory = HeldFactory();
  for (auto _ : state) {
    void* instance = nullptr;
    factory->CreateInstance(nullptr, IID_IDispatch, &instance);
    benchmark::DoNotOptimize(instance);
    static_cast<IUnknown*>(instance)->Release();
  }
}
BENCHMARK(CreateReleaseStandalone);

using velmor::bench::NewDeleteSameSize;
BENCHMARK(NewDeleteSameSize);

void CachedClassObjectRequest(benchmark::State& state) {
  HeldFactory();  // made before the threads start, so every call takes the cached path
  for (auto _ : state) {
    void* factory = nullptr;
    DllGetClassObject(CLSID_NIVO_VELMOR, IID_IClassFactory, &factory);
    static_cast<IUnknown*>(factory)->Release();
  }
  state.counters["calls/s per thread"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreadsRate);
}
BENCHMARK(CachedClassObjectRequest)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
