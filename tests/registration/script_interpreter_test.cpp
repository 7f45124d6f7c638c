// Applying registry scripts in both modes, against the host registry's HKEY_CURRENT_USER
// (empty in a fresh registry, so its whole content can be compared).
#include "script_test_support.h"

namespace velmor::test {
namespace {

using ScriptInterpreterTest = ScriptTest;

struct Case {
  const char* name;
  const char* setup;  // registered first, when not empty
  const char* script;
  BOOL registerMode;
  HRESULT hr;
  Lines after;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks::ResetRegistry();
    if (*c.setup) {
      ASSERT_EQ(RunText(c.setup, TRUE), S_OK);
    }
    EXPECT_EQ(RunText(c.script, c.registerMode), c.hr);
    EXPECT_EQ(Dump(HKEY_CURRENT_USER), c.after);
  }
}

TEST_F(ScriptInterpreterTest, Register) {
  RunCases({
      {"empty script", "", "", TRUE, S_OK, {}},
      {"blanks only", "", " \r\n\t", TRUE, DISP_E_EXCEPTION, {}},
      {"root without items", "", "HKCU\r\n{\r\n}\r\n", TRUE, S_OK, {}},
      {"long root name, any case", "", "hkey_current_USER { A }", TRUE, S_OK, {"A"}},
      {"quoted root and braces", "", "'HKCU' '{' 'A' '}'", TRUE, S_OK, {"A"}},
      {"no such root", "", "HKXX { A }", TRUE, DISP_E_EXCEPTION, {}},
      {"root against its brace", "", "HKCU{ A }", TRUE, DISP_E_EXCEPTION, {}},
      {"no brace after root", "", "HKCU A }", TRUE, DISP_E_EXCEPTION, {}},
      // The walk that takes the block back stops at the same place.
      {"missing closing brace", "", "HKCU { A { B }", TRUE, DISP_E_EXCEPTION, {"A"}},
      {"nested keys and values", "", "HKCU { A = s 'a' { B { val N = s 'n' C = s 'it''s' } } }", TRUE, S_OK, {"A", "A:@=S:a", "A\\B", "A\\B:N=S:n", "A\\B\\C", "A\\B\\C:@=S:it's"}},
      {"value at the root", "", "HKCU { val N = d '7' }", TRUE, S_OK, {":N=D:7"}},
      {"key name with a backslash", "", "HKCU { A B\\C }", TRUE, DISP_E_EXCEPTION, {}},
      // An empty name would stand for the parent itself.
      {"empty key name", "HKCU { A { B } }", "HKCU { A { '' = s 'v' } }", TRUE, DISP_E_EXCEPTION, {"A", "A\\B"}},
      {"forced removal of an empty name", "HKCU { A { B } }", "HKCU { A { ForceRemove '' } }", TRUE, DISP_E_EXCEPTION, {"A", "A\\B"}},
      {"value name with a backslash", "", "HKCU { A { val 'x\\y' = s 'v' } }", TRUE, S_OK, {"A", "A:x\\y=S:v"}},
      {"brace-named key", "", "HKCU { {6D2C4A91} = s 'c' { x } }", TRUE, S_OK, {"{6D2C4A91}", "{6D2C4A91}:@=S:c", "{6D2C4A91}\\x"}},
      {"D values", "", "HKCU { A = d 4294967295 B = D '&H10' }", TRUE, S_OK, {"A", "A:@=D:4294967295", "B", "B:@=D:16"}},
      {"D text that is no number", "", "HKCU { A = d 'zz' }", TRUE, DISP_E_EXCEPTION, {}},
      {"B values", "", "HKCU { A = b 'a0FF' B = B zz C = b '' }", TRUE, S_OK, {"A", "A:@=B:a0ff", "B", "B:@=B:00", "C", "C:@=B:"}},
      {"B value of odd length", "", "HKCU { A = b '0A1' }", TRUE, E_FAIL, {}},
      {"unknown value type", "", "HKCU { A = x 'v' }", TRUE, DISP_E_EXCEPTION, {}},
      {"Val without =", "", "HKCU { val N s 'v' }", TRUE, DISP_E_EXCEPTION, {}},
      {"ForceRemove replaces the tree", "HKCU { A = s 'old' { Old { Deeper } X Y { Z } } }", "HKCU { ForceRemove A { B } }", TRUE, S_OK, {"A", "A\\B"}},
      {"Delete removes the tree, creates nothing", "HKCU { A { B } Keep }", "HKCU { Delete A = s 'ignored' Delete Missing }", TRUE, S_OK, {"Keep"}},
      {"protected names are never deleted", "HKCU { CLSID { X } TypeLib { Y } }", "HKCU { ForceRemove clsid Delete TYPELIB }", TRUE, S_OK, {"CLSID", "CLSID\\X", "TypeLib", "TypeLib\\Y"}},
      {"forced removal with a backslash", "HKCU { A { B } }", "HKCU { Delete A\\B }", TRUE, DISP_E_EXCEPTION, {"A", "A\\B"}},
      {"NoRemove changes nothing while registering", "", "HKCU { NoRemove A { B } }", TRUE, S_OK, {"A", "A\\B"}},
      // The failing second root block is taken back; the first one stays registered.
      {"failure in the second root block", "", "HKCU { A = s 'a' } HKCU { B = s 'b' { C } D = b '0A1' }", TRUE, E_FAIL, {"A", "A:@=S:a"}},
      // The walk that takes the block back fails too; the first failure is the one reported.
      {"failure of the walk that takes back is ignored", "", "HKCU { A B = b '0A1'", TRUE, E_FAIL, {"B"}},
      {"a bad root name after the blocks takes nothing back", "HKCU { Old = s 'o' }", "HKCU { Old = s 'o' New } HKCU { X } NOPE", TRUE, DISP_E_EXCEPTION, {"New", "Old", "Old:@=S:o", "X"}},
  });
}

// A block after "Val" or "Delete" has no key of its own to describe, so it is refused in
// both modes rather than applied to whichever key came before.
TEST_F(ScriptInterpreterTest, BlockAfterValueOrDeletionIsRefused) {
  RunCases({
      // The walk that takes the block back removes the value before it meets the brace.
      {"after Val, registering", "", "HKCU { A { val N = s 'v' { B } } }", TRUE, DISP_E_EXCEPTION, {"A"}},
      {"after Delete, registering", "HKCU { D }", "HKCU { A Delete D { B } }", TRUE, DISP_E_EXCEPTION, {}},
      {"after Val, unregistering", "HKCU { A { val N = s 'v' } }", "HKCU { A { val N = s 'v' { B } } }", FALSE, DISP_E_EXCEPTION, {"A"}},
      {"after Delete, unregistering", "HKCU { D { E } }", "HKCU { Delete D { E } }", FALSE, DISP_E_EXCEPTION, {"D", "D\\E"}},
      // A longer brace token is a key name, not a block, in both modes.
      {"brace-named key after Val", "", "HKCU { A { val N = s 'v' {K} } }", TRUE, S_OK, {"A", "A:N=S:v", "A\\{K}"}},
  });
}

TEST_F(ScriptInterpreterTest, Unregister) {
  RunCases({
      {"what was registered goes", "HKCU { A = s 'x' { B { val N = d 1 } } }", "HKCU { A = s 'x' { B { val N = d 1 } } }", FALSE, S_OK, {}},
      {"root without items", "HKCU { A }", "HKCU { }", FALSE, S_OK, {"A"}},
      {"default-value-only key goes at once, its block passed over", "HKCU { A = s 'x' C }", "HKCU { A { Z { } val Q = s 'q' } C }", FALSE, S_OK, {}},
      {"key with named values and no block goes, next item read", "HKCU { A { val N = s 'n' } B }", "HKCU { A B }", FALSE, S_OK, {}},
      {"key that keeps children of others stays", "HKCU { A { Mine Other } }", "HKCU { A { Mine } }", FALSE, S_OK, {"A", "A\\Other"}},
      {"child of the same name goes with its subtree", "HKCU { A { A { Z } Other } }", "HKCU { A }", FALSE, S_OK, {"A", "A\\Other"}},
      {"but not under a protected name", "HKCU { CLSID { CLSID { Z } Other } }", "HKCU { clsid }", FALSE, S_OK, {"CLSID", "CLSID\\CLSID", "CLSID\\CLSID\\Z", "CLSID\\Other"}},
      {"NoRemove holds for the rest of the block", "HKCU { A { val N = s 'n' val M = s 'm' B } C D E }", "HKCU { C NoRemove A { val N = s 'n' B } D E { } }", FALSE, S_OK, {"A", "A:M=S:m", "D", "E"}},
      // One named value is enough to walk the block, where the value goes; the key stays.
      {"NoRemove key with one named value", "HKCU { A { val N = s 'n' } }", "HKCU { NoRemove A { val N = s 'n' } }", FALSE, S_OK, {"A"}},
      {"missing key with a block", "HKCU { B }", "HKCU { Missing { B } B }", FALSE, S_OK, {}},
      {"missing key without a block skips until a block passes", "HKCU { B C { D } E }", "HKCU { Missing B C { D } E }", FALSE, S_OK, {"B", "C", "C\\D"}},
      {"any brace token opens a block", "HKCU { A { B } }", "HKCU { A {x B } }", FALSE, S_OK, {}},
      {"value clause skipped whatever its type", "HKCU { A = s 'x' }", "HKCU { A = zz 'q' }", FALSE, S_OK, {}},
      {"Val of a missing value", "HKCU { A { B } }", "HKCU { A { val Nope = s 'v' B } }", FALSE, S_OK, {}},
      {"ForceRemove and Delete are ordinary items", "HKCU { A { B } C }", "HKCU { ForceRemove A { B } Delete C }", FALSE, S_OK, {}},
      {"failure stops the run, removals stay", "HKCU { A B }", "HKCU { A B\\C }", FALSE, DISP_E_EXCEPTION, {"B"}},
      {"an empty key name removes nothing of its parent", "HKCU { A { B } C }", "HKCU { '' }", FALSE, DISP_E_EXCEPTION, {"A", "A\\B", "C"}},
  });
}

TEST_F(ScriptInterpreterTest, RootNames) {
  const struct {
    const char* name;
    HKEY root;
  } cases[] = {
      {"HKCR", HKEY_CLASSES_ROOT},
      {"hkey_classes_root", HKEY_CLASSES_ROOT},
      {"hkcu", HKEY_CURRENT_USER},
      {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKLM", HKEY_LOCAL_MACHINE},
      {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {"HKU", HKEY_USERS},
      {"HKEY_USERS", HKEY_USERS},
      {"HKPD", HKEY_PERFORMANCE_DATA},
      {"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
      {"HKDD", HKEY_DYN_DATA},
      {"HKEY_DYN_DATA", HKEY_DYN_DATA},
      {"HKCC", HKEY_CURRENT_CONFIG},
      {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
      {"HKEY", nullptr},
      {"HKCR{", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegistryScriptParser::LookupRootKey(c.name), c.root) << c.name;
  }
}

TEST_F(ScriptInterpreterTest, StringValueKeepsItsTerminator) {
  ASSERT_EQ(RunText("HKCU { A = s 'abc' }", TRUE), S_OK);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_READ, &key), ERROR_SUCCESS);
  char data[16];
  DWORD type = 0, bytes = sizeof data;
  EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(bytes, 4u);
}

TEST_F(ScriptInterpreterTest, ReadOnlyKeyIsUsedForReadingWithoutFailure) {
  ASSERT_EQ(RunText("HKCU { A = s 'old' }", TRUE), S_OK);
  hooks::SetKeyReadOnly(HKEY_CURRENT_USER, "A", true);
  EXPECT_EQ(RunText("HKCU { A = s 'new' { val N = s 'n' } }", TRUE), S_OK);
  hooks::SetKeyReadOnly(HKEY_CURRENT_USER, "A", false);
  EXPECT_EQ(Dump(HKEY_CURRENT_USER), (Lines{"A", "A:@=S:old"}));
}

TEST_F(ScriptInterpreterTest, NamesLongerThanTheirBuffersAreRefused) {
  std::string name259(259, 'v'), name260(260, 'v');
  EXPECT_EQ(RunText(("HKCU { A { val " + name259 + " = s 'x' } }").c_str(), TRUE), S_OK);
  EXPECT_EQ(Dump(HKEY_CURRENT_USER), (Lines{"A", "A:" + name259 + "=S:x"}));
  hooks::ResetRegistry();
  EXPECT_EQ(RunText(("HKCU { A { val " + name260 + " = s 'x' } }").c_str(), TRUE), DISP_E_EXCEPTION);
  EXPECT_EQ(Dump(HKEY_CURRENT_USER), Lines{});
  EXPECT_EQ(RunText(("HKCU { A " + std::string(4096, 'k') + " }").c_str(), TRUE), DISP_E_EXCEPTION);
}

// A double-byte character whose second byte is 0x5C is no backslash.
TEST_F(ScriptInterpreterTest, DoubleByteKeyNames) {
  hooks::SetAnsiCodePage(932);
  EXPECT_EQ(RunText("HKCU { '\x95\x5c' { val '\x95\x5c' = s '%Module%' } }", TRUE, u"\u8868"), S_OK);
  EXPECT_EQ(Dump(HKEY_CURRENT_USER), (Lines{"\x95\x5c", "\x95\x5c:\x95\x5c=S:\x95\x5c"}));
  EXPECT_EQ(RunText("HKCU { '\x95\x5c' { val '\x95\x5c' = s '' } }", FALSE), S_OK);
  EXPECT_EQ(Dump(HKEY_CURRENT_USER), Lines{});
}

TEST_F(ScriptInterpreterTest, FailingClose) {
  // Creating B closes A, the key the slot held; that close fails.
  hooks::FailRegistryCall("RegCloseKey", 1, ERROR_INVALID_HANDLE);
  EXPECT_EQ(RunText("HKCU { A B }", TRUE), DISP_E_EXCEPTION);
  hooks::ClearRegistryFaults();
  EXPECT_EQ(Dump(HKEY_CURRENT_USER), Lines{});  // the recovery walk took both back

  // Removing a key starts with closing it; when that fails the key stays.
  ASSERT_EQ(RunText("HKCU { A B }", TRUE), S_OK);
  hooks::FailRegistryCall("RegCloseKey", 1, ERROR_INVALID_HANDLE);
  EXPECT_EQ(RunText("HKCU { A B }", FALSE), DISP_E_EXCEPTION);
  hooks::ClearRegistryFaults();
  EXPECT_EQ(Dump(HKEY_CURRENT_USER), (Lines{"A", "B"}));
}

TEST_F(ScriptInterpreterTest, KeyThatCannotBeCreated) {
  hooks::FailRegistryCall("RegCreateKeyExA", 2, ERROR_ACCESS_DENIED);
  EXPECT_EQ(RunText("HKCU { A { B } }", TRUE), DISP_E_EXCEPTION);
  hooks::ClearRegistryFaults();
  EXPECT_EQ(Dump(HKEY_CURRENT_USER), Lines{});
}

TEST_F(ScriptInterpreterTest, NestingDeeperThanTheRegistryAllowsIsRefused) {
  std::string deep = "HKCU { ";
  for (int i = 0; i < RegistryScriptParser::kMaxBlockDepth; ++i) deep += "a { ";
  EXPECT_EQ(RunText(deep.c_str(), FALSE), DISP_E_EXCEPTION);
}

// A failed run keeps where it stopped first, so that a tool can say where a script is wrong:
// a reference in the script as given, anything else in the expanded text, at the token at
// fault (`at`, its first occurrence there; "" for the end of the text).
TEST_F(ScriptInterpreterTest, RecordsWhereAFailedRunStopped) {
  using P = RegistryScriptParser;
  const struct {
    const char* script;
    BOOL registerMode;
    HRESULT hr;
    P::StopReason reason;
    const char* at;
  } cases[] = {
      {"HKXX { A }", TRUE, DISP_E_EXCEPTION, P::UnexpectedToken, "HKXX"},
      {"HKCU A }", TRUE, DISP_E_EXCEPTION, P::UnexpectedToken, "A"},
      {"HKCU { A { B }", TRUE, DISP_E_EXCEPTION, P::EndOfText, ""},
      {"HKCU { A = s 'open }", TRUE, DISP_E_EXCEPTION, P::UnclosedString, "'open"},
      {"HKCU {\n  A = x 'v'\n}", TRUE, DISP_E_EXCEPTION, P::UnknownValueType, "x"},
      {"HKCU { A = d 'zz' }", TRUE, DISP_E_EXCEPTION, P::UnexpectedToken, "'zz'"},
      {"HKCU { A B\\C }", FALSE, DISP_E_EXCEPTION, P::UnexpectedToken, "B\\C"},
      {"HKCU { val N s 'v' }", TRUE, DISP_E_EXCEPTION, P::UnexpectedToken, "s"},
      {"HKCU { Delete D { E } }", TRUE, DISP_E_EXCEPTION, P::UnexpectedToken, "{ E"},
      // After an expanded reference the place is the expansion's; the walk that takes the
      // block back fails too, at the end of the text, and the first stop is the one kept.
      {"HKCU { A = s '%Module%' B = b '0A1'", TRUE, E_FAIL, P::UnexpectedToken, "'0A1'"},
      {"HKCU { A = s '%Nobody%' }", TRUE, DISP_E_EXCEPTION, P::NoReplacement, "%Nobody%"},
      {"HKCU { A = s '%Module' }", TRUE, DISP_E_EXCEPTION, P::UnclosedReference, "%Module"},
      {"HKCU { A = s '%Name32_abcdefghijklmnopqrstuvwxy%' }", TRUE, E_FAIL, P::LongReference, "%Name32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    hooks::ResetRegistry();
    ReplacementMap map;
    ASSERT_EQ(map.InsertPair(u"Module", u"C:\\Server.dll"), S_OK);
    RegistryScriptParser parser(&map);
    EXPECT_EQ(parser.RunScript(c.script, c.registerMode), c.hr);
    const P::ScriptStop stop = parser.LastStop();
    EXPECT_EQ(stop.reason, c.reason);
    std::string text = c.script;
    if (!P::StopsInScript(c.reason)) {
      LPSTR expanded = nullptr;
      ASSERT_EQ(parser.ExpandScript(c.script, &expanded), S_OK);
      text = expanded;
      CoTaskMemFree(expanded);
    }
    EXPECT_EQ(static_cast<size_t>(stop.offset), *c.at ? text.find(c.at) : text.size());
    // The next run starts afresh.
    EXPECT_EQ(parser.RunScript("HKCU { A }", TRUE), S_OK);
    EXPECT_EQ(parser.LastStop().reason, P::NoStop);
  }

  // A key the registry will not make stops the run at its name; running out of memory leaves
  // no place to point at.
  hooks::ResetRegistry();
  hooks::FailRegistryCall("RegCreateKeyExA", 2, ERROR_ACCESS_DENIED);
  RegistryScriptParser parser(nullptr);
  EXPECT_EQ(parser.RunScript("HKCU { A { B } }", TRUE), DISP_E_EXCEPTION);
  EXPECT_EQ(parser.LastStop().reason, P::RegistryRefused);
  EXPECT_EQ(parser.LastStop().offset, 11);
  hooks::ClearRegistryFaults();
  hooks::FailAllocationAt(1);
  EXPECT_EQ(parser.RunScript("HKCU { A }", TRUE), E_OUTOFMEMORY);
  EXPECT_EQ(parser.LastStop().reason, P::NoStop);
}

}  // namespace
}  // namespace velmor::test
