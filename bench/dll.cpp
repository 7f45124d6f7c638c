// Creating and releasing an instance as a client does, beside a plain heap object of the
// same size made and freed with new and delete, from one thread and from eight:
// - by CLSID: CoCreateInstance (the class's server found among the loaded ones, its class
//   object asked for, the instance made through it), then Release;
// - through a class factory the client holds: CreateInstance, then Release.
// Three servers, in one run: the host module built from these sources; the shipped Windows
// DLL of this build's bitness (the x64 one in the 64-bit build, the 32-bit one in host32);
// and a bare server with no state its threads share (fixture/bare_server.cpp), which
// shows the runtime's own part. Each is loaded and registered by a thread that has ended
// before the measuring starts, and stays loaded, as a server does until the runtime frees
// unused libraries. items_per_second is the throughput of all the threads together.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <thread>

#include "bench/fixture/bare_server.h"
#include "bench/same_size.h"
#include "platform/host/testing.h"
#include "platform/platform.h"
#include "server/identifiers.h"

namespace {

typedef HRESULT(STDAPICALLTYPE* ExportRoutine)();

const char* const kNativeDll = sizeof(void*) == 8 ? VELMOR_WIN64_DLL : VELMOR_WIN32_DLL;

struct Server {
  std::string path;
  CLSID classId{};
  std::string error;                 // why it cannot be measured
  IClassFactory* factory = nullptr;  // held for the run
};

void LoadAndRegister(Server& server) {
  HMODULE module = LoadLibraryA(server.path.c_str());  // held for the whole run
  if (module == nullptr) {
    server.error = "cannot load " + server.path + ": error " + std::to_string(GetLastError());
    return;
  }
  auto registerServer =
      reinterpret_cast<ExportRoutine>(reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
  if (registerServer == nullptr || registerServer() != S_OK) server.error = "registration failed";
}

// The host module and the DLL register the same class, so one server is registered at a
// time: the one a benchmark asks for. Thread 0 calls this before the measuring starts, while
// the other threads wait; they only read what it made.
Server& Current() {
  static Server server;
  return server;
}

void Activate(const std::string& path, REFCLSID classId) {
  Server& server = Current();
  if (server.path == path) return;
  if (server.factory) server.factory->Release();
  server = Server();
  server.path = path;
  server.classId = classId;
  velmor::host::test_hooks::ResetRegistry();
  if (!std::filesystem::exists(path)) {
    server.error = path + " has not been built";
    return;
  }
  std::thread(LoadAndRegister, std::ref(server)).join();
  if (server.error.empty() && CoGetClassObject(classId, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                               reinterpret_cast<void**>(&server.factory)) != S_OK)
    server.error = "the class cannot be found";
}

// Creates and releases one instance per iteration, `create(server, &instance)` making it.
template <typename Create>
void CreateAndRelease(benchmark::State& state, const std::string& path, const CLSID& classId, Create create) {
  if (state.thread_index() == 0) Activate(path, classId);
  for (auto _ : state) {
    const Server& server = Current();
    if (!server.error.empty()) {
      state.SkipWithError(server.error.c_str());
      break;
    }
    IUnknown* instance = nullptr;
    if (create(server, &instance) != S_OK) {
      state.SkipWithError("creation failed");
      break;
    }
    instance->Release();
  }
  state.SetItemsProcessed(state.iterations());
}

void CreateByClassId(benchmark::State& state, const std::string& path, const CLSID& classId) {
  CreateAndRelease(state, path, classId, [](const Server& server, IUnknown** instance) {
    return CoCreateInstance(server.classId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(instance));
  });
}

void CreateThroughHeldFactory(benchmark::State& state, const std::string& path, const CLSID& classId) {
  CreateAndRelease(state, path, classId, [](const Server& server, IUnknown** instance) {
    return server.factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(instance));
  });
}

using velmor::bench::NewDeleteSameSize;
BENCHMARK(NewDeleteSameSize)->Threads(1)->Threads(8)->UseRealTime();

#define CREATION_BENCHMARKS(name, path, classId)                                                  \
  BENCHMARK_CAPTURE(CreateByClassId, name, path, classId)->Threads(1)->Threads(8)->UseRealTime(); \
  BENCHMARK_CAPTURE(CreateThroughHeldFactory, name, path, classId)->Threads(1)->Threads(8)->UseRealTime()

CREATION_BENCHMARKS(host_module, VELMOR_HOST_MODULE, CLSID_NIVO_VELMOR);
CREATION_BENCHMARKS(dll, kNativeDll, CLSID_NIVO_VELMOR);
CREATION_BENCHMARKS(bare_server, VELMOR_BARE_SERVER, CLSID_BareServer);

}  // namespace
