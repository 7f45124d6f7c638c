// The COM runtime keeps a server loaded while it asks it for a class object, even when
// unused libraries are freed in the middle of that request.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/host/testing.h"
#include "platform/platform.h"

namespace {

// {5B0E2C20-7D3A-4C6E-9A21-3F4D5E6A7B80} and {5B0E2C21-...}, served (or rather not) by the
// fixture module.
const CLSID fixtureClass = {0x5B0E2C20, 0x7D3A, 0x4C6E, {0x9A, 0x21, 0x3F, 0x4D, 0x5E, 0x6A, 0x7B, 0x80}};
const CLSID secondFixtureClass = {0x5B0E2C21, 0x7D3A, 0x4C6E, {0x9A, 0x21, 0x3F, 0x4D, 0x5E, 0x6A, 0x7B, 0x80}};

bool freeDuringRequest = false;
int freedDuringRequest = 0;
bool nestDuringRequest = false;

}  // namespace

// Called by the fixture module's DllGetClassObject, from inside the server: frees the unused
// libraries, first from inside a second request the server makes itself when asked to nest.
extern "C" __attribute__((visibility("default"))) void VelmorTestDuringGetClassObject() {
  if (nestDuringRequest) {
    nestDuringRequest = false;
    void* object = nullptr;
    CoGetClassObject(secondFixtureClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &object);
  }
  if (!freeDuringRequest) return;
  CoFreeUnusedLibraries();
  ++freedDuringRequest;
}

namespace velmor::test {
namespace {

bool IsMapped(const char* path) {
  void* loaded = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (loaded) dlclose(loaded);
  return loaded != nullptr;
}

void RegisterFixture(const std::string& classText) {
  const std::string key = "CLSID\\" + classText + "\\InprocServer32";
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  const std::string path = VELMOR_TEST_ATTACH_MODULE;
  ASSERT_EQ(RegSetValueExA(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>(path.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

// The server says it may be unloaded at any time, and while it answers DllGetClassObject
// the unused libraries are freed: the module must still be there when the call returns
// into it, and the runtime keeps it until a later free. The first round finds the server
// through the registry, the second among the loaded ones; the third frees from inside a
// request the server makes from inside the first, and again once it is back in the first.
TEST(ClassObjectUnloading, FreeingDuringTheRequestLeavesTheServerLoaded) {
  velmor::host::test_hooks::ResetRegistry();
  RegisterFixture("{5B0E2C20-7D3A-4C6E-9A21-3F4D5E6A7B80}");
  RegisterFixture("{5B0E2C21-7D3A-4C6E-9A21-3F4D5E6A7B80}");

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    freedDuringRequest = 0;
    freeDuringRequest = true;
    nestDuringRequest = round == 2;
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoGetClassObject(fixtureClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    freeDuringRequest = false;
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(freedDuringRequest, round == 2 ? 2 : 1);
    EXPECT_TRUE(IsMapped(VELMOR_TEST_ATTACH_MODULE));
  }
  // Loaded still, held by the runtime; the next free unloads it.
  CoFreeUnusedLibraries();
  EXPECT_FALSE(IsMapped(VELMOR_TEST_ATTACH_MODULE));
  velmor::host::test_hooks::ResetRegistry();
}

}  // namespace
}  // namespace velmor::test
