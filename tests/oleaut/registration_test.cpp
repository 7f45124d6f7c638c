// Type-library registration: the registry layout, finding the library again by LIBID and
// version, and unregistration removing exactly that registration.
#include "tests/oleaut/typelib_support.h"
#include "tests/support/bitness.h"

#include <vector>

namespace velmor::test {
namespace {

const char kVersionKey[] = "TypeLib\\{2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}\\1.0";
const char kInterfaceKey[] = "Interface\\{C49E2B07-81A6-4D3F-B2C5-7F1E09A6D258}";

// Opens read-only and closes right away, so only the key's presence is reported.
bool KeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The text of a value, or "<none>".
std::string Value(const std::string& path, const char* name = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<none>";
  char buffer[512] = {};
  // One byte is held back from a zero-filled buffer, so a string stored without a terminator still
  // ends in zero.
  DWORD bytes = sizeof buffer - 1, type = 0;
  LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? std::string(buffer) : "<none>";
}

void SetValue(const std::string& path, const char* value) {
  HKEY key = nullptr;
  // Creates any missing intermediate keys; a failed ASSERT here returns from SetValue only.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Writes the default value; the byte count includes the terminator.
  RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), DWORD(strlen(value) + 1));
  RegCloseKey(key);
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from a fresh registry, so registrations never carry over between tests.
    host::test_hooks::ResetRegistry();
    ASSERT_EQ(Load(VELMOR_TLB_FILE, library.Out()), S_OK);
  }
  HRESULT Register() {
    return RegisterTypeLib(library.get(), Wide(VELMOR_TLB_FILE).c_str(), Wide("/opt/velmor/").c_str());
  }
  Ref<ITypeLib> library;
};

TEST_F(Registration, WritesTheLayoutWindowsUses) {
  ASSERT_EQ(Register(), S_OK);
  const std::string v = kVersionKey, i = kInterfaceKey;
  EXPECT_EQ(Value(v), "Torvane_VELMOR 1.0 Type Library");
  // The file path sits under locale 0 and the platform subkey named by kOwnTypeLibKind.
  EXPECT_EQ(Value(v + "\\0\\" + kOwnTypeLibKind), VELMOR_TLB_FILE);
  EXPECT_EQ(Value(v + "\\FLAGS"), "0");
  EXPECT_EQ(Value(v + "\\HELPDIR"), "/opt/velmor/");
  EXPECT_EQ(Value(i), "INIVO_VELMOR");
  EXPECT_EQ(Value(i + "\\ProxyStubClsid"), "{00020424-0000-0000-C000-000000000046}");
  EXPECT_EQ(Value(i + "\\ProxyStubClsid32"), "{00020424-0000-0000-C000-000000000046}");
  EXPECT_EQ(Value(i + "\\TypeLib"), "{2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}");
  // Version is a named value on the TypeLib subkey, not a subkey of its own.
  EXPECT_EQ(Value(i + "\\TypeLib", "Version"), "1.0");
  // The coclass has no key of its own from here: its script writes it.
  EXPECT_FALSE(KeyExists("Interface\\{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}"));
}

TEST_F(Registration, RegisteredLibraryIsFoundByVersionAndLocale) {
  // Nothing has been registered yet, so lookup must fail.
  EXPECT_EQ(LoadRegTypeLib(kLibraryId, 1, 0, 0, Ref<ITypeLib>().Out()), TYPE_E_LIBNOTREGISTERED);
  ASSERT_EQ(Register(), S_OK);
  struct Case {
    WORD major, minor;
    LCID locale;
    HRESULT expected;
  };
  // A requested locale with no registration of its own falls back to the neutral one; a higher
  // minor, another major or major 0 finds nothing.
  const Case cases[] = {
      {1, 0, 0, S_OK},
      {1, 0, 0x409, S_OK},  // no English registration: the neutral one
      {1, 1, 0, TYPE_E_LIBNOTREGISTERED},
      {2, 0, 0, TYPE_E_LIBNOTREGISTERED},
      {0, 0, 0, TYPE_E_LIBNOTREGISTERED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " lcid " << c.locale);
    Ref<ITypeLib> found;
    EXPECT_EQ(LoadRegTypeLib(kLibraryId, c.major, c.minor, c.locale, found.Out()), c.expected);
    // Only rows that should succeed are opened and checked further.
    if (c.expected != S_OK) continue;
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(found->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, kLibraryId);
    found->ReleaseTLibAttr(attr);
  }
  BSTR path = nullptr;
  ASSERT_EQ(QueryPathOfRegTypeLib(kLibraryId, 1, 0, 0, &path), S_OK);
  EXPECT_EQ(Take(path), VELMOR_TLB_FILE);
}

TEST_F(Registration, HighestMinorVersionWins) {
  ASSERT_EQ(Register(), S_OK);
  // A later 1.a registration pointing at the test library's file.
  SetValue("TypeLib\\{2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}\\1.a\\0\\win32", VELMOR_TEST_TLB_FILE);
  BSTR path = nullptr;
  // Asking for 1.0 yields the 1.a registration: the minor part is read as hexadecimal, so ten
  // beats zero.
  ASSERT_EQ(QueryPathOfRegTypeLib(kLibraryId, 1, 0, 0, &path), S_OK);
  EXPECT_EQ(Take(path), VELMOR_TEST_TLB_FILE);
}

TEST_F(Registration, UnregistrationRemovesExactlyThatRegistration) {
  ASSERT_EQ(Register(), S_OK);
  // An unrelated interface pointing at another library, which unregistration must leave alone.
  SetValue("Interface\\{11111111-2222-3333-4444-555555555555}\\TypeLib", "{00000000-0000-0000-0000-000000000001}");
  ASSERT_EQ(UnRegisterTypeLib(kLibraryId, 1, 0, 0, kOwnSysKind), S_OK);
  EXPECT_FALSE(KeyExists("TypeLib\\{2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}"));
  EXPECT_FALSE(KeyExists(kInterfaceKey));
  EXPECT_TRUE(KeyExists("Interface\\{11111111-2222-3333-4444-555555555555}"));
  // The stdole2 registration that ResetRegistry put in place survives.
  EXPECT_EQ(Value("TypeLib\\{00020430-0000-0000-C000-000000000046}\\2.0\\0\\win32"), "stdole2.tlb");
  EXPECT_EQ(LoadRegTypeLib(kLibraryId, 1, 0, 0, Ref<ITypeLib>().Out()), TYPE_E_LIBNOTREGISTERED);
  // Nothing left to remove.
  EXPECT_EQ(UnRegisterTypeLib(kLibraryId, 1, 0, 0, kOwnSysKind), TYPE_E_REGISTRYACCESS);
}

TEST_F(Registration, AnotherLocaleKeepsTheVersionAndItsInterfaces) {
  ASSERT_EQ(Register(), S_OK);
  const std::string v = kVersionKey;
  // A second locale under the same version, so the version key and the interface still have a user
  // after locale 0 goes.
  SetValue(v + "\\409\\win32", VELMOR_TLB_FILE);
  ASSERT_EQ(UnRegisterTypeLib(kLibraryId, 1, 0, 0, kOwnSysKind), S_OK);
  // Only the locale-0 subkey goes; FLAGS, the 409 registration and the interface key stay.
  EXPECT_FALSE(KeyExists(v + "\\0"));
  EXPECT_EQ(Value(v + "\\409\\win32"), VELMOR_TLB_FILE);
  EXPECT_EQ(Value(v + "\\FLAGS"), "0");
  EXPECT_TRUE(KeyExists(kInterfaceKey));
}

TEST(FreshRegistry, Stdole2IsRegisteredByBareNameAndLoadsFromTheSystemFolder) {
  host::test_hooks::ResetRegistry();
  BSTR path = nullptr;
  ASSERT_EQ(QueryPathOfRegTypeLib(kStdoleId, 2, 0, 0, &path), S_OK);
  // stdole2 is registered by bare file name, with no folder.
  EXPECT_EQ(Take(path), "stdole2.tlb");
  Ref<ITypeLib> stdole;
  // Locale 0x409 falls back to the neutral registration, and the bare name resolves in the system
  // folder.
  ASSERT_EQ(LoadRegTypeLib(kStdoleId, 2, 0, 0x409, stdole.Out()), S_OK);
  Ref<ITypeInfo> dispatch;
  EXPECT_EQ(stdole->GetTypeInfoOfGuid(IID_IDispatch, dispatch.Out()), S_OK);
}

// Registration that cannot read a type's description says so: it never answers S_OK with
// an interface left out of HKCR\Interface.
TEST_F(Registration, AllocationFailuresAreReportedNotSkipped) {
  // Fails allocation number n on each pass; the loop ends on the first pass that makes fewer than
  // n allocations, where no failure was injected.
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    host::test_hooks::ResetRegistry();
    host::test_hooks::FailAllocationAt(n);
    const HRESULT hr = Register();
    // Read before injection is switched off, so the count belongs to this Register call.
    const bool done = host::test_hooks::AllocationCount() < n;
    // Switched off before the checks, so later assertions and the next ResetRegistry are
    // unaffected.
    host::test_hooks::FailAllocationAt(0);
    if (done) {
      EXPECT_EQ(hr, S_OK);
      break;
    }
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    if (hr == S_OK) {
      EXPECT_TRUE(KeyExists(kInterfaceKey));
    }
  }
  // A failure on the way kept nothing half made: the dual interface still shows the seven
  // functions it inherits from the library it imports.
  Ref<ITypeInfo> info;
  // The fixture's library, loaded before the loop, must still show all seven inherited functions
  // after the failed runs.
  ASSERT_EQ(library->GetTypeInfoOfGuid(kInterfaceId, info.Out()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->cFuncs, 7);
  info->ReleaseTypeAttr(attr);
}

TEST(AllocationFailures, LoadingAndReadingRecoverWithoutLeaks) {
  host::test_hooks::ResetRegistry();
  // Taken after the reset, so each pass must return to exactly this count.
  long baseline = host::test_hooks::LiveAllocations();
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    host::test_hooks::FailAllocationAt(n);
    Ref<ITypeLib> library;
    HRESULT hr = LoadRegTypeLib(kStdoleId, 2, 0, 0, library.Out());
    Ref<ITypeInfo> info;
    TYPEATTR* attr = nullptr;
    FUNCDESC* func = nullptr;
    BSTR name = nullptr;
    // Each step runs only if the previous ones succeeded, so an injected failure stops the chain
    // where it hits.
    if (SUCCEEDED(hr)) hr = library->GetTypeInfoOfGuid(IID_IDispatch, info.Out());
    if (SUCCEEDED(hr)) hr = info->GetTypeAttr(&attr);
    if (SUCCEEDED(hr)) hr = info->GetFuncDesc(0, &func);
    if (SUCCEEDED(hr)) hr = info->GetDocumentation(func->memid, &name, nullptr, nullptr, nullptr);
    bool done = host::test_hooks::AllocationCount() < n;
    host::test_hooks::FailAllocationAt(0);
    if (!done) {
      // Only a pass where the failure really fired must report out-of-memory.
      EXPECT_EQ(hr, E_OUTOFMEMORY);
    }
    // Everything handed out is released before counting, whether the pass failed or not.
    if (attr) info->ReleaseTypeAttr(attr);
    if (func) info->ReleaseFuncDesc(func);
    SysFreeString(name);
    info.Reset();
    library.Reset();
    // Success or failure, no pass may leave an allocation behind.
    EXPECT_EQ(host::test_hooks::LiveAllocations(), baseline);
    if (done) {
      EXPECT_EQ(hr, S_OK);
      break;
    }
  }
}

}  // namespace
}  // namespace velmor::test
