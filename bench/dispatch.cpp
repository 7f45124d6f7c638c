// GetIDsOfNames of a cached member name through an instance, beside the type description's
// own GetIDsOfNames for the same name, in one run.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/host/testing.h"
#include "server/entry_points.h"
#include "server/identifiers.h"

namespace {

// Passed to DllMain as the module handle, at attach and again at detach.
HINSTANCE const benchInstance = reinterpret_cast<HINSTANCE>(0x7C330000);

// The module attached, its type library registered and one standalone instance made.
struct Server {
  // Stays null when the type library cannot be loaded, and both benchmarks then skip with an
  // error.
  IDispatch* instance = nullptr;
  // Holds a reference of its own, released in the destructor before the instance.
  ITypeInfo* typeInfo = nullptr;

  Server() {
    velmor::host::test_hooks::ResetRegistry();
    const char* path = VELMOR_BINARY_DIR "/automation/Torvane_VELMOR.tlb";
    // Each byte of the path becomes one UTF-16 unit.
    std::u16string wide(path, path + std::char_traits<char>::length(path));
    ITypeLib* library = nullptr;
    // Without the library nothing is attached or created.
    if (FAILED(LoadTypeLib(wide.c_str(), &library))) return;
    // Registered so that the holder, which loads through LoadRegTypeLib by default, finds it by
    // library id.
    RegisterTypeLib(library, wide.c_str(), nullptr);
    library->Release();
    DllMain(benchInstance, DLL_PROCESS_ATTACH, nullptr);
    IClassFactory* factory = nullptr;
    DllGetClassObject(CLSID_NIVO_VELMOR, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&instance));
    factory->Release();
    // Fetching it here makes the holder load the type description and build its name cache before
    // any timing, so neither loop pays for the load.
    instance->GetTypeInfo(0, 0, &typeInfo);
  }
  ~Server() {
    if (typeInfo) typeInfo->Release();
    if (instance) instance->Release();
    DllMain(benchInstance, DLL_PROCESS_DETACH, nullptr);
  }
};

// A function-local static, built by whichever benchmark runs first and shared by both.
Server& TheServer() {
  static Server server;
  return server;
}

void CachedNameThroughInstance(benchmark::State& state) {
  IDispatch* instance = TheServer().instance;
  if (!instance) return state.SkipWithError("no instance");
  // A member name of the interface, so the lookup is answered from the holder's name cache.
  LPOLESTR name = const_cast<LPOLESTR>(OLESTR("GetTypeInfoCount"));
  DISPID id = 0;
  for (auto _ : state) {
    instance->GetIDsOfNames(IID_NULL, &name, 1, 0, &id);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(CachedNameThroughInstance);

void SameNameThroughTypeInfo(benchmark::State& state) {
  ITypeInfo* typeInfo = TheServer().typeInfo;
  if (!typeInfo) return state.SkipWithError("no type information");
  LPOLESTR name = const_cast<LPOLESTR>(OLESTR("GetTypeInfoCount"));
  MEMBERID id = 0;
  for (auto _ : state) {
    // The type description's own lookup, with no cache and no forwarding.
    typeInfo->GetIDsOfNames(&name, 1, &id);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(SameNameThroughTypeInfo);

}  // namespace
