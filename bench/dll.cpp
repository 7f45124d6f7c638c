// Creating and releasing an instance through the registry (CoCreateInstance by CLSID, then
// Release), once with the shipped Windows DLL registered and once with the host module
// built from the same sources, in one run. The DLL runs only in the 32-bit build (host32);
// elsewhere its case reports that it cannot.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/host/testing.h"
#include "platform/platform.h"

namespace {

typedef HRESULT(STDAPICALLTYPE* ExportRoutine)();

void CreateRelease(benchmark::State& state, const std::string& modulePath) {
  if (!std::filesystem::exists(modulePath)) {
    state.SkipWithError((modulePath + " has not been built").c_str());
    return;
  }
  velmor::host::test_hooks::ResetRegistry();
  HMODULE module = LoadLibraryA(modulePath.c_str());  // held for the whole run
  if (module == nullptr) {
    state.SkipWithError(("cannot load " + modulePath + ": error " + std::to_string(GetLastError())).c_str());
    return;
  }
  auto registerServer =
      reinterpret_cast<ExportRoutine>(reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
  CLSID classId{};
  if (registerServer == nullptr || registerServer() != S_OK ||
      CLSIDFromProgID(OLESTR("Torvane_VELMOR.NIVO_VELMOR"), &classId) != S_OK) {
    state.SkipWithError("registration failed");
    FreeLibrary(module);
    return;
  }
  for (auto _ : state) {
    IUnknown* instance = nullptr;
    if (CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                         reinterpret_cast<void**>(&instance)) != S_OK) {
      state.SkipWithError("creation failed");
      break;
    }
    instance->Release();
  }
  CoFreeUnusedLibraries();
  FreeLibrary(module);
}

void BM_CreateReleaseThroughDll(benchmark::State& state) { CreateRelease(state, VELMOR_WIN32_DLL); }
void BM_CreateReleaseThroughHostModule(benchmark::State& state) { CreateRelease(state, VELMOR_HOST_MODULE); }

BENCHMARK(BM_CreateReleaseThroughDll);
BENCHMARK(BM_CreateReleaseThroughHostModule);

}  // namespace
