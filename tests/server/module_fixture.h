// A fresh attach of the server module for each test, and the small helpers its tests share.
#pragma once

#include <gtest/gtest.h>

#include "platform/host/testing.h"
#include "server/entry_points.h"
#include "server/identifiers.h"
#include "server/server_module.h"

// The server suites test the server's own names.
using namespace velmor::server;
namespace velmor::test {

// Any handle will do: nothing in these tests asks for the module's file.
inline HINSTANCE const testInstance = reinterpret_cast<HINSTANCE>(0x7150000);

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { Attach(); }
  void TearDown() override {
    if (attached_) Detach();
    velmor::host::test_hooks::FailAllocationAt(0);
  }
  void Attach() {
    ASSERT_TRUE(DllMain(testInstance, DLL_PROCESS_ATTACH, nullptr));
    attached_ = true;
  }
  void Detach() {
    ASSERT_TRUE(DllMain(testInstance, DLL_PROCESS_DETACH, nullptr));
    attached_ = false;
  }

  static LONG LockCount() { return serverModule.lockCount; }
  static IUnknown* CachedClassObject() { return objectMap[0].classObject; }
  static int TermCallbackCount() {
    int count = 0;
    for (TermCallbackNode* node = serverModule.termCallbacks; node != nullptr; node = node->next) ++count;
    return count;
  }
  // The cached factory, asked for IClassFactory (so it locks the module while held).
  static IClassFactory* GetFactory() {
    void* factory = nullptr;
    EXPECT_EQ(DllGetClassObject(CLSID_NIVO_VELMOR, IID_IClassFactory, &factory), S_OK);
    return static_cast<IClassFactory*>(factory);
  }

 private:
  bool attached_ = false;
};

// A pointer value no call should leave behind, to see that failures null the out pointer.
inline void* const untouched = reinterpret_cast<void*>(0x5A5A5A5A);

}  // namespace velmor::test
