// Creating and releasing an instance, once with the shipped Windows DLL of this build's
// bitness (the x64 one in the 64-bit build, the 32-bit one in host32) and once with the host
// module built from the same sources, in one run: through the registry (CoCreateInstance by
// CLSID, then Release), and through a class factory held for the whole run (CreateInstance,
// then Release), where nothing but the server's own code and the platform it calls is timed.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/host/testing.h"
#include "platform/platform.h"

namespace {

typedef HRESULT(STDAPICALLTYPE* ExportRoutine)();
typedef HRESULT(STDAPICALLTYPE* GetClassObjectRoutine)(REFCLSID, REFIID, LPVOID*);

const char* const kNativeDll = sizeof(void*) == 8 ? VELMOR_WIN64_DLL : VELMOR_WIN32_DLL;

// The module loaded and registered for a run, its class found by ProgID; unloaded at the end.
class RegisteredModule {
 public:
  RegisteredModule(benchmark::State& state, const std::string& path) {
    if (!std::filesystem::exists(path)) {
      state.SkipWithError((path + " has not been built").c_str());
      return;
    }
    velmor::host::test_hooks::ResetRegistry();
    module_ = LoadLibraryA(path.c_str());
    if (module_ == nullptr) {
      state.SkipWithError(("cannot load " + path + ": error " + std::to_string(GetLastError())).c_str());
      return;
    }
    auto registerServer = Export<ExportRoutine>("DllRegisterServer");
    if (registerServer == nullptr || registerServer() != S_OK ||
        CLSIDFromProgID(OLESTR("Torvane_VELMOR.NIVO_VELMOR"), &classId_) != S_OK) {
      state.SkipWithError("registration failed");
      return;
    }
    ready_ = true;
  }
  RegisteredModule(const RegisteredModule&) = delete;
  RegisteredModule& operator=(const RegisteredModule&) = delete;
  ~RegisteredModule() {
    CoFreeUnusedLibraries();
    if (module_ != nullptr) FreeLibrary(module_);
  }

  bool Ready() const { return ready_; }
  REFCLSID ClassId() const { return classId_; }
  template <typename Routine>
  Routine Export(const char* name) const {
    return reinterpret_cast<Routine>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_ = nullptr;
  CLSID classId_{};
  bool ready_ = false;
};

void CreateRelease(benchmark::State& state, const std::string& modulePath) {
  RegisteredModule server(state, modulePath);
  if (!server.Ready()) return;
  for (auto _ : state) {
    IUnknown* instance = nullptr;
    if (CoCreateInstance(server.ClassId(), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                         reinterpret_cast<void**>(&instance)) != S_OK) {
      state.SkipWithError("creation failed");
      break;
    }
    instance->Release();
  }
}

void FactoryCreateRelease(benchmark::State& state, const std::string& modulePath) {
  RegisteredModule server(state, modulePath);
  if (!server.Ready()) return;
  IClassFactory* factory = nullptr;
  auto getClassObject = server.Export<GetClassObjectRoutine>("DllGetClassObject");
  if (getClassObject == nullptr ||
      getClassObject(server.ClassId(), IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
    state.SkipWithError("no class factory");
    return;
  }
  for (auto _ : state) {
    IUnknown* instance = nullptr;
    if (factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&instance)) != S_OK) {
      state.SkipWithError("creation failed");
      break;
    }
    instance->Release();
  }
  factory->Release();
}

void BM_CreateReleaseThroughDll(benchmark::State& state) { CreateRelease(state, kNativeDll); }
void BM_CreateReleaseThroughHostModule(benchmark::State& state) { CreateRelease(state, VELMOR_HOST_MODULE); }
void BM_FactoryCreateReleaseDll(benchmark::State& state) { FactoryCreateRelease(state, kNativeDll); }
void BM_FactoryCreateReleaseHostModule(benchmark::State& state) {
  FactoryCreateRelease(state, VELMOR_HOST_MODULE);
}

BENCHMARK(BM_CreateReleaseThroughDll);
BENCHMARK(BM_CreateReleaseThroughHostModule);
BENCHMARK(BM_FactoryCreateReleaseDll);
BENCHMARK(BM_FactoryCreateReleaseHostModule);

}  // namespace
