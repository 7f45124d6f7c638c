// The velmor command as a user runs it: in a scratch home, on its default hive or one named
// with --registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/command_runner.h"

namespace velmor::test {
namespace {

using Result = CommandResult;

// The class's registration script from the source tree; it is registered and unregistered with a
// Module replacement given through --set.
const std::string kClassScript = std::string(VELMOR_SOURCE_DIR) + "/resources/Torvane_VELMOR.rgs";
// The CLSID the script registers; the exports below show it as the class key and as the value of
// each ProgID's CLSID subkey.
const std::string kClsid = "{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}";

// Appends text times times, so a times of zero or less gives an empty string; Repeat(",7f", 60)
// below makes 60 more bytes after the leading 00 of a hex value, 61 in all.
std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A user's home in a scratch folder; the default hive is $XDG_DATA_HOME/velmor/registry.hiv.
class VelmorCommand : public ::testing::Test {
 protected:
  std::string Home() const { return home.Path(); }
  // Holds only for runs made with withXdg true; without it the hive goes under .local/share
  // instead, as DefaultHiveFallsBackToTheHomeFolder checks.
  std::string DefaultHive() const { return home / "data/velmor/registry.hiv"; }

  // Returned as a shell command string rather than run, so the concurrent test can put two of them
  // in the background in one shell line.
  std::string CommandLine(const std::vector<std::string>& args, bool withXdg = true) const {
    return HomeCommandLine(home, VELMOR_COMMAND, args, withXdg);
  }

  Result Run(const std::vector<std::string>& args, bool withXdg = true) const {
    return RunInHome(home, CommandLine(args, withXdg));
  }

  // A failing export is recorded by EXPECT_EQ but its output is still returned, so the caller's
  // own comparison also shows what went wrong.
  std::string Export(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"reg", "export"};
    args.insert(args.end(), extra.begin(), extra.end());
    Result result = Run(args);
    EXPECT_EQ(0, result.exit) << result.err;
    return result.out;
  }

  // Overwrites any earlier file of the same name, which lets the fault loop reuse fault.rgs;
  // returns the full path for use as an argument.
  std::string File(const std::string& name, const std::string& contents) const {
    WriteBytes(home / name, contents);
    return home / name;
  }

  // gtest builds a new fixture for each test, so every test starts with an empty home and no hive.
  ScratchFolder home;
};

TEST_F(VelmorCommand, ScriptRegistersAndUnregistersTheClass) {
  // A replacement's apostrophes are doubled on the way in, as registration does with the
  // module's path, so that the value stays whole between the script's quotes.
  const std::string module = "/opt/it's here/Torvane_VELMOR.so";
  const std::string setModule = "Module=" + module;
  // The first registration also creates the default hive, which does not exist before this run.
  Result result = Run({"script", "--register", "--set", setModule, kClassScript});
  ASSERT_EQ(0, result.exit) << result.err;
  EXPECT_EQ("0x00000000 S_OK\n", result.out);
  EXPECT_TRUE(std::filesystem::exists(DefaultHive()));

  const std::string root = "[HKEY_CLASSES_ROOT\\";
  const std::string classKey = root + "CLSID\\" + kClsid;
  // The key is given in lower case with the short root name, yet the export prints the stored
  // spelling under HKEY_CLASSES_ROOT, so lookup ignores case and accepts both root spellings.
  EXPECT_EQ("Windows Registry Editor Version 5.00\n\n" +
                root + "Torvane_VELMOR.NIVO_VELMOR.1]\n@=\"NIVO_VELMOR Class\"\n\n" +
                root + "Torvane_VELMOR.NIVO_VELMOR.1\\CLSID]\n@=\"" + kClsid + "\"\n\n",
            Export({"HKCR\\torvane_velmor.nivo_velmor.1"}));
  EXPECT_EQ("Windows Registry Editor Version 5.00\n\n" +
                root + "Torvane_VELMOR.NIVO_VELMOR]\n@=\"NIVO_VELMOR Class\"\n\n" +
                root + "Torvane_VELMOR.NIVO_VELMOR\\CLSID]\n@=\"" + kClsid + "\"\n\n" +
                root + "Torvane_VELMOR.NIVO_VELMOR\\CurVer]\n@=\"Torvane_VELMOR.NIVO_VELMOR.1\"\n\n",
            Export({"HKEY_CLASSES_ROOT\\Torvane_VELMOR.NIVO_VELMOR"}));
  // The module path comes back with a single apostrophe, so the doubling done on the way in is
  // undone when the script's quoted string is read.
  EXPECT_EQ("Windows Registry Editor Version 5.00\n\n" +
                classKey + "]\n@=\"NIVO_VELMOR Class\"\n\n" +
                classKey + "\\Control]\n\n" +
                classKey + "\\InprocServer32]\n@=\"" + module + "\"\n\"ThreadingModel\"=\"Apartment\"\n\n" +
                classKey + "\\MiscStatus]\n@=\"0\"\n\n" +
                classKey + "\\MiscStatus\\1]\n@=\"131473\"\n\n" +
                classKey + "\\ProgID]\n@=\"Torvane_VELMOR.NIVO_VELMOR.1\"\n\n" +
                classKey + "\\Programmable]\n\n" +
                classKey + "\\ToolboxBitmap32]\n@=\"" + module + ", 101\"\n\n" +
                classKey + "\\TypeLib]\n@=\"{2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}\"\n\n" +
                classKey + "\\Version]\n@=\"1.0\"\n\n" +
                classKey + "\\VersionIndependentProgID]\n@=\"Torvane_VELMOR.NIVO_VELMOR\"\n\n",
            Export({"HKCR\\CLSID\\" + kClsid}));

  // Unregistering needs the same --set, since the script refers to the Module value.
  result = Run({"script", "--unregister", "--set", setModule, kClassScript});
  ASSERT_EQ(0, result.exit) << result.err;
  EXPECT_EQ("0x00000000 S_OK\n", result.out);
  std::string all = Export();
  EXPECT_EQ(std::string::npos, all.find("Torvane_VELMOR")) << all;
  EXPECT_EQ(std::string::npos, all.find(kClsid)) << all;
  // Only the class's own key is removed; the CLSID parent it sits under stays in the hive.
  EXPECT_NE(std::string::npos, all.find("[HKEY_CLASSES_ROOT\\CLSID]\n")) << all;
  // Exporting a key that is missing exits with 1 and reports ERROR_FILE_NOT_FOUND wrapped as an
  // HRESULT.
  result = Run({"reg", "export", "HKCR\\CLSID\\" + kClsid});
  EXPECT_EQ(1, result.exit);
  EXPECT_EQ("velmor reg export: no key HKEY_CLASSES_ROOT\\CLSID\\" + kClsid +
                ": 0x80070002 HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)\n",
            result.err);
}

// A failing run reports its code, where the walk stopped and exit status 1, on standard
// error only; what it kept is saved.
TEST_F(VelmorCommand, FailedScriptIsReportedAndTheRegistryStillSaved) {
  std::string script = File("bad.rgs",
                            "HKCU { Kept = s 'yes' }\r\n"
                            "HKLM { Undone = s 'x' { Inner = q 'bad type' } }\r\n");
  Result result = Run({"script", "--register", script});
  EXPECT_EQ(1, result.exit) << result.err;
  EXPECT_EQ("", result.out);
  EXPECT_EQ("velmor script: " + script +
                ":2:33: unknown value type 'q' (s, d or b): 0x80020009 DISP_E_EXCEPTION\n",
            result.err);
  std::string all = Export();
  EXPECT_NE(std::string::npos, all.find("[HKEY_CURRENT_USER\\Kept]\n@=\"yes\"\n")) << all;
  EXPECT_EQ(std::string::npos, all.find("Undone")) << all;

  // Each fault is named in one line that says what to do. A reference that cannot be
  // replaced fails the expansion, before anything is written.
  const struct {
    // text is written as the script, and message is the position and reason expected after the
    // script's path.
    std::string text, message;
  } faults[] = {
      {"HKCU { Other = s '%Nobody%' }\r\n", ":1:19: no value for %Nobody% (give --set Nobody=...)"},
      {"HKCU { Other = s '100%' }\r\n", ":1:22: a % that is never closed (a percent sign itself is written %%)"},
      {"HKCU { Another = s 'never closed }\r\n}\r\n", ":1:20: a string that is never closed: 'never closed }... (the closing ' is missing)"},
      {"HKCU\r\n{\r\n  Other\\Deeper\r\n}\r\n", ":3:3: the walk stopped at 'Other\\Deeper'"},
      {"HKCU { Other = d 'ten' }\r\n", ":1:18: the walk stopped at 'ten'"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.text);
    // Every fault reuses fault.rgs, so each run reads only the current case's text.
    script = File("fault.rgs", fault.text);
    result = Run({"script", "--register", script});
    EXPECT_EQ(1, result.exit);
    EXPECT_EQ("", result.out);
    EXPECT_EQ("velmor script: " + script + fault.message + ": 0x80020009 DISP_E_EXCEPTION\n", result.err);
  }
  // No fault case left its Other key behind, so each failed before writing it.
  EXPECT_EQ(std::string::npos, Export().find("Other"));
}

TEST_F(VelmorCommand, ExportImportedIntoAFreshHiveExportsTheSame) {
  ASSERT_EQ(0, Run({"script", "--register", "--set", "Module=/m.so", kClassScript}).exit);
  // One file covers a non-ASCII key name, a dword, a long binary value, a multi-string, a string
  // without its terminator, and escaped backslashes and quotes.
  std::string extra = File("extra.reg",
                           "Windows Registry Editor Version 5.00\n\n"
                           "[HKEY_CURRENT_USER\\Software\\Caf\xc3\xa9]\n"
                           "@=\"\xe2\x82\xac 5\"\n"
                           "\"dw\"=dword:deadbeef\n"
                           "\"bin\"=hex:00" +
                               Repeat(",7f", 60) +
                               "\n"
                               "\"multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
                               "\"noterm\"=hex(1):61,00\n"
                               "\"path\"=\"C:\\\\dir\\\\\\\"q\\\"\"\n"
                               "[HKEY_LOCAL_MACHINE\\Empty\\Keys\\Too]\n");
  Result result = Run({"reg", "import", extra});
  ASSERT_EQ(0, result.exit) << result.err;
  std::string first = Export();
  EXPECT_NE(std::string::npos, first.find("\"dw\"=dword:deadbeef\n")) << first;
  EXPECT_NE(std::string::npos, first.find("[HKEY_LOCAL_MACHINE\\Empty\\Keys\\Too]\n")) << first;

  // The whole export goes back in as a .reg file, so the export must be a valid import.
  std::string exported = File("all.reg", first);
  std::string other = home / "other/copy.hiv";
  // The target hive is in a folder that does not exist yet; the run must succeed, so import
  // creates it.
  result = Run({"reg", "import", "--registry", other, exported});
  ASSERT_EQ(0, result.exit) << result.err;
  // The second hive exports exactly what the first did, so export and import keep every value type
  // and key unchanged.
  EXPECT_EQ(first, Export({"--registry", other}));

  // Deletions: a whole subtree, and single values.
  std::string removal = File("removal.reg",
                             "Windows Registry Editor Version 5.00\n\n"
                             "[-HKEY_LOCAL_MACHINE\\Empty]\n"
                             "[-HKEY_LOCAL_MACHINE\\Never\\There]\n"
                             "[HKCU\\Software\\Caf\xc3\xa9]\n"
                             "\"dw\"=-\n"
                             "\"not there\"=-\n");
  // Deleting a key or a value that does not exist still exits with 0, and the short HKCU name is
  // accepted in a key header.
  ASSERT_EQ(0, Run({"reg", "import", "--registry", other, removal}).exit);
  std::string after = Export({"--registry", other});
  EXPECT_EQ(std::string::npos, after.find("Empty")) << after;
  EXPECT_EQ(std::string::npos, after.find("\"dw\"")) << after;
  // Removing one value leaves the key's other values in place.
  EXPECT_NE(std::string::npos, after.find("\"multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n")) << after;
}

TEST_F(VelmorCommand, ImportWithAnErrorChangesNothing) {
  ASSERT_EQ(0, Run({"script", "--register", "--set", "Module=/m.so", kClassScript}).exit);
  // The hive's raw bytes are kept so that the comparison after the failed import is exact.
  const std::string before = ReadBytes(DefaultHive());
  std::string bad = File("bad.reg",
                         "Windows Registry Editor Version 5.00\n\n"
                         "[-HKEY_CLASSES_ROOT\\CLSID]\n"
                         "[HKCU\\New]\n"
                         "\"v\"=dword:nothex\n");
  Result result = Run({"reg", "import", bad});
  // A malformed input file exits with 2, unlike the script faults above, which exit with 1.
  EXPECT_EQ(2, result.exit);
  EXPECT_NE(std::string::npos, result.err.find(bad + ":5:")) << result.err;
  EXPECT_EQ(before, ReadBytes(DefaultHive()));
}

TEST_F(VelmorCommand, DamagedHiveIsRefusedAndLeftAlone) {
  ASSERT_EQ(0, Run({"script", "--register", "--set", "Module=/m.so", kClassScript}).exit);
  const std::string hive = ReadBytes(DefaultHive());
  std::string flipped = hive;
  // Flips every bit of the first byte of the first "hbin" block signature of the hive format.
  flipped[hive.find("hbin")] ^= 0xFF;
  std::string reg = File("ok.reg", "Windows Registry Editor Version 5.00\n\n[HKCU\\X]\n");
  // The three damages are a hive cut in half, a broken block signature and four bytes that are no
  // hive at all.
  for (const std::string& damaged : {hive.substr(0, hive.size() / 2), flipped, std::string("junk")}) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"script", "--register", "--set", "Module=/m.so", kClassScript},
             {"script", "--unregister", "--set", "Module=/m.so", kClassScript},
             {"reg", "import", reg},
             {"reg", "export"}}) {
      // The damaged bytes are written again before each command, so each one meets the same damage
      // whatever the run before it did.
      WriteBytes(DefaultHive(), damaged);
      Result result = Run(args);
      EXPECT_EQ(2, result.exit) << args[0] << " " << args[1];
      EXPECT_EQ("", result.out);
      EXPECT_NE(std::string::npos, result.err.find(DefaultHive())) << result.err;
      // The refusal is one line on standard error and names the hive file.
      EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
      EXPECT_EQ(damaged, ReadBytes(DefaultHive())) << args[0] << " " << args[1];
    }
  }
}

// Two runs at once on one hive: each holds the hive for its whole read-change-write, so
// neither overwrites the other's work.
TEST_F(VelmorCommand, ConcurrentScriptsBothTakeEffect) {
  // Builds a script with one key of 100 subkeys, all holding the key's name, and writes it to
  // name.rgs.
  auto script = [&](const std::string& name) {
    std::string text = "HKCU\r\n{\r\n\t" + name + "\r\n\t{\r\n";
    for (int i = 0; i < 100; ++i) text += "\t\tKey" + std::to_string(i) + " = s '" + name + "'\r\n";
    return File(name + ".rgs", text + "\t}\r\n}\r\n");
  };
  std::string first = script("First"), second = script("Second");
  // Several rounds give the two runs more chances to overlap.
  for (int round = 0; round < 4; ++round) {
    std::string line = CommandLine({"script", "--register", first}) + " > /dev/null & " +
                       CommandLine({"script", "--register", second}) + " > /dev/null & wait";
    // A fresh hive each round, so that both runs start from the same (missing) file.
    std::filesystem::remove(DefaultHive());
    // The status is that of wait, so the Key99 checks that follow are what show both runs wrote
    // everything.
    ASSERT_EQ(0, std::system(("(" + line + ")").c_str()));
    std::string all = Export();
    // Key99 is the last key each script writes.
    EXPECT_NE(std::string::npos, all.find("[HKEY_CURRENT_USER\\First\\Key99]\n@=\"First\"")) << round;
    EXPECT_NE(std::string::npos, all.find("[HKEY_CURRENT_USER\\Second\\Key99]\n@=\"Second\"")) << round;
  }
}

TEST_F(VelmorCommand, DefaultHiveFallsBackToTheHomeFolder) {
  std::string reg = File("a.reg", "Windows Registry Editor Version 5.00\n\n[HKCU\\Here]\n");
  // withXdg false leaves XDG_DATA_HOME out, so the hive falls back to ~/.local/share under the
  // home.
  ASSERT_EQ(0, Run({"reg", "import", reg}, false).exit);
  EXPECT_TRUE(std::filesystem::exists(home / ".local/share/velmor/registry.hiv"));
  EXPECT_FALSE(std::filesystem::exists(DefaultHive()));
}

TEST_F(VelmorCommand, BadUsageExitsWithTwoAndWritesNothing) {
  // The cases include no command, unknown commands and options, a script with no mode or both
  // modes, a --set without =, a missing or directory input, a bad root name, extra arguments, and
  // an empty or missing --registry value in both the spaced and the = form.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"script", kClassScript},
      {"script", "--register", "--unregister", kClassScript},
      {"script", "--register"},
      {"script", "--register", "--set", "NoEquals", kClassScript},
      {"script", "--register", "--frobnicate", kClassScript},
      {"script", "--register", home / "missing.rgs"},
      {"script", "--register", home.Path()},
      {"reg"},
      {"reg", "list"},
      {"reg", "export", "HKXX\\Software"},
      {"reg", "export", "HKCR", "a.reg", "extra"},
      {"reg", "import"},
      {"reg", "import", home / "missing.reg"},
      {"reg", "export", "--registry"},
      {"reg", "export", "--registry", ""},
      {"reg", "import", "--registry=", home / "missing.reg"},
      {"demo", "--registry", ""},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& arg : args) shown += arg + " ";
    Result result = Run(args);
    EXPECT_EQ(2, result.exit) << shown;
    EXPECT_EQ("", result.out) << shown;
    EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << shown << result.err;
    // No usage error may create the hive's data folder.
    EXPECT_FALSE(std::filesystem::exists(home / "data")) << shown;
  }
  // Reading a registry that does not exist yet shows the fresh one and leaves no file behind.
  Result fresh = Run({"reg", "export", "HKCR\\Interface"});
  EXPECT_EQ(0, fresh.exit) << fresh.err;
  EXPECT_FALSE(std::filesystem::exists(home / "data"));

  // Every help request exits with 0, prints nothing on standard error, and includes an example in
  // its output.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"help", "demo"}, {"script", "--help"}, {"reg", "--help"}, {"reg", "import", "--help"}, {"register", "--help"}, {"unregister", "--help"}, {"create", "-h"}, {"typelib", "--help"}, {"resources", "--help"}, {"demo", "--help"}}) {
    Result result = Run(args);
    EXPECT_EQ(0, result.exit) << args[0];
    EXPECT_EQ("", result.err) << args[0];
    EXPECT_NE(std::string::npos, result.out.find("example")) << result.out;
  }
}

}  // namespace
}  // namespace velmor::test
