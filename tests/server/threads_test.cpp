// Real threads on the shared paths: the first class-object request, and the module lock
// count under concurrent factory references and instance lives.
#include <atomic>
#include <barrier>
#include <functional>
#include <thread>
#include <vector>

#include "tests/server/module_fixture.h"

namespace velmor::test {
namespace {

// Also the number of barrier parties: the barrier needs exactly this many arrivals, or
// arrive_and_wait never returns.
constexpr int threadCount = 8;

// Each thread gets its index, and all are joined before returning, so the locals a caller's lambda
// captures outlive every thread.
void RunOnThreads(const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < threadCount; ++i) threads.emplace_back(body, i);
  for (auto& thread : threads) thread.join();
}

// The barrier lets all threads make their first request together. One extra allocation shows that
// one factory was made. The lock count is one while eight references are held and drops to zero
// only after the last release.
TEST_F(ModuleTest, RacingFirstRequestsGetOneFactory) {
  long liveBefore = velmor::host::test_hooks::LiveAllocations();
  std::barrier start(threadCount);
  std::vector<void*> got(threadCount, nullptr);
  RunOnThreads([&](int i) {
    start.arrive_and_wait();
    EXPECT_EQ(DllGetClassObject(CLSID_NIVO_VELMOR, IID_IClassFactory, &got[i]), S_OK);
  });
  for (void* factory : got) EXPECT_EQ(factory, static_cast<void*>(CachedClassObject()));
  EXPECT_EQ(velmor::host::test_hooks::LiveAllocations(), liveBefore + 1) << "more than one factory was made";
  EXPECT_EQ(LockCount(), 1);
  for (void* factory : got) static_cast<IUnknown*>(factory)->Release();
  EXPECT_EQ(LockCount(), 0);
}

TEST_F(ModuleTest, ConcurrentReferencesAndInstancesKeepTheCountExact) {
  constexpr int rounds = 2000;
  std::barrier start(threadCount);
  std::atomic<int> failures{0};
  RunOnThreads([&](int) {
    start.arrive_and_wait();
    for (int round = 0; round < rounds; ++round) {
      // Each round takes the factory afresh, so the 1-to-2 and 2-to-1 steps race.
      void* factory = nullptr;
      // Failures are counted in an atomic and the round is skipped, so no thread releases an
      // object it never got.
      if (DllGetClassObject(CLSID_NIVO_VELMOR, IID_IClassFactory, &factory) != S_OK) {
        ++failures;
        continue;
      }
      void* instance = nullptr;
      if (static_cast<IClassFactory*>(factory)->CreateInstance(nullptr, IID_IDispatch, &instance) != S_OK) {
        ++failures;
      }
      // The factory goes before the instance, so the instance alone holds the lock for a while.
      static_cast<IUnknown*>(factory)->Release();
      if (instance != nullptr) static_cast<IUnknown*>(instance)->Release();
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(LockCount(), 0);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  // AddRef returning 2 shows the cache holds exactly one reference.
  EXPECT_EQ(CachedClassObject()->AddRef(), 2u) << "only the cache should hold the factory";
  CachedClassObject()->Release();
}

}  // namespace
}  // namespace velmor::test
