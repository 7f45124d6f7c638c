// The table of loaded servers (see loaded_servers.h).
//
// Many threads creating objects at once must not meet on a lock or a counter of the
// runtime's: each thread keeps the classes it has found in a list of its own, and shows which
// server its request is inside in a slot of its own (a cache line only it writes). The rare
// CoFreeUnusedLibraries does the looking: with the table locked it marks a server as closing,
// then reads every thread's slot. A thread that showed its request before the mark is seen
// and keeps its server loaded; one that shows it after sees the mark and goes the slow way,
// through the lock. Both sides use sequentially consistent operations, so at least one of
// them sees the other.
//
// A server's record is never freed: a thread's list may still name it after the server is
// unloaded, and learns so from the record's generation, which every unloading moves on. A
// server loaded again from the same path takes up its old record.
#include "platform/host/com/loaded_servers.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hresult.h"

namespace velmor::host::com {

typedef HRESULT(STDAPICALLTYPE* DllCanUnloadNowRoutine)();

struct LoadedServer {
  HMODULE module = nullptr;  // the runtime's reference; null while the server is unloaded
  DllGetClassObjectRoutine getClassObject = nullptr;
  DllCanUnloadNowRoutine canUnloadNow = nullptr;
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> closing{false};  // while CoFreeUnusedLibraries decides about it
  // Requests made from inside another request of their thread, whose slot is taken.
  std::atomic<long> nestedRequests{0};
};

namespace {

struct alignas(64) RequestSlot {
  std::atomic<LoadedServer*> inside{nullptr};
  std::atomic<bool> taken{false};
  RequestSlot* next = nullptr;
};

// A class as a thread found it: its server, in the server's generation of that moment.
struct KnownClass {
  CLSID clsid;
  uint64_t registryChanges;
  LoadedServer* server;
  uint64_t generation;
  DllGetClassObjectRoutine getClassObject;
};

struct ServerTable {
  std::mutex lock;  // loading and unloading, and the list of slots
  std::map<std::string, std::unique_ptr<LoadedServer>> byPath;
  RequestSlot* slots = nullptr;  // only grows; a slot serves one thread at a time
};

ServerTable& Table() {
  static ServerTable* table = new ServerTable;  // outlives the threads that end at exit
  return *table;
}

// The calling thread's part: its slot, taken at its first lookup, and the classes it knows.
struct ThreadPart {
  RequestSlot* slot = nullptr;
  std::vector<KnownClass> classes;
  ~ThreadPart() {
    if (slot != nullptr) slot->taken.store(false, std::memory_order_release);
  }
};
// This library is loaded with the program, so its thread-local data sits in the static block.
__attribute__((tls_model("initial-exec"))) thread_local ThreadPart threadPart;

RequestSlot* TakeSlot(ServerTable& table) {
  for (RequestSlot* slot = table.slots; slot != nullptr; slot = slot->next) {
    if (slot->taken.load(std::memory_order_acquire)) continue;
    slot->taken.store(true, std::memory_order_relaxed);
    return slot;
  }
  auto* slot = new RequestSlot;
  slot->taken.store(true, std::memory_order_relaxed);
  slot->next = table.slots;
  table.slots = slot;
  return slot;
}

void Remember(ThreadPart& part, REFCLSID clsid, uint64_t registryChanges, LoadedServer& server) {
  KnownClass known{clsid, registryChanges, &server, server.generation.load(std::memory_order_relaxed),
                   server.getClassObject};
  for (KnownClass& entry : part.classes) {
    if (IsEqualGUID(entry.clsid, clsid)) {
      entry = known;
      return;
    }
  }
  part.classes.push_back(known);
}

}  // namespace

ServerRequest::~ServerRequest() {
  if (server_ == nullptr) return;
  if (counted_)
    server_->nestedRequests.fetch_sub(1, std::memory_order_release);
  else
    threadPart.slot->inside.store(nullptr, std::memory_order_release);
}

bool EnterKnownServer(REFCLSID clsid, uint64_t registryChanges, ServerRequest& request) {
  ThreadPart& part = threadPart;
  if (part.slot == nullptr || part.slot->inside.load(std::memory_order_relaxed) != nullptr) return false;
  for (const KnownClass& known : part.classes) {
    if (known.registryChanges != registryChanges || !IsEqualGUID(known.clsid, clsid)) continue;
    part.slot->inside.store(known.server, std::memory_order_seq_cst);
    if (!known.server->closing.load(std::memory_order_seq_cst) &&
        known.server->generation.load(std::memory_order_acquire) == known.generation) {
      request.server_ = known.server;
      request.getClassObject = known.getClassObject;
      return true;
    }
    part.slot->inside.store(nullptr, std::memory_order_release);
    return false;
  }
  return false;
}

HRESULT EnterServer(REFCLSID clsid, uint64_t registryChanges, const std::string& path, ServerRequest& request) {
  ServerTable& table = Table();
  ThreadPart& part = threadPart;
  std::lock_guard guard(table.lock);
  if (part.slot == nullptr) part.slot = TakeSlot(table);
  std::unique_ptr<LoadedServer>& server = table.byPath[path];
  if (!server) server = std::make_unique<LoadedServer>();
  if (server->module == nullptr) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) return LastFailure();
    server->module = module;
    server->getClassObject = reinterpret_cast<DllGetClassObjectRoutine>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    server->canUnloadNow = reinterpret_cast<DllCanUnloadNowRoutine>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  }
  Remember(part, clsid, registryChanges, *server);
  request.server_ = server.get();
  request.getClassObject = server->getClassObject;
  // The lock keeps CoFreeUnusedLibraries out until the request shows.
  if (part.slot->inside.load(std::memory_order_relaxed) == nullptr) {
    part.slot->inside.store(server.get(), std::memory_order_seq_cst);
  } else {
    server->nestedRequests.fetch_add(1, std::memory_order_relaxed);
    request.counted_ = true;
  }
  return S_OK;
}

void FreeUnusedServers() {
  ServerTable& table = Table();
  std::lock_guard guard(table.lock);
  for (auto& [path, server] : table.byPath) {
    if (server->module == nullptr) continue;
    server->closing.store(true, std::memory_order_seq_cst);
    bool inUse = server->nestedRequests.load(std::memory_order_acquire) != 0;
    for (RequestSlot* slot = table.slots; slot != nullptr && !inUse; slot = slot->next)
      inUse = slot->inside.load(std::memory_order_seq_cst) == server.get();
    if (!inUse && server->canUnloadNow != nullptr && server->canUnloadNow() == S_OK) {
      server->generation.fetch_add(1, std::memory_order_release);
      FreeLibrary(server->module);
      server->module = nullptr;
      server->getClassObject = nullptr;
      server->canUnloadNow = nullptr;
    }
    server->closing.store(false, std::memory_order_seq_cst);
  }
}

}  // namespace velmor::host::com
