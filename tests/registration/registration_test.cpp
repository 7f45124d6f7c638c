// Self-registration: DllRegisterServer and DllUnregisterServer, through the host module's
// exports and, where a test needs a module file of its own making, through the server
// linked into this program with its module handle mapped to that file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/testing.h"
#include "platform/host/text/text_unicode.h"
#include "registration/registration.h"
#include "server/entry_points.h"
#include "server/server_module.h"
#include "tests/support/bitness.h"
#include "tests/support/files.h"
#include "tests/support/loaded_module.h"

using namespace velmor::server;
using velmor::HresultFromLastError;

namespace fs = std::filesystem;
namespace host = velmor::host;

namespace velmor::test {
namespace {

const std::string ClassKey = "CLSID\\{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}";
const std::string LibraryKey = "TypeLib\\{2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}";
const std::string InterfaceKey = "Interface\\{C49E2B07-81A6-4D3F-B2C5-7F1E09A6D258}";

// HKEY_CLASSES_ROOT as lines: "key" for every key, "key:name=text" for every string value.
using Lines = std::set<std::string>;

// Walks a registry snapshot depth-first; the root has an empty path and gets no line of its own,
// and an empty value name prints as @. Example: a default value "x.so\0" under
// CLSID\{...}\InprocServer32 becomes "CLSID\{...}\InprocServer32:@=x.so".
void Flatten(const host::registry::StoredKey& key, const std::string& path, Lines& lines) {
  if (!path.empty()) lines.insert(path);
  using host::text::Utf16ToUtf8Lossy;
  for (const auto& value : key.values) {
    std::u16string text = host::text::Utf16FromBytes(value.data.data(), value.data.size());
    // REG_SZ data is stored with its terminating NUL, which is dropped so the text compares with
    // plain strings.
    if (value.type == REG_SZ && !text.empty() && text.back() == u'\0') text.pop_back();
    lines.insert(path + ":" + (value.name.empty() ? "@" : Utf16ToUtf8Lossy(value.name)) + "=" + Utf16ToUtf8Lossy(text));
  }
  for (const auto& child : key.subkeys) {
    std::string name = Utf16ToUtf8Lossy(child.name);
    Flatten(child, path.empty() ? name : path + "\\" + name, lines);
  }
}

Lines ClassesRoot() {
  Lines lines;
  Flatten(host::registry::Snapshot(HKEY_CLASSES_ROOT), "", lines);
  return lines;
}

// The rows the class's script writes, for a module at `module`.
Lines ScriptRows(const std::string& module) {
  // The bare CLSID key appears here because the reset registry lacks it; registering creates it,
  // and it is the one key left after unregistering.
  const std::string cls = "{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}";
  return {
      "Torvane_VELMOR.NIVO_VELMOR.1",
      "Torvane_VELMOR.NIVO_VELMOR.1:@=NIVO_VELMOR Class",
      "Torvane_VELMOR.NIVO_VELMOR.1\\CLSID",
      "Torvane_VELMOR.NIVO_VELMOR.1\\CLSID:@=" + cls,
      "Torvane_VELMOR.NIVO_VELMOR",
      "Torvane_VELMOR.NIVO_VELMOR:@=NIVO_VELMOR Class",
      "Torvane_VELMOR.NIVO_VELMOR\\CLSID",
      "Torvane_VELMOR.NIVO_VELMOR\\CLSID:@=" + cls,
      "Torvane_VELMOR.NIVO_VELMOR\\CurVer",
      "Torvane_VELMOR.NIVO_VELMOR\\CurVer:@=Torvane_VELMOR.NIVO_VELMOR.1",
      "CLSID",
      ClassKey,
      ClassKey + ":@=NIVO_VELMOR Class",
      ClassKey + "\\ProgID",
      ClassKey + "\\ProgID:@=Torvane_VELMOR.NIVO_VELMOR.1",
      ClassKey + "\\VersionIndependentProgID",
      ClassKey + "\\VersionIndependentProgID:@=Torvane_VELMOR.NIVO_VELMOR",
      ClassKey + "\\Programmable",
      ClassKey + "\\InprocServer32",
      ClassKey + "\\InprocServer32:@=" + module,
      ClassKey + "\\InprocServer32:ThreadingModel=Apartment",
      ClassKey + "\\Control",
      ClassKey + "\\ToolboxBitmap32",
      ClassKey + "\\ToolboxBitmap32:@=" + module + ", 101",
      ClassKey + "\\MiscStatus",
      ClassKey + "\\MiscStatus:@=0",
      ClassKey + "\\MiscStatus\\1",
      ClassKey + "\\MiscStatus\\1:@=131473",
      ClassKey + "\\TypeLib",
      ClassKey + "\\TypeLib:@={2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}",
      ClassKey + "\\Version",
      ClassKey + "\\Version:@=1.0",
  };
}

// The type library's registration: under its LIBID, version 1.0, locale 0, and the system
// kind of the module's bitness.
Lines LibraryRows(const std::string& path, const std::string& helpDirectory) {
  // HELPDIR is the module's folder with its trailing separator, as FolderOf returns it;
  // kOwnTypeLibKind follows this build's bitness.
  return {
      LibraryKey,
      LibraryKey + "\\1.0",
      LibraryKey + "\\1.0:@=Torvane_VELMOR 1.0 Type Library",
      LibraryKey + "\\1.0\\0",
      LibraryKey + "\\1.0\\0\\" + kOwnTypeLibKind,
      LibraryKey + "\\1.0\\0\\" + kOwnTypeLibKind + ":@=" + path,
      LibraryKey + "\\1.0\\FLAGS",
      LibraryKey + "\\1.0\\FLAGS:@=0",
      LibraryKey + "\\1.0\\HELPDIR",
      LibraryKey + "\\1.0\\HELPDIR:@=" + helpDirectory,
  };
}

// Stops at the first missing line and reports only that one, so a wholly missing registration
// gives a single failure.
bool Contains(const Lines& all, const Lines& part) {
  for (const auto& line : part) {
    if (!all.count(line)) {
      ADD_FAILURE() << "missing: " << line;
      return false;
    }
  }
  return true;
}

// Lines of `after` that are not in `before`, and the other way round.
Lines Minus(const Lines& a, const Lines& b) {
  Lines result;
  for (const auto& line : a)
    if (!b.count(line)) result.insert(line);
  return result;
}

// rfind with position 0 is a starts-with test, so it matches key lines and value lines under the
// prefix alike.
bool UnderAny(const Lines& lines, const std::string& prefix) {
  for (const auto& line : lines)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

// The server linked into this program, attached under a made-up handle whose file is `path`.
class MappedServer {
 public:
  // The path is mapped before process attach and unmapped after detach, so DllMain and the
  // registration calls between them see `path` as the module's file.
  explicit MappedServer(const std::string& path) {
    host::test_hooks::MapModulePath(handle, path.c_str());
    DllMain(handle, DLL_PROCESS_ATTACH, nullptr);
  }
  ~MappedServer() {
    DllMain(handle, DLL_PROCESS_DETACH, nullptr);
    host::test_hooks::UnmapModulePath(handle);
  }
  static inline HINSTANCE const handle = reinterpret_cast<HINSTANCE>(0x7A110000);
};

class RegistrationTest : public ::testing::Test {
 protected:
  // Every test starts from a reset registry, and fresh records that state for later comparisons.
  void SetUp() override {
    host::test_hooks::ResetRegistry();
    fresh = ClassesRoot();
  }
  // Faults and allocation failures are cleared even when an ASSERT ends a test early, so they
  // cannot carry into the next test.
  void TearDown() override {
    host::test_hooks::ClearRegistryFaults();
    host::test_hooks::FailAllocationAt(0);
  }
  Lines fresh;
};

// Keeps everything up to and including the last '/': "/opt/x.so" gives "/opt/"; with no '/', npos
// + 1 wraps to 0 and the result is empty.
std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }

TEST_F(RegistrationTest, RegistersThroughExportsAndUnregistersBackToTheFreshRegistry) {
  LoadedModule module(VELMOR_HOST_MODULE);
  ASSERT_TRUE(module.ok());
  const std::string path = fs::absolute(VELMOR_HOST_MODULE).string();

  ASSERT_EQ(module.Register(), S_OK);
  Lines registered = ClassesRoot();
  EXPECT_TRUE(Contains(registered, ScriptRows(path)));
  EXPECT_TRUE(Contains(registered, LibraryRows(path, FolderOf(path))));
  EXPECT_TRUE(UnderAny(registered, InterfaceKey));

  // Again: the same content.
  ASSERT_EQ(module.Register(), S_OK);
  EXPECT_EQ(ClassesRoot(), registered);

  ASSERT_EQ(module.Unregister(), S_OK);
  Lines left = ClassesRoot();
  // CLSID is the only line left over, since unregistering does not remove the shared parent key.
  EXPECT_EQ(Minus(left, fresh), Lines{"CLSID"}) << "only the CLSID key stays";
  EXPECT_TRUE(Minus(fresh, left).empty());
}

TEST_F(RegistrationTest, ReRegistrationDropsWhatOthersAddedUnderTheClassKey) {
  LoadedModule module(VELMOR_HOST_MODULE);
  ASSERT_EQ(module.Register(), S_OK);
  Lines once = ClassesRoot();

  HKEY added = nullptr;
  // The added key is two levels deep, so the re-registration has to remove a whole subtree under
  // the class key.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, (ClassKey + "\\Added\\Deeper").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &added, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(added);

  ASSERT_EQ(module.Register(), S_OK);
  EXPECT_EQ(ClassesRoot(), once);
}

TEST_F(RegistrationTest, UnregisteringWhatWasNeverRegisteredSucceedsAndChangesNothing) {
  LoadedModule module(VELMOR_HOST_MODULE);
  EXPECT_EQ(module.Unregister(), S_OK);
  EXPECT_EQ(ClassesRoot(), fresh);
}

// Module paths are registered exactly as the module's file reads, whatever they hold.
TEST_F(RegistrationTest, RegistersTheModulePathUnchanged) {
  struct Case {
    const char* folder;
    const char* file;
  } cases[] = {
      {"Torvane's folder", "Torvane_VELMOR.so"},
      {"Program Files/Long Folder Name With Spaces", "Torvane VELMOR.so"},
      {"nodots", "Torvane_VELMOR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // The fixture resets only once per test, so each case resets the registry itself.
    host::test_hooks::ResetRegistry();
    ScratchFolder scratch;
    std::string path = scratch.Copy(VELMOR_HOST_MODULE, std::string(c.folder) + "/" + c.file);
    LoadedModule module(path);
    ASSERT_TRUE(module.ok());
    ASSERT_EQ(module.Register(), S_OK);
    Lines registered = ClassesRoot();
    EXPECT_TRUE(Contains(registered, ScriptRows(path)));
    EXPECT_TRUE(Contains(registered, LibraryRows(path, FolderOf(path))));
    EXPECT_EQ(module.Unregister(), S_OK);
    EXPECT_EQ(Minus(ClassesRoot(), fresh), Lines{"CLSID"});
  }
}

// A module file without a type library of its own registers the ".tlb" beside it.
// A module file without a type library of its own registers the ".tlb" that takes the place
// of everything from the path's last '.', or that is appended when the path has none.
TEST_F(RegistrationTest, FallsBackToTheTypeLibraryFileBesideTheModule) {
  // Example for the third case: "<scratch>/lib.d/ServerModule" is cut at its last '.', which lies
  // in the folder name, giving "<scratch>/lib.tlb", that is "lib.d/../lib.tlb".
  struct Case {
    const char* folder;
    const char* module;
    const char* library;  // relative to the folder
  } cases[] = {
      {"plain", "Server Module.so", "Server Module.tlb"},
      {"nodots", "ServerModule", "ServerModule.tlb"},
      {"lib.d", "ServerModule", "../lib.tlb"},  // the folder's dot is the last one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    host::test_hooks::ResetRegistry();
    ScratchFolder scratch;
    const std::string folder = std::string(c.folder) + "/";
    std::string module = scratch.Copy(VELMOR_SCRIPT_ONLY_MODULE, folder + c.module);
    // The expected rows use the path with ".." resolved, which is the form the registration must
    // record.
    std::string library = fs::weakly_canonical(scratch.Copy(VELMOR_TLB_FILE, folder + c.library)).string();
    // The script-only module is used through the linked-in server, so only its file path is mapped
    // and its code is never loaded.
    MappedServer server(module);
    ASSERT_EQ(DllRegisterServer(), S_OK);
    Lines registered = ClassesRoot();
    EXPECT_TRUE(Contains(registered, ScriptRows(module)));
    EXPECT_TRUE(Contains(registered, LibraryRows(library, FolderOf(library))));
    EXPECT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_FALSE(UnderAny(ClassesRoot(), LibraryKey));
  }
}

// The script has already run when the type library lookup fails, and its rows are not undone.
TEST_F(RegistrationTest, NoTypeLibraryAnywhereFailsAfterTheScript) {
  ScratchFolder scratch;
  std::string module = scratch.Copy(VELMOR_SCRIPT_ONLY_MODULE, "alone/Server.so");
  MappedServer server(module);
  EXPECT_TRUE(FAILED(DllRegisterServer()));
  Lines registered = ClassesRoot();
  EXPECT_TRUE(Contains(registered, ScriptRows(module))) << "the script's entries stay";
  EXPECT_FALSE(UnderAny(registered, LibraryKey));
}

// Both script modes report the platform's missing-resource error, yet DllUnregisterServer still
// returns S_OK, and the registry is untouched.
TEST_F(RegistrationTest, MissingScriptResourceReportsThePlatformErrorAndTouchesNothing) {
  ScratchFolder scratch;
  MappedServer server(scratch.Copy(VELMOR_NO_SCRIPT_MODULE, "noscript/Server.so"));
  EXPECT_EQ(ApplyClassScript(TRUE), HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(DllRegisterServer(), HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(ApplyClassScript(FALSE), HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_EQ(ClassesRoot(), fresh);
}

TEST_F(RegistrationTest, MissingModuleFileReportsThePlatformError) {
  MappedServer server("/nonexistent/folder/Torvane_VELMOR.so");
  HRESULT hr = DllRegisterServer();
  EXPECT_TRUE(FAILED(hr));
  // The high 16 bits 0x8007 mark an HRESULT built from a Win32 error; any code in the low bits is
  // accepted.
  EXPECT_EQ(hr & 0xFFFF0000, static_cast<HRESULT>(0x80070000));
  EXPECT_EQ(ClassesRoot(), fresh);
}

// A path that does not fit the platform's path buffer is not registered cut short.
TEST_F(RegistrationTest, TooLongModulePathFailsAndWritesNothing) {
  // 1 + 300 + 18 = 319 characters.
  std::string path = "/" + std::string(300, 'x') + "/Torvane_VELMOR.so";
  MappedServer server(path);
  EXPECT_EQ(DllRegisterServer(), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(ClassesRoot(), fresh);
}

// A step of the script that fails undoes the root block and registers no type library.
TEST_F(RegistrationTest, FailingScriptStepUndoesTheBlockAndSkipsTheTypeLibrary) {
  MappedServer server(VELMOR_HOST_MODULE);
  // Only the sixth RegCreateKeyExA call fails; the rows written before it must be removed again.
  host::test_hooks::FailRegistryCall("RegCreateKeyExA", 6, ERROR_ACCESS_DENIED);
  EXPECT_EQ(DllRegisterServer(), DISP_E_EXCEPTION);
  // Faults are cleared before the snapshot so that reading the registry is not affected.
  host::test_hooks::ClearRegistryFaults();
  Lines left = ClassesRoot();
  EXPECT_FALSE(UnderAny(left, "Torvane_VELMOR."));
  EXPECT_FALSE(UnderAny(left, LibraryKey));
  EXPECT_FALSE(UnderAny(left, ClassKey));
}

// Every allocation of a registration may fail: each failure is reported, nothing leaks, and
// the next attempt registers as usual.
TEST_F(RegistrationTest, OutOfMemoryAtEveryStepIsReported) {
  MappedServer server(VELMOR_HOST_MODULE);
  const std::string path = VELMOR_HOST_MODULE;
  bool sawOutOfMemory = false;
  // Each attempt starts from a reset registry, so a partial write left by one failure does not
  // count toward the next attempt; 10000 caps a run that never succeeds.
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 10000);
    host::test_hooks::ResetRegistry();
    long live = host::test_hooks::LiveAllocations();
    host::test_hooks::FailAllocationAt(n);
    HRESULT hr = DllRegisterServer();
    host::test_hooks::FailAllocationAt(0);
    EXPECT_EQ(host::test_hooks::LiveAllocations(), live) << "allocation " << n;
    if (hr == S_OK) break;
    EXPECT_TRUE(FAILED(hr)) << "allocation " << n;
    // Not every failure has to surface as E_OUTOFMEMORY, but at least one must.
    sawOutOfMemory |= hr == E_OUTOFMEMORY;
  }
  EXPECT_TRUE(sawOutOfMemory);
  EXPECT_TRUE(Contains(ClassesRoot(), ScriptRows(path)));
}

// The length covers everything up to and including the last '\\', '/' or ':', and is 0 without
// one. Example: "C:\\Program Files\\x.dll" keeps "C:\\Program Files\\", 17 characters.
TEST(RegistrationHelpers, HelpDirectoryLength) {
  struct Case {
    const OLECHAR* path;
    int length;
  } cases[] = {
      {OLESTR(""), 0},
      {OLESTR("Torvane_VELMOR.tlb"), 0},
      {OLESTR("C:\\Program Files\\x.dll"), 17},
      {OLESTR("/opt/velmor/x.so"), 12},
      {OLESTR("C:x.dll"), 2},
      {OLESTR("a\\b/c:d"), 6},
  };
  for (const Case& c : cases) EXPECT_EQ(HelpDirectoryLength(c.path), c.length);
}

// DoubleApostrophes returns a new CoTaskMem string that the caller frees; the input's four
// apostrophes become eight. HresultFromLastError maps 0 to S_OK and keeps only the low 16 bits of
// a code, so 0x12345678 gives 0x80075678.
TEST(RegistrationHelpers, DoubleApostrophesAndErrorCodes) {
  LPOLESTR doubled = DoubleApostrophes(OLESTR("it's 'x''"));
  ASSERT_NE(doubled, nullptr);
  EXPECT_EQ(std::u16string(doubled), std::u16string(u"it''s ''x''''"));
  CoTaskMemFree(doubled);

  EXPECT_EQ(HresultFromLastError(0), S_OK);
  EXPECT_EQ(HresultFromLastError(ERROR_FILE_NOT_FOUND), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(HresultFromLastError(0x12345678), static_cast<HRESULT>(0x80075678));
}

}  // namespace
}  // namespace velmor::test
