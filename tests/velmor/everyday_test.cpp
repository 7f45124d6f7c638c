// The everyday commands: reg query / add / delete / compare, list, and register's --dry-run,
// --json and colour, as a user runs them.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/bitness.h"
#include "tests/support/command_runner.h"

namespace velmor::test {
namespace {

using Result = CommandResult;

// The module is found beside the command, and the same path must appear in the registrations that
// list and --json report.
const std::string kModule = std::filesystem::path(VELMOR_COMMAND).parent_path() / "Torvane_VELMOR.so";
// The class id the module registers, as list and the dry run print it.
const std::string kClsid = "{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Everyday : public ::testing::Test {
 protected:
  std::string Hive() const { return home / "data/velmor/registry.hiv"; }
  Result Run(const std::vector<std::string>& args) const {
    return RunInHome(home, HomeCommandLine(home, VELMOR_COMMAND, args));
  }
  // The command under a terminal (script(1) gives it one), after the shell commands `environment`.
  Result RunOnTerminal(const std::vector<std::string>& args, const std::string& environment) const {
    std::string line = HomeCommandLine(home, VELMOR_COMMAND, args);
    return RunInHome(home, "script -qec " + ShellQuote(environment + "; " + line) + " /dev/null");
  }
  ScratchFolder home;
};

TEST_F(Everyday, RegAddQueryDelete) {
  const std::string key = "HKCU\\Software\\Example";
  // Each entry pairs the reg add options with the line reg query prints. Query shows 4294967296 as
  // 0x100000000 (two to the 32nd in hex), keeps DWORD 0x10 as given, and prints binary "0aff" in
  // capitals as 0AFF.
  const struct {
    std::vector<std::string> add;
    std::string shown;  // the line reg query prints for the value
  } values[] = {
      {{"--value", "Name", "--data", "h\xC3\xA9llo"}, "    Name    REG_SZ    h\xC3\xA9llo\n"},
      {{"--value", "", "--data", "default"}, "    (Default)    REG_SZ    default\n"},
      {{"--value", "Count", "--type", "REG_DWORD", "--data", "0x10"}, "    Count    REG_DWORD    0x10\n"},
      {{"--value", "Big", "--type", "REG_QWORD", "--data", "4294967296"}, "    Big    REG_QWORD    0x100000000\n"},
      {{"--value", "List", "--type", "REG_MULTI_SZ", "--data", "a\\0b"}, "    List    REG_MULTI_SZ    a\\0b\n"},
      {{"--value", "Bytes", "--type", "REG_BINARY", "--data", "0aff"}, "    Bytes    REG_BINARY    0AFF\n"},
      {{"--value", "Path", "--type", "REG_EXPAND_SZ", "--data", "%HOME%\\x"}, "    Path    REG_EXPAND_SZ    %HOME%\\x\n"},
  };
  for (const auto& v : values) {
    // The key is given with a trailing backslash, which add must accept as the same key.
    std::vector<std::string> args = {"reg", "add", key + "\\"};
    args.insert(args.end(), v.add.begin(), v.add.end());
    Result added = Run(args);
    EXPECT_EQ(0, added.exit) << added.err;
  }
  // A key added with no value creates the missing parents. Here Sub is created under Example.
  EXPECT_EQ(0, Run({"reg", "add", key + "\\Sub\\Deeper"}).exit);
  // The key is spelled in lower case. The lookup must ignore case, and the output must use the
  // stored spelling.
  Result query = Run({"reg", "query", "hkcu\\software\\example"});
  ASSERT_EQ(0, query.exit) << query.err;
  EXPECT_EQ(0u, query.out.find("HKEY_CURRENT_USER\\Software\\Example\n")) << query.out;
  for (const auto& v : values) EXPECT_TRUE(Contains(query.out, v.shown)) << v.shown << query.out;
  // A plain query lists direct subkeys only. Deeper, two levels down, shows only with --recurse.
  EXPECT_TRUE(Contains(query.out, "\nHKEY_CURRENT_USER\\Software\\Example\\Sub\n"));
  EXPECT_FALSE(Contains(query.out, "Deeper"));
  EXPECT_TRUE(Contains(Run({"reg", "query", key, "--recurse"}).out, "Example\\Sub\\Deeper\n"));
  // "count" matches the value "Count" without regard to case, and the output prints it as stored.
  EXPECT_EQ("HKEY_CURRENT_USER\\Software\\Example\n    Count    REG_DWORD    0x10\n",
            Run({"reg", "query", key, "--value", "count"}).out);

  // The same text as regedit would write, read by the exporter.
  EXPECT_TRUE(Contains(Run({"reg", "export", key}).out, "\"Count\"=dword:00000010\n"));

  EXPECT_EQ(0, Run({"reg", "delete", key, "--value", "Count"}).exit);
  Result gone = Run({"reg", "query", key, "--value", "Count"});
  // A missing value is a failed operation (status 1), not bad usage.
  EXPECT_EQ(1, gone.exit);
  EXPECT_EQ(
      "velmor reg query: no value 'Count' in HKEY_CURRENT_USER\\Software\\Example: "
      "0x80070002 HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)\n",
      gone.err);
  EXPECT_EQ(0, Run({"reg", "delete", key}).exit);
  EXPECT_EQ(1, Run({"reg", "query", key}).exit);
  // Deleting Example removes only that key and its subkeys. Its parent must still be there.
  EXPECT_EQ(0, Run({"reg", "query", "HKCU\\Software"}).exit);
}

TEST_F(Everyday, RegEditRefusesBadInputAndChangesNothing) {
  ASSERT_EQ(0, Run({"reg", "add", "HKCU\\Kept", "--value", "a", "--data", "b"}).exit);
  const std::string before = ReadBytes(Hive());
  // Invalid input is rejected before any write. 4294967296 is one past the largest DWORD, and
  // "abc" has an odd number of hex digits.
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string message;
  } cases[] = {
      {{"reg", "add", "HKCU\\X", "--value", "n", "--type", "REG_DWORD", "--data", "12z"}, 2, "velmor reg add: --data: '12z' is not a REG_DWORD number"},
      {{"reg", "add", "HKCU\\X", "--value", "n", "--type", "REG_DWORD", "--data", "4294967296"}, 2, "velmor reg add: --data: '4294967296' is not a REG_DWORD number"},
      {{"reg", "add", "HKCU\\X", "--value", "n", "--type", "REG_BINARY", "--data", "abc"}, 2, "velmor reg add: --data: binary data needs two hex digits per byte"},
      {{"reg", "add", "HKCU\\X", "--value", "n", "--type", "REG_WORD"}, 2, "velmor reg add: unknown --type 'REG_WORD'"},
      {{"reg", "add", "HKCU\\X", "--data", "d"}, 2, "velmor reg add: --type, --data and --separator need --value NAME"},
      {{"reg", "add", "HKZZ\\X"}, 2, "velmor reg add: HKZZ\\X: "},
      {{"reg", "delete", "HKCU"}, 2, "velmor reg delete: a root key cannot be deleted"},
      {{"reg", "delete", "HKCU\\Nope"}, 1, "velmor reg delete: no key HKEY_CURRENT_USER\\Nope: 0x80070002"},
      {{"reg", "delete", "HKCU\\Kept", "--value", "zz"}, 1, "velmor reg delete: no value 'zz' in HKEY_CURRENT_USER\\Kept: 0x80070002"},
      {{"reg", "query", "HKCU\\Nope"}, 1, "velmor reg query: no key HKEY_CURRENT_USER\\Nope: 0x80070002"},
      {{"reg", "compare", Hive()}, 2, "velmor reg compare: missing argument"},
      {{"reg", "compare", Hive(), home / "none.reg"}, 2, "velmor reg compare: " + home / "none.reg" + ": does not exist"},
  };
  for (const auto& c : cases) {
    // Every case has at least three arguments, so args[1] and args[2] always exist here.
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    Result result = Run(c.args);
    EXPECT_EQ(c.exit, result.exit) << result.err;
    EXPECT_EQ("", result.out);
    // Unlike the Contract table, these messages include the "velmor " prefix themselves.
    EXPECT_EQ(0u, result.err.find(c.message)) << result.err;
    EXPECT_TRUE(before == ReadBytes(Hive())) << "the hive changed";
  }
}

TEST_F(Everyday, RegCompareHivesAndText) {
  const std::string copy = home / "copy.hiv";
  ASSERT_EQ(0, Run({"reg", "add", "HKCU\\Software\\A", "--value", "v", "--data", "1"}).exit);
  // The hive is copied as a file, so the copy can be compared with the live hive after the later
  // changes.
  std::filesystem::copy_file(Hive(), copy);
  WriteBytes(home / "a.reg", Run({"reg", "export", "HKCU\\Software\\A"}).out);
  EXPECT_EQ("no differences\n", Run({"reg", "compare", Hive(), copy}).out);
  EXPECT_EQ("no differences\n", Run({"reg", "compare", home / "a.reg", Hive()}).out);

  ASSERT_EQ(0, Run({"reg", "add", "HKCU\\Software\\A", "--value", "v", "--data", "2"}).exit);
  ASSERT_EQ(0, Run({"reg", "add", "HKCU\\Software\\A\\New"}).exit);
  ASSERT_EQ(0, Run({"reg", "add", "HKCU\\Software\\Elsewhere"}).exit);
  // In a compare, "~" marks a changed value with its old and new data, and "+" marks a key that
  // only the second side has.
  const std::string changes =
      "~ HKEY_CURRENT_USER\\Software\\A: v = \"1\" -> \"2\"\n"
      "+ HKEY_CURRENT_USER\\Software\\A\\New\n";
  // A .reg file holds part of a registry: only the keys it names are compared.
  EXPECT_EQ(changes, Run({"reg", "compare", home / "a.reg", Hive()}).out);
  EXPECT_EQ(changes + "+ HKEY_CURRENT_USER\\Software\\Elsewhere\n", Run({"reg", "compare", copy, Hive()}).out);

  // Colour only on a terminal, and never with NO_COLOR.
  EXPECT_TRUE(Contains(RunOnTerminal({"reg", "compare", copy, Hive()}, "unset NO_COLOR; export TERM=xterm").out,
                       "\033[32m+ HKEY_CURRENT_USER\\Software\\A\\New\033[0m"));
  // With NO_COLOR set, no escape sequence of any kind may appear, even on a terminal.
  EXPECT_FALSE(Contains(RunOnTerminal({"reg", "compare", copy, Hive()}, "export NO_COLOR=1 TERM=xterm").out, "\033["));
}

// A fresh machine's first commands: readers of a registry that does not exist yet (the
// default one, or one named with --registry) show what a fresh registry holds, or would get,
// and make nothing, not even its folder or a lock file; reg load makes it, fresh, at once.
TEST_F(Everyday, FirstCommandsOnARegistryThatDoesNotExistYet) {
  // What a fresh registry holds, as a writer leaves it when it changed nothing of it.
  ASSERT_EQ(0, Run({"--registry", home / "made.hiv", "reg", "add", "HKCU\\Software\\Gone"}).exit);
  // Adding and then deleting one key leaves made.hiv as a writer leaves a fresh registry. Its
  // output is the reference for the registries that do not exist yet.
  ASSERT_EQ(0, Run({"--registry", home / "made.hiv", "reg", "delete", "HKCU\\Software\\Gone"}).exit);
  const std::vector<std::vector<std::string>> readers = {
      {"register", "--dry-run", kModule},
      {"list"},
      {"list", "--json"},
      {"reg", "query", "HKCR\\TypeLib", "--recurse"},
      {"reg", "export", "HKCR"},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader[0] + " " + reader.back());
    // new/new.hiv sits under a folder that does not exist. Running a reader on it must create
    // neither the folder nor the file.
    std::vector<std::string> onMade = {"--registry", home / "made.hiv"}, onNew = {"--registry", home / "new/new.hiv"};
    onMade.insert(onMade.end(), reader.begin(), reader.end());
    onNew.insert(onNew.end(), reader.begin(), reader.end());
    // The same reader runs on the made hive, on the missing hive, and on the default hive, which
    // is also missing. All three outputs must match.
    Result made = Run(onMade), fresh = Run(onNew), byDefault = Run(reader);
    ASSERT_EQ(0, made.exit) << made.err;
    EXPECT_EQ(0, fresh.exit);
    // No stderr means no note about a created folder, because a reader creates nothing.
    EXPECT_EQ("", fresh.err);
    EXPECT_EQ(made.out, fresh.out);
    EXPECT_EQ(0, byDefault.exit);
    EXPECT_EQ(made.out, byDefault.out);
  }
  EXPECT_FALSE(std::filesystem::exists(home / "new"));
  // The default hive lives under data/velmor, so a missing data folder shows the default-registry
  // runs wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(home / "data"));

  // reg load into a registry that does not exist makes it, and every later command reads it.
  ASSERT_EQ(0, Run({"reg", "add", "--hive", home / "other.hiv", "Software\\Vendor"}).exit);
  // Loading into a registry that does not exist creates that registry immediately.
  Result load = Run({"--registry", home / "new.hiv", "reg", "load", "HKLM\\X", home / "other.hiv"});
  ASSERT_EQ(0, load.exit) << load.err;
  EXPECT_TRUE(std::filesystem::exists(home / "new.hiv"));
  Result query = Run({"--registry", home / "new.hiv", "reg", "query", "HKLM\\X\\Software"});
  ASSERT_EQ(0, query.exit) << query.err;
  // The query prints the key, a blank line, and then its one subkey.
  EXPECT_EQ("HKEY_LOCAL_MACHINE\\X\\Software\n\nHKEY_LOCAL_MACHINE\\X\\Software\\Vendor\n", query.out);
  Result list = Run({"--registry", home / "new.hiv", "list"});
  EXPECT_EQ(0, list.exit) << list.err;
  EXPECT_EQ(0, Run({"--registry", home / "new.hiv", "reg", "unload", "HKLM\\X"}).exit);
}

TEST_F(Everyday, RegisterDryRunJsonAndList) {
  Result dry = Run({"register", "--dry-run", kModule});
  ASSERT_EQ(0, dry.exit) << dry.err;
  EXPECT_TRUE(Contains(dry.out, "+ HKEY_CLASSES_ROOT\\CLSID\\" + kClsid + "\n"));
  EXPECT_TRUE(Contains(dry.out, "dry run: the registry file was not written\n"));
  // The dry run reports the changes but must not create the default hive.
  EXPECT_FALSE(std::filesystem::exists(Hive()));

  Result json = Run({"register", "--json", kModule});
  ASSERT_EQ(0, json.exit) << json.err;
  EXPECT_EQ(0u, json.out.find("{\"module\": \"" + kModule +
                              "\", \"call\": \"DllRegisterServer\", \"result\": \"0x00000000\", "
                              "\"resultName\": \"S_OK\", \"dryRun\": false, \"changes\": [{\"change\": \"+\", "))
      << json.out;
  // printf '%s' passes the JSON unchanged, so any '%' or backslash in it is not read as a format.
  // json.tool exits non-zero if the text does not parse.
  Result check = RunInHome(home, "printf '%s' " + ShellQuote(json.out) + " | python3 -m json.tool > /dev/null");
  EXPECT_EQ(0, check.exit) << check.err;

  Result list = Run({"list", "classes"});
  ASSERT_EQ(0, list.exit) << list.err;
  // The whole list output is fixed: the count, the ProgIDs, the server path with "(exists)", the
  // threading model and the type library id.
  EXPECT_EQ("classes (1):\n  " + kClsid +
                "  NIVO_VELMOR Class\n"
                "    ProgID Torvane_VELMOR.NIVO_VELMOR.1, version-independent Torvane_VELMOR.NIVO_VELMOR\n"
                "    InprocServer32 " +
                kModule +
                " (exists), ThreadingModel Apartment\n"
                "    TypeLib {2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}\n",
            list.out);
  Result libs = Run({"list", "--json", "typelibs"});
  ASSERT_EQ(0, libs.exit) << libs.err;
  EXPECT_TRUE(Contains(libs.out,
                       "{\"libid\": \"{2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}\", \"version\": \"1.0\", "
                       "\"name\": \"Torvane_VELMOR 1.0 Type Library\", \"path\": \"" +
                           kModule +
                           "\", \"loads\": true}"))
      << libs.out;

  // A server file that went away shows as missing, a library that no longer loads as such.
  ASSERT_EQ(0, Run({"reg", "add", "HKCR\\CLSID\\" + kClsid + "\\InprocServer32", "--value", "", "--data", home / "gone.so"}).exit);
  // Points the type library's registered path at a file that does not exist.
  ASSERT_EQ(0, Run({"reg", "add", "HKCR\\TypeLib\\{2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}\\1.0\\0\\" + std::string(kOwnTypeLibKind), "--value", "", "--data", home / "gone.tlb"}).exit);
  Result stale = Run({"list"});
  // The stale server shows as "(MISSING)" and the stale library as "(DOES NOT LOAD)".
  EXPECT_TRUE(Contains(stale.out, home / "gone.so" + " (MISSING)")) << stale.out;
  EXPECT_TRUE(Contains(stale.out, home / "gone.tlb" + " (DOES NOT LOAD)")) << stale.out;
}

}  // namespace
}  // namespace velmor::test
