// Every allocation of a creation fails in turn: the caller gets E_OUTOFMEMORY, the module
// lock count and the cache are as before, and nothing is left allocated.
#include <functional>

#include "server/class_instance.h"
#include "tests/server/module_fixture.h"

namespace velmor::test {
namespace {

using velmor::host::test_hooks::AllocationCount;
using velmor::host::test_hooks::FailAllocationAt;
using velmor::host::test_hooks::LiveAllocations;

// An outer object for the aggregated case that refuses every interface and whose AddRef and
// Release only return fixed numbers, so whatever the creation does to it leaves no count behind to
// check.
struct IUnknownStandIn : IUnknown {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

struct Creation {
  const char* what;
  // Makes the object (the factory held for a while already, except for "ClassFactory").
  std::function<HRESULT(IClassFactory* factory, void** object)> create;
};

class OutOfMemory : public ModuleTest, public ::testing::WithParamInterface<Creation> {};

// The n-th allocation fails on each round. A run that makes fewer than n allocations met no
// failure and must succeed, which ends the loop. For example, a creation making two allocations
// fails at n = 1 and n = 2, then succeeds at n = 3.
TEST_P(OutOfMemory, EachFailingAllocationLeavesNoTrace) {
  const Creation& c = GetParam();
  bool forFactory = std::string(c.what) == "ClassFactory";
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    // The factory is taken before the failure is armed, so its own making is never the failing
    // allocation, and lockBefore already holds its lock.
    IClassFactory* factory = forFactory ? nullptr : GetFactory();
    LONG lockBefore = LockCount();
    long liveBefore = LiveAllocations();
    void* object = untouched;
    FailAllocationAt(n);
    HRESULT result = c.create(factory, &object);
    bool reachedTheEnd = AllocationCount() < n;
    // Disarmed before the checks and releases, so cleanup cannot hit the failing allocation.
    FailAllocationAt(0);
    if (reachedTheEnd) {
      ASSERT_EQ(result, S_OK);
      static_cast<IUnknown*>(object)->Release();
      if (factory != nullptr) factory->Release();
      break;
    }
    EXPECT_EQ(result, E_OUTOFMEMORY);
    EXPECT_EQ(LockCount(), lockBefore);
    EXPECT_EQ(LiveAllocations(), liveBefore);
    if (forFactory) {
      EXPECT_EQ(object, nullptr);
      EXPECT_EQ(CachedClassObject(), nullptr) << "a failed creation must leave the cache empty";
    }
    // Each round gives back the factory it took, so the count can return to zero.
    if (factory != nullptr) factory->Release();
  }
  EXPECT_EQ(LockCount(), 0);
}

// At namespace scope so the capture-free creation lambda can reach it.
IUnknownStandIn outerStandIn;

INSTANTIATE_TEST_SUITE_P(
    Cases, OutOfMemory,
    ::testing::Values(
        Creation{"ClassFactory",
                 [](IClassFactory*, void** object) {
                   return DllGetClassObject(CLSID_NIVO_VELMOR, IID_IClassFactory, object);
                 }},
        Creation{"Standalone",
                 [](IClassFactory* factory, void** object) {
                   return factory->CreateInstance(nullptr, IID_IDispatch, object);
                 }},
        Creation{"Aggregated",
                 [](IClassFactory* factory, void** object) {
                   return factory->CreateInstance(&outerStandIn, IID_IUnknown, object);
                 }}),
    [](const auto& info) { return std::string(info.param.what); });

// Failing the first allocation makes AddTermCallback fail with E_OUTOFMEMORY. If the callback had
// been added anyway, Detach in TearDown would run it and report the failure.
TEST_F(ModuleTest, TermCallbackWithoutMemoryIsNotAdded) {
  long liveBefore = LiveAllocations();
  FailAllocationAt(1);
  EXPECT_EQ(AddTermCallback(
                &serverModule, [](void*) { ADD_FAILURE() << "must not run"; }, nullptr),
            E_OUTOFMEMORY);
  FailAllocationAt(0);
  EXPECT_EQ(TermCallbackCount(), 0);
  EXPECT_EQ(LiveAllocations(), liveBefore);
}

}  // namespace
}  // namespace velmor::test
