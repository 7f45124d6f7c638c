// The host COM runtime: GUID text, ProgID lookup, creation through InprocServer32 and the
// unloading of servers no longer in use.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/host/testing.h"

namespace velmor::test {
namespace {

const CLSID classId = {0x6D2C4A91, 0x3B7E, 0x4F05, {0x9C, 0x18, 0x2E, 0x7A, 0x5B, 0x0D, 0x4C, 0x63}};

void SetDefault(const std::string& key, const std::string& text) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(text.size() + 1));
  RegCloseKey(handle);
}

typedef HRESULT(STDAPICALLTYPE* ExportRoutine)();

class ComRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { velmor::host::test_hooks::ResetRegistry(); }
};

TEST_F(ComRuntimeTest, GuidTextRoundTripsAndMalformedTextIsRefused) {
  OLECHAR text[39];
  ASSERT_EQ(StringFromGUID2(classId, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}");
  EXPECT_EQ(StringFromGUID2(classId, text, 38), 0);

  CLSID parsed{};
  ASSERT_EQ(CLSIDFromString(text, &parsed), S_OK);
  EXPECT_TRUE(IsEqualGUID(parsed, classId));
  for (const OLECHAR* bad : {OLESTR("{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C6}"), OLESTR("{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63"),
                             OLESTR("{6D2C4A91:3B7E-4F05-9C18-2E7A5B0D4C63}"), OLESTR("{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C6G}")}) {
    EXPECT_EQ(CLSIDFromString(bad, &parsed), CO_E_CLASSSTRING);
  }
}

TEST_F(ComRuntimeTest, ProgIdsNameTheirClassDirectlyOrThroughCurVer) {
  SetDefault("Direct.Name\\CLSID", "{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}");
  SetDefault("Versionless.Name\\CurVer", "Direct.Name");
  SetDefault("Broken.Name\\CLSID", "not a guid");
  SetDefault("Loop.A\\CurVer", "Loop.B");
  SetDefault("Loop.B\\CurVer", "Loop.A");
  struct Case {
    const OLECHAR* progId;
    HRESULT result;
  } cases[] = {
      {OLESTR("Direct.Name"), S_OK},
      {OLESTR("versionless.name"), S_OK},
      {OLESTR("Broken.Name"), CO_E_CLASSSTRING},
      {OLESTR("Loop.A"), CO_E_CLASSSTRING},
      {OLESTR("Not.Registered"), CO_E_CLASSSTRING},
  };
  for (const Case& c : cases) {
    CLSID found{};
    EXPECT_EQ(CLSIDFromProgID(c.progId, &found), c.result);
    if (c.result == S_OK) {
      EXPECT_TRUE(IsEqualGUID(found, classId));
    }
  }
}

TEST_F(ComRuntimeTest, CreationFailuresNameTheirCause) {
  void* object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);

  SetDefault("CLSID\\{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}\\InprocServer32", "/nonexistent/Torvane_VELMOR.so");
  EXPECT_EQ(CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(object, nullptr);
}

// Registered by the module itself, created through the registry, and unloaded once unused.
TEST_F(ComRuntimeTest, CreatesThroughTheRegistryAndUnloadsUnusedServers) {
  HMODULE module = LoadLibraryA(VELMOR_HOST_MODULE);
  ASSERT_NE(module, nullptr);
  auto registerServer = reinterpret_cast<ExportRoutine>(reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
  auto canUnloadNow = reinterpret_cast<ExportRoutine>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  ASSERT_EQ(registerServer(), S_OK);

  CLSID found{};
  ASSERT_EQ(CLSIDFromProgID(OLESTR("Torvane_VELMOR.NIVO_VELMOR"), &found), S_OK);
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(CoCreateInstance(found, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&dispatch)),
            S_OK);
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  CoFreeUnusedLibraries();  // in use: stays loaded
  UINT count = 0;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  dispatch->Release();
  EXPECT_EQ(canUnloadNow(), S_OK);
  CoFreeUnusedLibraries();
  // Our own reference keeps the module mapped; the runtime's is gone.
  EXPECT_EQ(canUnloadNow(), S_OK);
  EXPECT_TRUE(FreeLibrary(module));
}

// The runtime keeps where a class's server is, but a change to the registry is seen by the
// very next creation, while the server itself stays loaded.
TEST_F(ComRuntimeTest, CreationFollowsTheRegistryAsItChanges) {
  HMODULE module = LoadLibraryA(VELMOR_HOST_MODULE);
  ASSERT_NE(module, nullptr);
  auto serverExport = [module](const char* name) {
    return reinterpret_cast<ExportRoutine>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  };
  auto create = [] {
    IUnknown* object = nullptr;
    const HRESULT hr = CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                        reinterpret_cast<void**>(&object));
    if (object) object->Release();
    return hr;
  };
  ASSERT_EQ(serverExport("DllRegisterServer")(), S_OK);
  EXPECT_EQ(create(), S_OK);
  EXPECT_EQ(create(), S_OK);
  ASSERT_EQ(serverExport("DllUnregisterServer")(), S_OK);
  EXPECT_EQ(create(), REGDB_E_CLASSNOTREG);
  ASSERT_EQ(serverExport("DllRegisterServer")(), S_OK);
  EXPECT_EQ(create(), S_OK);
  SetDefault("CLSID\\{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}\\InprocServer32", "/nonexistent/Torvane_VELMOR.so");
  EXPECT_EQ(create(), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  // A registry loaded whole is a change as well.
  velmor::host::test_hooks::ResetRegistry();
  EXPECT_EQ(create(), REGDB_E_CLASSNOTREG);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(FreeLibrary(module));
}

// Creation on one thread while another frees unused libraries: the module is never
// unloaded under a creation, and every creation succeeds; under the sanitizers, the
// runtime's list of servers is shared without a race. (The modules tests free the unused
// libraries from inside a class-object request, where the fault shows every time.)
// The releases are kept apart from
// the freeing, as in an apartment where both happen on one thread: on its way out of the
// last Release the module's code is still running, and no runtime can tell when it is done.
TEST_F(ComRuntimeTest, CreationRacingTheFreeingOfUnusedLibraries) {
  HMODULE module = LoadLibraryA(VELMOR_HOST_MODULE);
  ASSERT_NE(module, nullptr);
  auto registerServer = reinterpret_cast<ExportRoutine>(reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
  ASSERT_EQ(registerServer(), S_OK);
  EXPECT_TRUE(FreeLibrary(module));

  std::mutex releasing;
  std::atomic<bool> creating{true};
  std::thread freeing([&] {
    while (creating.load()) {
      std::lock_guard<std::mutex> guard(releasing);
      CoFreeUnusedLibraries();
    }
  });
  int failures = 0;
  for (int i = 0; i < 2000; ++i) {
    IUnknown* object = nullptr;
    if (CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)) != S_OK ||
        object == nullptr) {
      ++failures;
      continue;
    }
    std::lock_guard<std::mutex> guard(releasing);
    object->Release();
  }
  creating = false;
  freeing.join();
  EXPECT_EQ(failures, 0);
  CoFreeUnusedLibraries();
}

}  // namespace
}  // namespace velmor::test
