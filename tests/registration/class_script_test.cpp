// The class's own registration script, as the module carries it.
#include "script_test_support.h"

namespace velmor::test {
namespace {

// The expected rows hold the path with a single apostrophe, while RunClassScript passes it with
// the apostrophe doubled, so a match shows the script's quoting turns '' back into one '.
const std::string ModuleText = "C:\\Program Files\\Torvane's\\Torvane_VELMOR.DLL";
const std::string ClassKey = "CLSID\\{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}";

class ClassScriptTest : public ScriptTest {
 protected:
  // The base fixture's setup runs first, then the script is read from the source tree and a
  // foreign class is added before fresh is captured, so every later comparison counts that class
  // as part of the starting state.
  void SetUp() override {
    ScriptTest::SetUp();
    script = ReadSourceFile("resources/Torvane_VELMOR.rgs");
    // A fixed byte count makes any edit to the resource file fail here first, before the row lists
    // below are compared.
    ASSERT_EQ(script.size(), 852u);
    // Another class is registered already, as on any real machine.
    ASSERT_EQ(RunText("HKCR { CLSID { {00000000-1111-2222-3333-444444444444} = s 'Other' } }", TRUE), S_OK);
    // fresh already holds the CLSID key, through the foreign class, which is why Registered() does
    // not add a bare CLSID row.
    fresh = Dump(HKEY_CLASSES_ROOT);
  }

  // The module's path with its apostrophes doubled, as the registering code supplies it.
  HRESULT RunClassScript(BOOL registerMode) {
    return RunText(script.c_str(), registerMode, u"C:\\Program Files\\Torvane''s\\Torvane_VELMOR.DLL");
  }

  // Builds the expected dump after registering: the starting lines plus one line per key and one
  // per value, in the key:name=S:text form that Dump uses.
  Lines Registered() const {
    Lines lines = fresh;
    const std::string cls = "{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}";
    const std::string lib = "{2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}";
    for (const std::string& line : std::vector<std::string>{
             "Torvane_VELMOR.NIVO_VELMOR.1",
             "Torvane_VELMOR.NIVO_VELMOR.1:@=S:NIVO_VELMOR Class",
             "Torvane_VELMOR.NIVO_VELMOR.1\\CLSID",
             "Torvane_VELMOR.NIVO_VELMOR.1\\CLSID:@=S:" + cls,
             "Torvane_VELMOR.NIVO_VELMOR",
             "Torvane_VELMOR.NIVO_VELMOR:@=S:NIVO_VELMOR Class",
             "Torvane_VELMOR.NIVO_VELMOR\\CLSID",
             "Torvane_VELMOR.NIVO_VELMOR\\CLSID:@=S:" + cls,
             "Torvane_VELMOR.NIVO_VELMOR\\CurVer",
             "Torvane_VELMOR.NIVO_VELMOR\\CurVer:@=S:Torvane_VELMOR.NIVO_VELMOR.1",
             ClassKey,
             ClassKey + ":@=S:NIVO_VELMOR Class",
             ClassKey + "\\ProgID",
             ClassKey + "\\ProgID:@=S:Torvane_VELMOR.NIVO_VELMOR.1",
             ClassKey + "\\VersionIndependentProgID",
             ClassKey + "\\VersionIndependentProgID:@=S:Torvane_VELMOR.NIVO_VELMOR",
             ClassKey + "\\Programmable",
             ClassKey + "\\InprocServer32",
             ClassKey + "\\InprocServer32:@=S:" + ModuleText,
             ClassKey + "\\InprocServer32:ThreadingModel=S:Apartment",
             ClassKey + "\\Control",
             ClassKey + "\\ToolboxBitmap32",
             ClassKey + "\\ToolboxBitmap32:@=S:" + ModuleText + ", 101",
             ClassKey + "\\MiscStatus",
             ClassKey + "\\MiscStatus:@=S:0",
             ClassKey + "\\MiscStatus\\1",
             ClassKey + "\\MiscStatus\\1:@=S:131473",
             ClassKey + "\\TypeLib",
             ClassKey + "\\TypeLib:@=S:" + lib,
             ClassKey + "\\Version",
             ClassKey + "\\Version:@=S:1.0",
         }) {
      lines.push_back(line);
    }
    // Vector equality depends on order, so the appended rows are sorted into place before this
    // list is compared with a dump.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::string script;
  Lines fresh;
};

// Unregistering must remove every row the script wrote, yet keep the CLSID key and the foreign
// class beneath it.
TEST_F(ClassScriptTest, RegistersItsRowsAndUnregistersBackToTheStartingState) {
  ASSERT_EQ(RunClassScript(TRUE), S_OK);
  EXPECT_EQ(Dump(HKEY_CLASSES_ROOT), Registered());
  ASSERT_EQ(RunClassScript(FALSE), S_OK);
  EXPECT_EQ(Dump(HKEY_CLASSES_ROOT), fresh);
}

// A subkey the script never wrote is added under the class key; the second registration must leave
// exactly the registered rows, so the class key is rebuilt rather than merged into.
TEST_F(ClassScriptTest, ReRegistrationReplacesTheClassKey) {
  ASSERT_EQ(RunClassScript(TRUE), S_OK);
  HKEY extra = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, (ClassKey + "\\Implemented Categories").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &extra, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(extra);
  ASSERT_EQ(RunClassScript(TRUE), S_OK);
  EXPECT_EQ(Dump(HKEY_CLASSES_ROOT), Registered());
}

// The ProgID key gets a subkey the script does not know about; unregistering removes the script's
// own subkeys but keeps that key and its default value, because it still holds the foreign subkey.
TEST_F(ClassScriptTest, UnregisteringKeepsKeysThatHoldOthersSubkeys) {
  ASSERT_EQ(RunClassScript(TRUE), S_OK);
  ASSERT_EQ(RunText("HKCR { Torvane_VELMOR.NIVO_VELMOR { Foreign } }", TRUE), S_OK);
  ASSERT_EQ(RunClassScript(FALSE), S_OK);
  Lines expected = fresh;
  for (const char* line : {"Torvane_VELMOR.NIVO_VELMOR", "Torvane_VELMOR.NIVO_VELMOR:@=S:NIVO_VELMOR Class",
                           "Torvane_VELMOR.NIVO_VELMOR\\Foreign"}) {
    expected.push_back(line);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Dump(HKEY_CLASSES_ROOT), expected);
}

// Every allocation of a registration (the map's, the expansion's) fails in turn: the run
// reports it, leaks nothing and leaves the registry as the rules allow, which here is
// untouched, since nothing is written before the text is expanded.
TEST_F(ClassScriptTest, OutOfMemoryAtEveryPoint) {
  // The unregister pass needs something to remove, so it registers once, without injected
  // failures, before counting allocations.
  for (BOOL registerMode : {TRUE, FALSE}) {
    if (!registerMode) {
      ASSERT_EQ(RunClassScript(TRUE), S_OK);
    }
    Lines before = Dump(HKEY_CLASSES_ROOT);
    long live = hooks::LiveAllocations();
    // failAt picks which allocation fails; the first run that succeeds has passed every allocation
    // point, and the cap of 100 ends the loop if success never comes.
    for (long failAt = 1;; ++failAt) {
      SCOPED_TRACE(failAt);
      hooks::FailAllocationAt(failAt);
      HRESULT hr = RunClassScript(registerMode);
      // Failures are switched off again before Dump runs, so the checks below allocate normally.
      hooks::FailAllocationAt(0);
      EXPECT_EQ(hooks::LiveAllocations(), live);
      if (hr == S_OK) break;
      EXPECT_EQ(hr, E_OUTOFMEMORY);
      EXPECT_EQ(Dump(HKEY_CLASSES_ROOT), before);
      ASSERT_LT(failAt, 100);
    }
    // After the successful run the registry matches the full registration or, for the FALSE pass,
    // the starting state.
    EXPECT_EQ(Dump(HKEY_CLASSES_ROOT), registerMode ? Registered() : fresh);
  }
}

}  // namespace
}  // namespace velmor::test
