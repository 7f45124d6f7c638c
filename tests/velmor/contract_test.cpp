// The error contract every command keeps, as a table of command x {bad usage, missing file,
// damaged file, failed operation}: the exit status, the one line on standard error, nothing
// on standard output and nothing changed on disk. Then the command-line conventions around it:
// options before the command, the Windows tools' switches, standard input.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/command_runner.h"

namespace velmor::test {
namespace {

using Result = CommandResult;

const std::string kModule = std::filesystem::path(VELMOR_COMMAND).parent_path() / "Torvane_VELMOR.so";
// A shared object that loads but is no server: the platform library beside the command.
const std::string kNotAServer =
    std::filesystem::path(VELMOR_COMMAND).parent_path() / "libvelmorplatform.so";

class Contract : public ::testing::Test {
 protected:
  // Registers the module into the default hive first, so every case below runs against a hive with
  // content, and the byte comparison after each case checks a real file.
  void SetUp() override {
    // A registry with the class in it, so that every command meets a non-empty hive.
    ASSERT_EQ(0, Run({"register", "--quiet", kModule}).exit);
    // The damaged fixtures pass a first format check and fail later. The folder with ": " in its
    // name lets the table check that an error names such a path whole.
    WriteBytes(home / "damaged.hiv", "regf" + std::string(4092, '\x7f'));
    WriteBytes(home / "damaged.so",
               "\x7f"
               "ELF but not really");
    WriteBytes(home / "damaged.dll", "MZ but not really");
    WriteBytes(home / "damaged.tlb", "MSFT" + std::string(60, '\xff'));
    // The length 12 is needed because the literal holds NUL bytes; without the count the string
    // would stop at the first "\x00" and keep only six bytes.
    WriteBytes(home / "short.tlb", std::string("MSFT\x02\x00\x01\x00\x00\x00\x00\x00", 12));
    WriteBytes(home / "damaged.reg", "REGEDIT3\n\n[HKCU\\x]\n");
    WriteBytes(home / "bad.rgs", "HKCU\n{\n  Key = s 'v'\n  Val Broken = x 'y'\n}\n");
    // Puts a second copy of the damaged module under a folder named "odd: folder", which the
    // register and harvest cases expect to exist and fail to load.
    home.Copy(home / "damaged.so", "odd: folder/damaged.so");
  }

  // The default registry under the scratch home. Commands given no --registry read and write this
  // file.
  std::string Hive() const { return home / "data/velmor/registry.hiv"; }
  // The command line is built through HomeCommandLine and run by the shell, so `input` can
  // redirect a file from the home folder to standard input.
  Result Run(const std::vector<std::string>& args, const std::string& input = "") const {
    std::string line = HomeCommandLine(home, VELMOR_COMMAND, args);
    // An empty `input` means no redirection at all, so a test cannot feed a file named "" this
    // way.
    if (!input.empty()) line += " < " + ShellQuote(home / input);
    return RunInHome(home, line);
  }

  // Google Test builds a new fixture for each test, so each test starts from its own scratch home
  // and hive.
  ScratchFolder home;
};

TEST_F(Contract, EveryFailureIsOneLineOnStandardErrorAndChangesNothing) {
  const std::string damagedHive = home / "damaged.hiv";
  // Each case names the arguments, the expected exit status (2 for usage or unreadable input, 1
  // for an operation that ran and failed), and a prefix of the single error line.
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string message;  // the start of the line on standard error, after "velmor " or "velmor"
  } cases[] = {
      // register and unregister
      {{"register", "--bogus"}, 2, "register: unknown option --bogus (see 'velmor register --help')"},
      {{"register", "/i", kModule}, 2, "register: unknown option /i (see 'velmor register --help')"},
      {{"register", "-x", kModule}, 2, "register: unknown option -x (see 'velmor register --help')"},
      {{"register", home / "missing.so"}, 2, "register: " + home / "missing.so" + ": does not exist"},
      {{"register", home / "damaged.so"}, 2, "register: " + home / "damaged.so" + ": cannot be loaded as a module (0x800700C1 HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)): ELF header at 0x0: "
                                                                                  "class 32 is neither 32- nor 64-bit"},
      {{"register", "--registry", damagedHive, kModule}, 2, "register: " + damagedHive},
      {{"register", kNotAServer}, 1, "register: " + kNotAServer + " has no export DllRegisterServer: 0x8007007F HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)"},
      // A path that holds ": " is named whole, whatever the reason after it says.
      {{"register", home / "odd: folder/missing.so"}, 2, "register: " + home / "odd: folder/missing.so" + ": does not exist\n"},
      {{"register", home / "odd: folder/damaged.so"}, 2, "register: " + home / "odd: folder/damaged.so" + ": cannot be loaded as a module (0x800700C1"},
      {{"unregister", "a.so", "b.so"}, 2, "unregister: unexpected argument 'b.so' (see 'velmor unregister --help')"},
      {{"unregister", "/u"}, 2, "unregister: --unregister (/u) belongs to 'velmor register'"},
      {{"unregister", kNotAServer}, 1, "unregister: " + kNotAServer + " has no export DllUnregisterServer: 0x8007007F HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)"},
      // harvest
      {{"harvest", kModule}, 2, "harvest: give --wix or --reg (see 'velmor harvest --help')"},
      {{"harvest", "--reg", kModule}, 2, "harvest: --reg needs --module-path, the module's path on Windows"},
      {{"harvest", "--reg", "--module-path", "x.dll", kModule}, 2, "harvest: --module-path 'x.dll': not an absolute Windows path"},
      {{"harvest", "--wix", "--module-path", "C:\\x.dll", kModule}, 2, "harvest: --module-path goes with --reg"},
      {{"harvest", "--wix", "--id", "1x", kModule}, 2, "harvest: --id '1x': not an installer identifier"},
      {{"harvest", "--wix", home / "missing.so"}, 2, "harvest: " + home / "missing.so" + ": does not exist"},
      {{"harvest", "--wix", home / "damaged.so"}, 2, "harvest: " + home / "damaged.so" + ": cannot be loaded as a module"},
      {{"harvest", "--wix", home / "odd: folder/damaged.so"}, 2, "harvest: " + home / "odd: folder/damaged.so" + ": cannot be loaded as a module (0x800700C1"},
      {{"harvest", "--wix", kNotAServer}, 1, "harvest: " + kNotAServer + " has no export DllRegisterServer: 0x8007007F HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)"},
      // script
      {{"script", home / "bad.rgs"}, 2, "script: give exactly one of --register and --unregister (see 'velmor script --help')"},
      {{"script", "--register", home / "missing.rgs"}, 2, "script: " + home / "missing.rgs" + ": does not exist"},
      {{"script", "--register", home.Path()}, 2, "script: " + home.Path() + ": is a folder"},
      {{"script", "--register", "--registry", damagedHive, home / "bad.rgs"}, 2, "script: " + damagedHive},
      {{"script", "--register", home / "bad.rgs"}, 1, "script: " + home / "bad.rgs" + ":4:16: unknown value type 'x' (s, d or b): 0x80020009 DISP_E_EXCEPTION"},
      // reg
      {{"reg", "expot"}, 2, "reg: unknown subcommand 'expot'"},
      {{"reg", "export", "HKXX\\Foo"}, 2, "reg export: HKXX\\Foo: "},
      {{"reg", "export", "--registry", damagedHive}, 2, "reg export: " + damagedHive},
      {{"reg", "export", "HKCR\\Nope"}, 1, "reg export: no key HKEY_CLASSES_ROOT\\Nope: 0x80070002 HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"},
      {{"reg", "import", home / "missing.reg"}, 2, "reg import: " + home / "missing.reg" + ": does not exist"},
      {{"reg", "query", "HKCU", "/f", "no-such-thing"}, 1, "reg query: no match for 'no-such-thing' in HKEY_CURRENT_USER: 0x80070002 HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"},
      {{"reg", "add", "HKCU\\X", "/reg:32"}, 2, "reg add: /reg:32: velmor has one view of the registry"},
      {{"reg", "restore", "HKCU\\X", "x.hiv"}, 2, "reg: velmor has no reg restore: import a key's text"},
      {{"reg", "compare", "--exit-code", home / "missing.hiv", damagedHive}, 2, "reg compare: " + home / "missing.hiv" + ": does not exist"},
      {{"reg", "path", "extra"}, 2, "reg path: unexpected argument 'extra'"},
      {{"complete", "fish"}, 2, "complete: expected 'bash LINE CURRENT' or 'zsh -- WORD...'"},
      {{"reg", "query", "--hive", home / "t.DAT", "HKCU\\Software"}, 2, "reg query: HKCU\\Software: not a key of " + home / "t.DAT"},
      {{"reg", "export", "--salvage", "--registry", damagedHive}, 2, "reg export: " + damagedHive},
      {{"reg", "save", "HKCU\\Software"}, 2, "reg save: give the KEY to save and the FILE to write"},
      {{"reg", "save", "HKCU\\Nope", home / "saved.hiv"}, 1, "reg save: no key HKEY_CURRENT_USER\\Nope: 0x80070002 HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"},
      {{"reg", "save", "HKCU\\Software", home / "damaged.reg"}, 2, "reg save: " + home / "damaged.reg" + ": exists already (--force, or reg.exe's /y, overwrites it)"},
      {{"reg", "import", home / "damaged.reg"}, 2, "reg import: " + home / "damaged.reg" + ":1: not registry text (the first line must be \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\")"},
      // resources and typelib read files only
      {{"resources"}, 2, "resources: missing argument (see 'velmor resources --help')"},
      {{"resources", home / "missing.dll"}, 2, "resources: " + home / "missing.dll" + ": does not exist"},
      {{"resources", home / "damaged.so"}, 2, "resources: " + home / "damaged.so" + ": damaged host module: ELF header at 0x0: class 32 is neither 32- nor 64-bit"},
      {{"resources", home / "damaged.dll"}, 2, "resources: " + home / "damaged.dll" + ": damaged PE image: DOS header at 0x0: "},
      {{"resources", home / "damaged.reg"}, 2, "resources: " + home / "damaged.reg" + ": not a PE image or host module\n"},
      {{"typelib", home / "missing.tlb"}, 2, "typelib: " + home / "missing.tlb" + ": does not exist"},
      {{"typelib", home / "damaged.tlb"}, 2, "typelib: " + home / "damaged.tlb" + ": cannot load a type library from it: 0x80028019 TYPE_E_UNSUPFORMAT"},
      {{"typelib", home / "short.tlb"}, 2, "typelib: " + home / "short.tlb" + ": cannot load a type library from it: 0x80028018 TYPE_E_INVDATAREAD: type library header at 0x0: runs past "
                                                                              "the end of the file"},
      // create and demo
      {{"create"}, 2, "create: missing argument"},
      {{"create", "Nobody.Registered"}, 1, "create: cannot find the class Nobody.Registered in the registry: 0x800401F3 CO_E_CLASSSTRING"},
      {{"demo", "--registry", damagedHive}, 2, "demo: " + damagedHive},
      // the command itself
      {{"regster"}, 2, ": unknown command 'regster'; did you mean 'register'? (see 'velmor --help')"},
      {{"--registry"}, 2, ": option --registry needs a value"},
      {{"-u"}, 2, ": unknown option -u"},
  };
  // The hive is read once, after SetUp registered the module. No case may change it, even a case
  // that names another hive with --registry.
  const std::string hiveBefore = ReadBytes(Hive());
  for (const auto& c : cases) {
    std::string shown;
    // Joins the arguments with spaces, so a failing case shows in the trace as the command line a
    // user would type.
    for (const std::string& arg : c.args) shown += " " + arg;
    SCOPED_TRACE("velmor" + shown);
    Result result = Run(c.args);
    EXPECT_EQ(c.exit, result.exit) << result.err;
    EXPECT_EQ("", result.out);
    // find() must return 0, so the error has to start with the prefix. A message that starts with
    // ':' joins "velmor" with no space: the "regster" case expects "velmor: unknown command
    // 'regster'...", and "register: ..." expects "velmor register: ...".
    EXPECT_EQ(0u, result.err.find("velmor" + std::string(c.message[0] == ':' ? "" : " ") + c.message))
        << result.err;
    // Exactly one '\n' in the whole of standard error means one line, ended by a newline, with no
    // extra notes or trace lines.
    EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
    // This runs after every case, so whichever command first wrote to the default hive is the one
    // the trace names.
    EXPECT_TRUE(hiveBefore == ReadBytes(Hive())) << "the hive changed";
  }
  // The damaged hive must still hold its original bytes after every case that named it, the
  // --salvage export included.
  EXPECT_TRUE("regf" + std::string(4092, '\x7f') == ReadBytes(damagedHive));
  // The compare case with a missing first hive must not create that file.
  EXPECT_FALSE(std::filesystem::exists(home / "missing.hiv"));
}

TEST_F(Contract, HelpShowsTheExitTable) {
  Result result = Run({"--help"});
  EXPECT_EQ(0, result.exit);
  // Checks that the exit table and its first row appear in the general help, which goes to
  // standard output with status 0.
  EXPECT_NE(std::string::npos, result.out.find("exit status, the same for every command:\n  0  done\n"));
  EXPECT_NE(std::string::npos, result.out.find("usage: velmor [--registry FILE] COMMAND"));
}

TEST_F(Contract, RegistryBeforeTheCommandAndTheWindowsSwitches) {
  const std::string other = home / "other.hiv";
  // regsvr32's /s is silent, /u takes the registration back.
  Result result = Run({"--registry", other, "register", "/s", kModule});
  EXPECT_EQ(0, result.exit) << result.err;
  EXPECT_EQ("", result.out);
  // The "--registry=FILE" form must select the same hive as "--registry FILE". The export of the
  // other hive must show the module as the server's default value.
  result = Run({"--registry=" + other, "reg", "export", "HKCR\\CLSID\\"});
  EXPECT_EQ(0, result.exit) << result.err;
  EXPECT_NE(std::string::npos, result.out.find("InprocServer32]\n@=\"" + kModule + "\"")) << result.out;
  // --registry may also follow the command. The short -u and -s forms take the registration back
  // without output.
  result = Run({"register", "--registry", other, "-u", "-s", kModule});
  EXPECT_EQ(0, result.exit) << result.err;
  EXPECT_EQ("", result.out);
  // After unregistering, the ProgID key is gone from the other hive, so its export fails with
  // status 1.
  result = Run({"reg", "export", "--registry", other, "HKCR\\Torvane_VELMOR.NIVO_VELMOR"});
  EXPECT_EQ(1, result.exit);

  // A word after "--" is a file name, whatever its shape.
  result = Run({"register", "--", "-u"});
  EXPECT_EQ(2, result.exit);
  EXPECT_EQ("velmor register: -u: does not exist\n", result.err);
}

TEST_F(Contract, WriterSaysItMadeTheHivesFolder) {
  const std::string nested = home / "new/deeper/r.hiv";
  // --quiet does not hide the note about the created folder. The test expects that note as the
  // whole of standard error.
  Result result = Run({"register", "--quiet", "--registry", nested, kModule});
  EXPECT_EQ(0, result.exit) << result.err;
  EXPECT_EQ("velmor register: note: created the folder " + home / "new/deeper" + " for the registry\n",
            result.err);
  EXPECT_TRUE(std::filesystem::exists(nested));
}

TEST_F(Contract, StandardInputForScriptsAndRegText) {
  WriteBytes(home / "in.reg", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\FromInput]\n\"a\"=\"b\"\n");
  // "-" reads the registry text from standard input. Run redirects in.reg from the home folder.
  Result result = Run({"reg", "import", "-"}, "in.reg");
  EXPECT_EQ(0, result.exit) << result.err;
  WriteBytes(home / "in.rgs", "HKCU\n{\n  Software\n  {\n    Scripted = s 'yes'\n  }\n}\n");
  result = Run({"script", "--register", "-"}, "in.rgs");
  EXPECT_EQ(0, result.exit) << result.err;
  // Both the imported value and the scripted key must reach the default hive. The later finds
  // check them in one export.
  result = Run({"reg", "export", "HKCU\\Software"});
  EXPECT_EQ(0, result.exit) << result.err;
  EXPECT_NE(std::string::npos, result.out.find("[HKEY_CURRENT_USER\\Software\\FromInput]\n\"a\"=\"b\"\n"));
  EXPECT_NE(std::string::npos, result.out.find("[HKEY_CURRENT_USER\\Software\\Scripted]\n@=\"yes\"\n"));

  WriteBytes(home / "bad-in.rgs", "HKCU\n{\n  Software {\n");
  result = Run({"script", "--register", "-"}, "bad-in.rgs");
  EXPECT_EQ(1, result.exit);
  EXPECT_EQ(
      "velmor script: standard input:4:1: the text ends inside a key's block or clause (a '}' missing?): "
      "0x80020009 DISP_E_EXCEPTION\n",
      result.err);
}

// The demo starts from whatever the registry holds and leaves it so: here the server is
// registered already (SetUp), which must not count as a failed step.
TEST_F(Contract, DemoWorksOnARegistryThatHasTheServer) {
  // An export with no key covers the whole default hive, so comparing it with the export at the
  // end shows the demo left the registry as it found it.
  const std::string before = Run({"reg", "export"}).out;
  // Naming the default hive explicitly with --registry must behave like leaving it out.
  Result result = Run({"--registry", Hive(), "demo"});
  EXPECT_EQ(0, result.exit) << result.out << result.err;
  EXPECT_EQ(std::string::npos, result.out.find("UNEXPECTED")) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("ok: GetIDsOfNames maps every member, the seven inherited ones too"));
  EXPECT_EQ(before, Run({"reg", "export"}).out);
}

TEST_F(Contract, VersionComesFromTheModule) {
  Result result = Run({"--version"});
  EXPECT_EQ(0, result.exit);
  // The version must come first on standard output. The space after the number means more text
  // follows it on that line.
  EXPECT_EQ(0u, result.out.find("velmor 2.1.0.2 ")) << result.out;
}

}  // namespace
}  // namespace velmor::test
