// `velmor call` end to end, as a user runs it: the test module registered into the default
// hive by `velmor register`, then its members called by name, one run per line of calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/command_runner.h"

namespace velmor::test {
namespace {

using Result = CommandResult;

class CallCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    Result registered = Run({"register", VELMOR_CALL_FIXTURE_MODULE});
    ASSERT_EQ(registered.exit, 0) << registered.err;
  }
  Result Run(const std::vector<std::string>& args) const {
    return RunInHome(home, HomeCommandLine(home, VELMOR_COMMAND, args));
  }
  // `velmor call VelmorCall.Fixture ARGS...`
  Result Call(std::vector<std::string> args) const {
    args.insert(args.begin(), {"call", "VelmorCall.Fixture"});
    return Run(args);
  }

  ScratchFolder home;
};

TEST_F(CallCommand, WordsBecomeTheValuesAScriptWouldPass) {
  Result r = Call({"Echo", "5", "--", "Echo", "-2147483648", "--", "Echo", "3000000000", "--", "Echo", "2.5", "--",
                   "Echo", "1e3", "--", "Echo", "TRUE", "--", "Echo", "false", "--", "Echo", "\"12\"", "--", "Echo",
                   "two words", "--", "Echo", "nothing", "--", "Echo", "\"\""});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "Echo (id 2): VT_I4 5\n"
            "Echo (id 2): VT_I4 -2147483648\n"
            "Echo (id 2): VT_R8 3000000000\n"
            "Echo (id 2): VT_R8 2.5\n"
            "Echo (id 2): VT_R8 1000\n"
            "Echo (id 2): VT_BOOL true\n"
            "Echo (id 2): VT_BOOL false\n"
            "Echo (id 2): VT_BSTR \"12\"\n"
            "Echo (id 2): VT_BSTR \"two words\"\n"
            "Echo (id 2): VT_DISPATCH nothing\n"
            "Echo (id 2): VT_BSTR \"\"\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CallCommand, SeveralCallsOnOneInstance) {
  // The label put by one call is read by a later one: the same instance serves them all.
  Result r = Call({"Add", "2", "3", "--", "Scale", "1.5", "--", "Scale", "1.5", "unit:=cm", "times:=3", "--",
                   "--put", "Label", "\"on one instance\"", "--", "--get", "Label", "--", "Swap", "a", "b", "--",
                   "Split", "3.25", "0", "0", "--", "Step", "1", "2", "3", "4", "true", "5", "6", "7", "8", "--",
                   "Kind", "--", "--putref", "Partner", "nothing", "--", "IsSelf", "nothing"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "Add (id 1): VT_I4 5\n"
            "Scale (id 3): VT_BSTR \"3 x\"\n"
            "Scale (id 3): VT_BSTR \"4.5 cm\"\n"
            "put Label (id 6): VT_EMPTY\n"
            "get Label (id 6): VT_BSTR \"on one instance\"\n"
            "Swap (id 4): VT_EMPTY\n"
            "  a = VT_BSTR \"b\"\n"
            "  b = VT_BSTR \"a\"\n"
            "Split (id 5): VT_EMPTY\n"
            "  whole = VT_I4 3\n"
            "  fraction = VT_R8 0.25\n"
            "Step (id 9): VT_EMPTY\n"
            "  i2 = VT_I2 2\n"
            "  i4 = VT_I4 3\n"
            "  r4 = VT_R4 6\n"
            "  r8 = VT_R8 8\n"
            "  flag = VT_BOOL false\n"
            "  cy = VT_CY 6.0000\n"
            "  date = VT_DATE 7\n"
            "  ui1 = VT_UI1 8\n"
            "  value = VT_BSTR \"8!\"\n"
            "Kind (id 10): VT_BSTR \"VT_ERROR 0x80020004\"\n"
            "putref Partner (id 11): VT_EMPTY\n"
            "IsSelf (id 12): VT_BOOL false\n");
}

TEST_F(CallCommand, FailuresAreOneLineWithTheResultAndTheArgument) {
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string err;
  } cases[] = {
      {{"Fail", "\"it broke\""},
       1,
       "velmor call: Fail: exception from VelmorCall.Fixture \"it broke\" (scode 0x80040A01): "
       "0x80020009 DISP_E_EXCEPTION\n"},
      // The run stops at the first failing call, and prints nothing of the ones before.
      {{"Add", "1", "1", "--", "Add", "2", "x", "--", "Add", "1", "1"},
       1,
       "velmor call: Add: argument 2 (x): 0x80020005 DISP_E_TYPEMISMATCH\n"},
      {{"Split", "1", "0", "x:=1"}, 1, "velmor call: Split: GetIDsOfNames(x): 0x80020006 DISP_E_UNKNOWNNAME\n"},
      {{"Add", "2"}, 1, "velmor call: Add: takes 2 arguments, 1 was given: 0x8002000E DISP_E_BADPARAMCOUNT\n"},
      {{"Scale", "1", "2", "x", "4"},
       1,
       "velmor call: Scale: takes 1 to 3 arguments, 4 were given: 0x8002000E DISP_E_BADPARAMCOUNT\n"},
      {{"Swap", "a", "b", "a:=c"}, 1, "velmor call: Swap: argument 3 (a:=c): 0x80020004 DISP_E_PARAMNOTFOUND\n"},
      {{"--get", "Add", "1", "2"}, 1, "velmor call: get Add: 0x80020003 DISP_E_MEMBERNOTFOUND\n"},
      {{"Nothing"}, 1, "velmor call: Nothing: GetIDsOfNames(Nothing): 0x80020006 DISP_E_UNKNOWNNAME\n"},
      {{"--put", "Label"}, 2, "velmor call: a property put needs the value as its last argument (see 'velmor call --help')\n"},
      {{"Add", "1", "--"}, 2, "velmor call: missing member name (see 'velmor call --help')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Result r = Call(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  Result unknown = Run({"call", "No.Such.Class", "Add"});
  EXPECT_EQ(unknown.exit, 1);
  EXPECT_EQ(unknown.err, "velmor call: class No.Such.Class in the registry: 0x800401F3 CO_E_CLASSSTRING\n");
}

// IUnknown's own methods, which the dual interface lists (restricted) and velmor calls by
// name all the same: the instance outlives a Release by name for as long as the calls still
// hold a reference, and a call after the last one is refused rather than made on a freed
// object.
TEST_F(CallCommand, UnknownMethodsByName) {
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {{"Release"}, 0, "Release (id 0x60000002): VT_UI4 1\n", ""},
      {{"AddRef", "--", "Release", "--", "Add", "1", "2"},
       0,
       "AddRef (id 0x60000001): VT_UI4 3\nRelease (id 0x60000002): VT_UI4 2\nAdd (id 1): VT_I4 3\n",
       ""},
      {{"AddRef", "--", "AddRef", "--", "Echo", "1"},
       0,
       "AddRef (id 0x60000001): VT_UI4 3\nAddRef (id 0x60000001): VT_UI4 4\nEcho (id 2): VT_I4 1\n",
       ""},
      {{"Release", "--", "Add", "1", "2"},
       1,
       "",
       "velmor call: Add: the instance is gone: a Release by name gave back its last reference: 0x80010108 "
       "RPC_E_DISCONNECTED\n"},
      // Its parameters (a GUID by reference, an interface pointer by reference) are no
      // automation types: Invoke refuses the call before it reaches the method.
      {{"QueryInterface", "\"{00020400-0000-0000-C000-000000000046}\"", "0"},
       1,
       "",
       "velmor call: QueryInterface: 0x80020008 DISP_E_BADVARTYPE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Result r = Call(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A class served by the 32-bit DLL is called by the 32-bit velmor, as it is created by it: a
// 64-bit velmor hands the command over, the 32-bit one calls it itself.
TEST_F(CallCommand, TheDllsClassGoesToThe32BitVelmor) {
  const bool handsOver = sizeof(void*) == 8;
  const std::string host32 = std::filesystem::path(VELMOR_COMMAND).parent_path().parent_path() / "host32/velmor";
  if (!std::filesystem::exists(VELMOR_WIN32_DLL) || (handsOver && !std::filesystem::exists(host32)))
    GTEST_SKIP() << "needs the DLL, and for a 64-bit velmor the host32 build";
  ASSERT_EQ(Run({"register", "--quiet", VELMOR_WIN32_DLL}).exit, 0);
  Result r = Run({"call", "Torvane_VELMOR.NIVO_VELMOR", "GetTypeInfoCount", "0", "--", "AddRef", "--", "Release"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "GetTypeInfoCount (id 0x60010000): VT_EMPTY\n  pctinfo = VT_UINT 1\n"
            "AddRef (id 0x60000001): VT_UI4 3\nRelease (id 0x60000002): VT_UI4 2\n");
  if (handsOver) {
    EXPECT_NE(r.err.find("is a 32-bit Windows module; handing over to"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  } else {
    EXPECT_EQ(r.err, "");
  }
  Result unregistered = Run({"unregister", "--quiet", VELMOR_WIN32_DLL});
  EXPECT_EQ(unregistered.exit, 0) << unregistered.err;
}

// The calls the README shows: a member of the server's dispatch view that writes its [out]
// argument, and the README's added method on the test module, which declares it the same way.
TEST_F(CallCommand, ReadmeCommands) {
  ASSERT_EQ(Run({"register"}).exit, 0);
  // The registry given before the command, as every command takes it.
  Result r = Run({"--registry", home / "data/velmor/registry.hiv", "call", "Torvane_VELMOR.NIVO_VELMOR",
                  "GetTypeInfoCount", "0"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "GetTypeInfoCount (id 0x60010000): VT_EMPTY\n  pctinfo = VT_UINT 1\n");

  r = Run({"call", "VelmorCall.Fixture", "Add", "2", "3"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "Add (id 1): VT_I4 5\n");
}

}  // namespace
}  // namespace velmor::test
