// The host module loaded and freed again and again inside one process, as a client that
// creates, releases and lets the runtime unload the server does: every load attaches a fresh
// module, and every free detaches it and drops the type information it loaded.
#include <gtest/gtest.h>

#include "platform/host/testing.h"
#include "platform/platform.h"
#include "server/identifiers.h"
#include "tests/support/bitness.h"

namespace velmor::test {
namespace {

using velmor::host::test_hooks::LiveAllocations;

typedef HRESULT(STDAPICALLTYPE* GetClassObjectRoutine)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* PlainRoutine)();

constexpr DISPID kInvokeId = 0x60010003;

struct Exports {
  GetClassObjectRoutine getClassObject;
  PlainRoutine canUnloadNow;
};

Exports Find(HMODULE module) {
  return {reinterpret_cast<GetClassObjectRoutine>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject"))),
          reinterpret_cast<PlainRoutine>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")))};
}

// Creates an instance through the module's class object, maps "Invoke" through it and
// releases everything; the result of GetIDsOfNames.
HRESULT MapInvokeThroughFreshInstance(const Exports& exports, DISPID& id) {
  IClassFactory* factory = nullptr;
  HRESULT hr = exports.getClassObject(CLSID_NIVO_VELMOR, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  IDispatch* dispatch = nullptr;
  hr = factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  factory->Release();
  if (FAILED(hr)) return hr;
  OLECHAR nameText[] = {'I', 'n', 'v', 'o', 'k', 'e', 0};
  LPOLESTR name = nameText;
  hr = dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id);
  dispatch->Release();
  return hr;
}

class ModuleReload : public ::testing::Test {
 protected:
  void SetUp() override {
    velmor::host::test_hooks::ResetRegistry();
    HMODULE module = LoadLibraryA(VELMOR_HOST_MODULE);
    ASSERT_NE(nullptr, module);
    auto registerServer = reinterpret_cast<PlainRoutine>(reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
    ASSERT_NE(nullptr, registerServer);
    ASSERT_EQ(S_OK, registerServer());
    ASSERT_TRUE(FreeLibrary(module));
  }
  void TearDown() override { velmor::host::test_hooks::ResetRegistry(); }
};

TEST_F(ModuleReload, EachLoadIsFreshAndEachFreeDropsTheTypeInformation) {
  const long baseline = LiveAllocations();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HMODULE module = LoadLibraryA(VELMOR_HOST_MODULE);
    ASSERT_NE(nullptr, module);
    Exports exports = Find(module);
    ASSERT_NE(nullptr, exports.getClassObject);
    ASSERT_NE(nullptr, exports.canUnloadNow);
    EXPECT_EQ(S_OK, exports.canUnloadNow()) << "a fresh module holds nothing";

    DISPID id = DISPID_UNKNOWN;
    ASSERT_EQ(S_OK, MapInvokeThroughFreshInstance(exports, id));
    EXPECT_EQ(kInvokeId, id);
    EXPECT_EQ(S_OK, exports.canUnloadNow()) << "everything was released";
    // Released instances leave the module's type information and name cache in place ...
    EXPECT_GT(LiveAllocations(), baseline);

    ASSERT_TRUE(FreeLibrary(module));
    // ... until the detach drops them.
    EXPECT_EQ(baseline, LiveAllocations());
    char path[MAX_PATH];
    EXPECT_EQ(0u, GetModuleFileNameA(module, path, MAX_PATH)) << "the handle is gone with the module";
  }
}

TEST_F(ModuleReload, TypeInformationLivesAsLongAsTheLoadedModule) {
  HMODULE module = LoadLibraryA(VELMOR_HOST_MODULE);
  ASSERT_NE(nullptr, module);
  DISPID id = DISPID_UNKNOWN;
  ASSERT_EQ(S_OK, MapInvokeThroughFreshInstance(Find(module), id));

  // Unregistering the library does not touch what a loaded module already holds ...
  ASSERT_EQ(S_OK, UnRegisterTypeLib(LIBID_Torvane_VELMOR, 1, 0, 0, kOwnSysKind));
  EXPECT_EQ(S_OK, MapInvokeThroughFreshInstance(Find(module), id));
  ASSERT_TRUE(FreeLibrary(module));

  // ... but a module loaded again starts empty and has to find the library anew.
  module = LoadLibraryA(VELMOR_HOST_MODULE);
  ASSERT_NE(nullptr, module);
  Exports exports = Find(module);
  EXPECT_TRUE(FAILED(MapInvokeThroughFreshInstance(exports, id)));
  EXPECT_EQ(S_OK, exports.canUnloadNow());
  ASSERT_TRUE(FreeLibrary(module));
}

}  // namespace
}  // namespace velmor::test
