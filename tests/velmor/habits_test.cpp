// What Windows developers type first, and what programs and shells need of velmor: reg.exe's
// command lines with the result each must give, reg compare's exit status, the JSON reports
// against the schema in docs/, the progress line on a terminal and nowhere else, shell
// completion, and the manual page against --help.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/command_runner.h"

namespace velmor::test {
namespace {

using Result = CommandResult;

// The module file is looked for in the same folder as the velmor command under test. The JSON
// reports and the completion cases load it from there.
const std::string kModule = std::filesystem::path(VELMOR_COMMAND).parent_path() / "Torvane_VELMOR.so";
// The class identifier that completion must offer whole once the word being completed is its first
// characters, "{6D2C".
const std::string kClsid = "{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}";

// Returns true when part occurs anywhere in text. An empty part is always found, at position 0.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Splits text at '\n' the way std::getline does. A last line without '\n' still counts, and a
// trailing '\n' adds no empty line: "a\nb\n" gives {"a", "b"}, and "" gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets a fresh ScratchFolder as the home velmor runs in. A hive built by one step
// carries to later steps of the same test only.
class Habits : public ::testing::Test {
 protected:
  // The hive's file under the scratch home, for steps that copy or compare the registry file
  // itself.
  std::string Hive() const { return home / "data/velmor/registry.hiv"; }
  // Runs velmor with args inside the scratch home and returns its exit status, standard output and
  // standard error.
  Result Run(const std::vector<std::string>& args) const {
    return RunInHome(home, HomeCommandLine(home, VELMOR_COMMAND, args));
  }
  // The command with standard error on a terminal (script(1) gives it one; what the terminal
  // showed comes back as standard output), after the shell commands `environment`.
  Result RunOnTerminal(const std::vector<std::string>& args, const std::string& environment) const {
    // Standard output goes to /dev/null, so what the terminal records comes only from standard
    // error. The environment commands are joined to the command with ';' so their exports apply to
    // it.
    const std::string line = HomeCommandLine(home, VELMOR_COMMAND, args) + " > /dev/null";
    // script -q -e -c runs the quoted line on a pseudo-terminal, passes on its exit status and
    // writes its typescript to /dev/null. The terminal's bytes come back on script's own output.
    return RunInHome(home, "script -qec " + ShellQuote(environment + "; " + line) + " /dev/null");
  }
  // Every command a test runs shares this folder, and with it one hive.
  ScratchFolder home;
};

// The cases run in table order against one hive, and each depends on what earlier ones added,
// exported or deleted. Moving a case changes what later cases must expect.
TEST_F(Habits, RegExeCommandLines) {
  // The key in reg.exe's short root form. Replies print the root spelled out, as in shown.
  const std::string key = "HKCU\\Software\\X";
  const std::string shown = "HKEY_CURRENT_USER\\Software\\X";
  // Each case gives the arguments after "velmor reg" and the expected status. On success out is
  // all of standard output; on failure it is a prefix of standard error.
  const struct {
    std::vector<std::string> args;  // after "velmor reg"
    int exit;
    std::string out;  // standard output, whole; or on failure the start of the error line
  } cases[] = {
      {{"add", key, "/v", "Name", "/t", "REG_DWORD", "/d", "5", "/f"}, 0, ""},
      {{"query", key, "/v", "Name"}, 0, shown + "\n    Name    REG_DWORD    0x5\n"},
      // No data for a number is 0; switches and type names in any letter case.
      {{"ADD", key, "/V", "Zero", "/T", "reg_qword"}, 0, ""},
      {{"query", key, "/V", "Zero", "/Z"}, 0, shown + "\n    Zero    REG_QWORD (11)    0x0\n"},
      {{"add", key, "/ve", "/d", "hello"}, 0, ""},
      {{"query", key, "/ve"}, 0, shown + "\n    (Default)    REG_SZ    hello\n"},
      {{"add", key, "/v", "List", "/t", "REG_MULTI_SZ", "/s", ",", "/d", "a,b"}, 0, ""},
      {{"query", key, "/v", "List", "/se", "|"}, 0, shown + "\n    List    REG_MULTI_SZ    a|b\n"},
      {{"add", key + "\\Sub", "/v", "Path", "/d", "/usr/lib/x.so"}, 0, ""},
      {{"query", key, "/s", "/t", "REG_SZ"}, 0, shown + "\n    (Default)    REG_SZ    hello\n\n" + shown + "\\Sub\n    Path    REG_SZ    /usr/lib/x.so\n\n"},
      {{"export", key, "x.reg"}, 0, ""},
      {{"export", key, "x.reg"}, 2, "velmor reg export: x.reg: exists already (--force, or reg.exe's /y, overwrites it)"},
      {{"export", key, "x.reg", "/y"}, 0, ""},
      {{"SAVE", key, "x.hiv"}, 0, ""},
      {{"save", key, "x.hiv"}, 2, "velmor reg save: x.hiv: exists already (--force, or reg.exe's /y, overwrites it)"},
      {{"save", key, "x.hiv", "/Y"}, 0, ""},
      // Search: /f with where to look (/k key names, /v value names, /d data), /e, /c.
      {{"query", "HKCU\\Software", "/f", "sub", "/k", "/s"}, 0, shown + "\\Sub\nEnd of search: 1 match(es) found.\n"},
      {{"query", "HKCU\\Software", "/f", "*.so", "/d", "/s"}, 0, shown + "\\Sub\n    Path    REG_SZ    /usr/lib/x.so\n\nEnd of search: 1 match(es) found.\n"},
      {{"query", "HKCU\\Software", "/f", "name", "/v", "/s", "/e"}, 0, shown + "\n    Name    REG_DWORD    0x5\n\nEnd of search: 1 match(es) found.\n"},
      {{"query", "HKCU\\Software", "/f", "name", "/v", "/s", "/e", "/c"}, 1, "velmor reg query: no match for 'name' in HKEY_CURRENT_USER\\Software or below it: 0x80070002"},
      {{"query", key, "/f", "x.so"}, 1, "velmor reg query: no match for 'x.so' in " + shown + ":"},
      // /v NAME with /s: that value in every key of the subtree.
      {{"query", "HKCU", "/v", "Path", "/s"}, 0, shown + "\\Sub\n    Path    REG_SZ    /usr/lib/x.so\n\nEnd of search: 1 match(es) found.\n"},
      {{"delete", key, "/v", "Name", "/f"}, 0, ""},
      {{"delete", key, "/va", "/f"}, 0, ""},
      {{"query", key}, 0, shown + "\n\n" + shown + "\\Sub\n"},
      {{"delete", key, "/f"}, 0, ""},
      {{"query", key}, 1, "velmor reg query: no key " + shown + ": 0x80070002"},
      {{"import", "x.reg"}, 0, ""},
      {{"query", key + "\\Sub", "/v", "Path"}, 0, shown + "\\Sub\n    Path    REG_SZ    /usr/lib/x.so\n"},
      // What velmor has no operation for says what to use instead; other switches are options.
      {{"query", key, "/reg:64"}, 2, "velmor reg query: /reg:64: velmor has one view of the registry"},
      {{"copy", key, "HKCU\\Y"}, 2, "velmor reg: velmor has no reg copy: export the key"},
      {{"compare", "a.hiv", "b.hiv", "/v", "x"}, 2, "velmor reg compare: /v: velmor reg compare compares whole registries"},
      {{"add", key, "/q"}, 2, "velmor reg add: unknown option /q"},
      {{"add", key, "/v"}, 2, "velmor reg add: option /v needs a value"},
      {{"add", key, "/v", "n", "/t", "REG_SZ", "/s", ","}, 2, "velmor reg add: --separator goes with --type REG_MULTI_SZ"},
      {{"delete", key, "/v", "n", "/va"}, 2, "velmor reg delete: give --value or --all-values, not both"},
  };
  // The arguments are prefixed with "reg" to form velmor's own command line.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"reg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // line is built only for the trace message, so that a failure names the command that gave it.
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE("velmor reg" + line);
    const Result result = Run(args);
    // The error text is printed on a mismatch, so a wrong status shows its cause.
    EXPECT_EQ(c.exit, result.exit) << result.err;
    // On success standard output must match exactly and standard error must be empty.
    if (c.exit == 0) {
      EXPECT_EQ(c.out, result.out);
      EXPECT_EQ("", result.err);
    } else {
      // On failure standard output is empty and the error must start with c.out: find must return
      // 0, not just any position. The whole error must also be exactly one line, one '\n'.
      EXPECT_EQ("", result.out);
      EXPECT_EQ(0u, result.err.find(c.out)) << result.err;
      EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
    }
  }
  // The export went to the file, whole, in regedit's order: the default value first.
  EXPECT_TRUE(Contains(ReadBytes(home / "x.reg"), "[" + shown + "]\n@=\"hello\"\n\"Name\"=dword:00000005\n"))
      << ReadBytes(home / "x.reg");
}

// Checks compare's exit status. Without an option it is 0 even when the hives differ. With
// --exit-code, --quiet or /on it is 1 on a difference and 0 on none. Bad usage gives 2 either way.
TEST_F(Habits, CompareAnswersByItsExitStatus) {
  // This copy is taken after one value is added, so the copy and the live hive start identical.
  const std::string copy = home / "copy.hiv";
  ASSERT_EQ(0, Run({"reg", "add", "HKCU\\Software\\A", "--value", "v", "--type", "REG_QWORD", "--data", "1"}).exit);
  // The copies are compared with the copy as old and Hive() as new, so a change reads old -> new.
  std::filesystem::copy_file(Hive(), copy);
  // Identical hives give status 0 and a one-line report, even with --exit-code.
  Result same = Run({"reg", "compare", "--exit-code", Hive(), copy});
  EXPECT_EQ(0, same.exit) << same.err;
  EXPECT_EQ("no differences\n", same.out);
  // /on with nothing different also gives 0.
  EXPECT_EQ(0, Run({"reg", "compare", "/on", Hive(), copy}).exit);

  // Adding the value again with data 2 changes only its data, which makes it the one difference
  // the cases below report.
  ASSERT_EQ(0, Run({"reg", "add", "HKCU\\Software\\A", "--value", "v", "--type", "REG_QWORD", "--data", "2"}).exit);
  // REG_QWORD data is shown as hex(b) bytes, least significant first: 1 becomes 01 followed by
  // seven 00 bytes.
  const std::string change =
      "~ HKEY_CURRENT_USER\\Software\\A: v = hex(b):01,00,00,00,00,00,00,00 -> hex(b):02,00,00,00,00,00,00,00\n";
  // The options go before the two hives. out is the expected report after lines naming the other
  // four roots are dropped. /OS lists equal keys with '=' and exits 0, since no --exit-code is
  // given.
  const struct {
    std::vector<std::string> options;
    int exit;
    std::string out;
  } cases[] = {
      {{}, 0, change},  // without --exit-code the answer is the report
      {{"--exit-code"}, 1, change},
      {{"--quiet"}, 1, ""},
      {{"/on"}, 1, ""},
      {{"/OS"}, 0, "= HKEY_CURRENT_USER\n= HKEY_CURRENT_USER\\Software\n= HKEY_CURRENT_USER\\Software\\A\n"},
      {{"--show", "all", "--exit-code"}, 1, "= HKEY_CURRENT_USER\n= HKEY_CURRENT_USER\\Software\n= HKEY_CURRENT_USER\\Software\\A\n" + change},
  };
  // The order is copy then live hive, so the change reads 1 -> 2, as in change.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"reg", "compare"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(copy);
    args.push_back(Hive());
    // The trace names only the first option, or "(no options)".
    SCOPED_TRACE(c.options.empty() ? "(no options)" : c.options[0]);
    const Result result = Run(args);
    EXPECT_EQ(c.exit, result.exit);
    EXPECT_EQ("", result.err);
    // Lines naming HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE, HKEY_USERS or HKEY_CURRENT_CONFIG are
    // dropped. The expected text covers only HKEY_CURRENT_USER.
    std::string out;
    for (const std::string& line : Lines(result.out))
      if (line.find("HKEY_CLASSES_ROOT") == std::string::npos && line.find("HKEY_LOCAL_MACHINE") == std::string::npos &&
          line.find("HKEY_USERS") == std::string::npos && line.find("HKEY_CURRENT_CONFIG") == std::string::npos)
        out += line + "\n";
    EXPECT_EQ(c.out, out);
  }
  // Bad usage stays 2, whatever the comparison would have said.
  EXPECT_EQ(2, Run({"reg", "compare", "--exit-code", copy, home / "missing.hiv"}).exit);
  // An unrecognised --show value also exits 2.
  EXPECT_EQ(2, Run({"reg", "compare", "--show", "some", copy, Hive()}).exit);
}

// Every --json report validated against docs/velmor.schema.json by an outside validator.
TEST_F(Habits, JsonReportsMatchTheSchema) {
  const std::string key = "HKCU\\Software\\Json";
  // Values at the edges of their types: DWORD 4294967295 (2^32-1), QWORD 18446744073709551615
  // (2^64-1), and MULTI_SZ with "\0" between its strings. A REG_BINARY goes under a subkey so the
  // recursive report nests it.
  ASSERT_EQ(0, Run({"reg", "add", key, "/v", "S", "/d", "text"}).exit);
  ASSERT_EQ(0, Run({"reg", "add", key, "/v", "D", "/t", "REG_DWORD", "/d", "4294967295"}).exit);
  ASSERT_EQ(0, Run({"reg", "add", key, "/v", "Q", "/t", "REG_QWORD", "/d", "18446744073709551615"}).exit);
  ASSERT_EQ(0, Run({"reg", "add", key, "/v", "M", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}).exit);
  ASSERT_EQ(0, Run({"reg", "add", key + "\\Sub", "/v", "B", "/t", "REG_BINARY", "/d", "00ff"}).exit);
  // A snapshot taken before S is rewritten as REG_EXPAND_SZ. The comparisons between it and Hive()
  // then hold a change of type as well as of data.
  const std::string before = home / "before.hiv";
  std::filesystem::copy_file(Hive(), before);
  ASSERT_EQ(0, Run({"reg", "add", key, "/v", "S", "/t", "REG_EXPAND_SZ", "/d", "%HOME%"}).exit);

  // shape names a definition under $defs in the schema, and the report is checked against it.
  const struct {
    std::vector<std::string> args;
    std::string shape;  // the name under $defs
  } reports[] = {
      {{"register", "--json", kModule}, "registration"},
      {{"register", "--json", "--dry-run", kModule}, "registration"},
      {{"reg", "query", key, "--json"}, "key"},
      {{"reg", "query", key, "--recurse", "--json"}, "key"},
      {{"reg", "query", key, "/v", "M", "--json"}, "key"},
      {{"reg", "query", "HKCU", "/f", "*", "/s", "--json"}, "search"},
      {{"reg", "compare", "--json", before, Hive()}, "comparison"},
      {{"reg", "compare", "--json", "/oa", before, Hive()}, "comparison"},
      {{"list", "--json"}, "list"},
      {{"resources", "--json", "--imports", kModule}, "resources"},
      {{"typelib", "--json", kModule}, "typelib"},
      {{"unregister", "--json", kModule}, "registration"},
  };
  std::string script = "import json, jsonschema\nschema = json.load(open(" + ShellQuote(std::string(VELMOR_SOURCE_DIR) + "/docs/velmor.schema.json") + "))\n";
  // The script takes the schema's path, then pairs of shape and report file. For each pair it
  // checks the schema with its $ref pointing at that shape, prints every validation error, and
  // exits 1 if there were any.
  script =
      "import json, sys, jsonschema\nschema = json.load(open(sys.argv[1]))\nfailures = 0\n"
      "for shape, path in zip(sys.argv[2::2], sys.argv[3::2]):\n"
      "    checked = dict(schema, **{'$ref': '#/$defs/' + shape})\n"
      "    jsonschema.Draft202012Validator.check_schema(checked)\n"
      "    for error in jsonschema.Draft202012Validator(checked).iter_errors(json.load(open(path))):\n"
      "        print(path, shape, error.json_path, error.message)\n"
      "        failures += 1\n"
      "sys.exit(1 if failures else 0)\n";
  // The script goes to a file so that one Python run can check every report.
  WriteBytes(home / "validate.py", script);
  // The command line starts with the schema path; the loop appends a shape and a file for each
  // report.
  std::string line = VELMOR_PYTHON " " + ShellQuote(home / "validate.py") + " " +
                     ShellQuote(std::string(VELMOR_SOURCE_DIR) + "/docs/velmor.schema.json");
  // Files are numbered in table order. report3.json is the recursive query and report6.json the
  // first comparison.
  int index = 0;
  for (const auto& report : reports) {
    const Result result = Run(report.args);
    // Every report command must succeed. On failure, its first word names it.
    ASSERT_EQ(0, result.exit) << report.args[0] << ": " << result.err;
    const std::string file = home / ("report" + std::to_string(index++) + ".json");
    WriteBytes(file, result.out);
    line += " " + report.shape + " " + ShellQuote(file);
  }
  // S went from REG_SZ "text" to REG_EXPAND_SZ "%HOME%"; the comparison reports the old type and
  // both data.
  EXPECT_TRUE(Contains(ReadBytes(home / "report6.json"), "\"oldType\": \"REG_SZ\", \"old\": \"text\", \"new\": \"%HOME%\""));
  // The largest QWORD comes out as a bare JSON number, neither quoted nor rounded.
  EXPECT_TRUE(Contains(ReadBytes(home / "report3.json"), "{\"name\": \"Q\", \"type\": \"REG_QWORD\", \"data\": 18446744073709551615}"));
  // The validator exits 0 only if no report has an error.
  const Result checked = RunInHome(home, line);
  EXPECT_EQ(0, checked.exit) << checked.out << checked.err;

  // A tree's objects nest as its keys do, each closed where the walk comes back above it.
  for (const char* sub : {"T\\B\\C", "T\\D"}) ASSERT_EQ(0, Run({"reg", "add", std::string("HKCU\\") + sub}).exit);
  // The start of each key object up to its path. Each backslash appears doubled, as JSON escapes
  // it, and again in C++.
  const std::string t = "{\"key\": \"HKEY_CURRENT_USER\\\\T";
  // With --recurse each subkey is a full object with values and subkeys. C closes inside B before
  // D begins, and D's object follows B's in T's subkeys.
  EXPECT_EQ(t + "\", \"values\": [], \"subkeys\": [" + t + "\\\\B\", \"values\": [], \"subkeys\": [" + t +
                "\\\\B\\\\C\", \"values\": [], \"subkeys\": []}]}, " + t + "\\\\D\", \"values\": [], \"subkeys\": []}]}\n",
            Run({"reg", "query", "HKCU\\T", "--recurse", "--json"}).out);
  // Without --recurse only T has values and subkeys; each subkey is an object holding just its
  // key.
  EXPECT_EQ(t + "\", \"values\": [], \"subkeys\": [" + t + "\\\\B\"}, " + t + "\\\\D\"}]}\n",
            Run({"reg", "query", "HKCU\\T", "--json"}).out);
}

// Checks that a progress line goes to standard error only when that is a terminal, is wiped at the
// end, and is silenced by --quiet.
TEST_F(Habits, ProgressShowsOnATerminalOnly) {
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  // 20000 keys with one value each make an import long enough to draw progress.
  for (int i = 0; i < 20000; ++i) text += "[HKEY_CURRENT_USER\\Software\\Many\\K" + std::to_string(i) + "]\n\"v\"=\"x\"\n\n";
  WriteBytes(home / "many.reg", text);
  // Shown at once here (VELMOR_PROGRESS_AFTER=0) rather than after a second, and cleared.
  const Result shown = RunOnTerminal({"reg", "import", home / "many.reg"}, "export VELMOR_PROGRESS_AFTER=0 TERM=xterm");
  EXPECT_EQ(0, shown.exit);
  // Progress lines start with '\r', so each one overwrites the last.
  EXPECT_TRUE(Contains(shown.out, "\rvelmor reg import: ")) << shown.out;
  // The last "\r\033[K" must be the final four bytes (carriage return, ESC, '[', 'K'). The
  // progress line is erased, and nothing follows it.
  EXPECT_EQ(shown.out.size() - 4, shown.out.rfind("\r\033[K")) << "the line is cleared at the end";

  const Result quiet =
      RunOnTerminal({"reg", "import", "--quiet", home / "many.reg"}, "export VELMOR_PROGRESS_AFTER=0 TERM=xterm");
  // With --quiet the terminal shows nothing at all.
  EXPECT_EQ(0, quiet.exit);
  EXPECT_EQ("", quiet.out);
  // Run without script, standard error is no terminal. Even with the delay at 0 it stays empty,
  // while the export with no file writes the .reg text, including the last key K19999, to standard
  // output.
  const Result piped = RunInHome(home, "VELMOR_PROGRESS_AFTER=0 " + HomeCommandLine(home, VELMOR_COMMAND, {"reg", "export"}));
  EXPECT_EQ(0, piped.exit);
  EXPECT_EQ("", piped.err);
  EXPECT_TRUE(Contains(piped.out, "[HKEY_CURRENT_USER\\Software\\Many\\K19999]"));
}

// Checks what velmor complete offers for a word, and that each option it offers is one the help
// explains.
TEST_F(Habits, CompletionOffersWhatTheWordCanBe) {
  // Registering the module and adding a key give completion class names, a CLSID and key paths to
  // offer.
  ASSERT_EQ(0, Run({"register", "--quiet", kModule}).exit);
  ASSERT_EQ(0, Run({"reg", "add", "HKCU\\Software\\Vendor\\App"}).exit);
  // The reply starts with "words" (candidates follow, one per line) or "files" (the shell
  // completes file names). Key candidates keep the letters as typed and add the rest of the name:
  // "hkc" gives "hkcU\\", and "v" gives "vendor\\". A key with subkeys ends in a backslash; App,
  // which has none, does not.
  const struct {
    std::vector<std::string> words;  // after "velmor", the last one being completed
    std::string reply;               // what velmor complete zsh prints
  } cases[] = {
      {{"re"}, "words\nregister\nresources\nreg\n"},
      {{"reg", "qu"}, "words\nquery\n"},
      {{"reg", "s"}, "words\nsave\n"},
      {{"reg", "save", "HKCU\\Software\\Vendor", ""}, "files\n"},
      {{"reg", "query", "hkc"}, "words\nhkcR\\\nhkcU\\\nhkcC\\\n"},
      {{"reg", "query", "HKEY_CU"}, "words\nHKEY_CURRENT_USER\\\nHKEY_CURRENT_CONFIG\\\n"},
      {{"reg", "query", "HKCU\\software\\v"}, "words\nHKCU\\software\\vendor\\\n"},
      {{"reg", "query", "HKCU\\Software\\Vendor\\"}, "words\nHKCU\\Software\\Vendor\\App\n"},
      {{"reg", "load", "HKLM\\"}, "words\n"},
      {{"reg", "load", "HKLM\\New", ""}, "files\n"},
      {{"reg", "add", "HKCU\\X", "--type", "REG_D"}, "words\nREG_DWORD\n"},
      {{"reg", "compare", "--show", "m"}, "words\nmatches\n"},
      {{"create", "torvane_velmor.nivo_velmor."}, "words\ntorvane_velmor.nivo_velmor.1\n"},
      {{"create", "{6D2C"}, "words\n" + kClsid + "\n"},
      {{"call", "Torvane_VELMOR.NIVO_VELMOR", "GetTypeInfo"}, "words\nGetTypeInfo\nGetTypeInfoCount\n"},
      {{"call", "Torvane_VELMOR.NIVO_VELMOR", "GetTypeInfoCount", "0", "--", "--get", "Inv"}, "words\nInvoke\n"},
      {{"call", "Torvane_VELMOR.NIVO_VELMOR", "GetTypeInfoCount", ""}, "words\n"},
      {{"list", ""}, "words\nclasses\ntypelibs\n"},
      {{"register", ""}, "files\n"},
      {{"register", "--registry", ""}, "files\n"},
      {{"script", "--set", ""}, "words\n"},
      {{"typelib", "x"}, "files\n"},
  };
  // The words follow "complete zsh -- velmor", so the last word is the one being completed.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"complete", "zsh", "--", "velmor"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    std::string line;
    for (const std::string& word : c.words) line += " " + word;
    SCOPED_TRACE("velmor" + line);
    const Result result = Run(args);
    // Completion itself must succeed even when it offers nothing.
    EXPECT_EQ(0, result.exit) << result.err;
    EXPECT_EQ(c.reply, result.out);
  }
  // bash hands over the line as typed: the word is unquoted to look up, and each candidate
  // quoted the way the word began.
  const struct {
    // line is the command line as bash passes it; current is the word under the cursor, quotes and
    // backslashes included. A candidate keeps the word's quoting: doubled backslashes when
    // unquoted, a closing quote on a finished single-quoted name, doubled backslashes in double
    // quotes.
    std::string line, current, reply;
  } bash[] = {
      {"velmor reg query HKCU\\\\Software\\\\Ven", "HKCU\\\\Software\\\\Ven", "words\nHKCU\\\\Software\\\\Vendor\\\\\n"},
      {"velmor reg query 'HKCU\\Software\\Vendor\\A", "'HKCU\\Software\\Vendor\\A", "words\n'HKCU\\Software\\Vendor\\App'\n"},
      {"velmor --registry=" + Hive() + " reg query \"HKCU\\Software\\V", "\"HKCU\\Software\\V", "words\n\"HKCU\\\\Software\\\\Vendor\\\\\n"},
  };
  for (const auto& c : bash) {
    SCOPED_TRACE(c.line);
    // complete bash takes the line and the current word as two arguments, without "--".
    const Result result = Run({"complete", "bash", c.line, c.current});
    EXPECT_EQ(0, result.exit) << result.err;
    EXPECT_EQ(c.reply, result.out);
  }
  // Every option completion offers is one the command's help explains.
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"register"}, {"unregister"}, {"script"}, {"list"}, {"demo"}, {"reg", "query"}, {"reg", "add"}, {"reg", "delete"}, {"reg", "export"}, {"reg", "import"}, {"reg", "compare"}, {"reg", "save"}}) {
    // Completing the word "--" lists every option of the command.
    std::vector<std::string> args = {"complete", "zsh", "--", "velmor"};
    args.insert(args.end(), command.begin(), command.end());
    args.push_back("--");
    const Result options = Run(args);
    // Help is asked of command[0] only. For the reg commands, "velmor reg --help" must name the
    // options of every reg operation.
    const Result help = Run({command[0], "--help"});
    for (const std::string& option : Lines(options.out)) {
      // The "words" header is not an option, and --help is not looked for in its own text.
      if (option != "words" && option != "--help") {
        EXPECT_TRUE(Contains(help.out, option)) << command.back() << " " << option;
      }
    }
  }
}

// The manual page is the help: rendered by groff, every line of `velmor --help` and of each
// command's help is there, in order; and mandoc finds nothing wrong with the page.
TEST_F(Habits, ManualPageIsTheHelp) {
  // The page is built into the build folder, beside the command.
  const std::string page = std::string(VELMOR_BINARY_DIR) + "/velmor.1";
  ASSERT_TRUE(std::filesystem::exists(page));
  // With -Tlint -W warning, mandoc reports warnings and worse. The page must give status 0 and no
  // output at all.
  const Result lint = RunInHome(home, "mandoc -Tlint -W warning " + ShellQuote(page));
  EXPECT_EQ(0, lint.exit) << lint.out << lint.err;
  EXPECT_EQ("", lint.out + lint.err);
  // -P-c -P-b -P-u leave out bold and underline, so the rendered text has no escape or overstrike
  // bytes and compares as plain text.
  const Result rendered = RunInHome(home, "groff -man -Tascii -P-c -P-b -P-u " + ShellQuote(page));
  ASSERT_EQ(0, rendered.exit) << rendered.err;
  std::vector<std::string> shown;
  // Lines are trimmed of leading and trailing spaces, and blank lines are dropped, so only each
  // line's text must match, not its indentation.
  for (const std::string& line : Lines(rendered.out)) {
    const size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos) shown.push_back(line.substr(start, line.find_last_not_of(' ') - start + 1));
  }
  // The overview, then each command's help in the order the overview lists them.
  std::vector<std::vector<std::string>> helps = {{"--help"}};
  // listed is true between the "commands:" line and the next empty line. Those lines list the
  // commands, two spaces in, each name ending at the next space: "  reg ..." gives "reg".
  bool listed = false;
  for (const std::string& line : Lines(Run({"--help"}).out)) {
    if (line == "commands:")
      listed = true;
    else if (line.empty())
      listed = false;
    else if (listed)
      helps.push_back({line.substr(2, line.find(' ', 2) - 2), "--help"});
  }
  // The overview plus at least nine commands. This fails if the list was not found and nothing
  // beyond the overview would be checked.
  ASSERT_GE(helps.size(), 10u);
  // at is the first page line the next search may use, so help lines must appear in the page in
  // the order they are printed.
  size_t at = 0;
  for (const auto& args : helps) {
    const Result help = Run(args);
    ASSERT_EQ(0, help.exit);
    for (const std::string& line : Lines(help.out)) {
      const size_t start = line.find_first_not_of(' ');
      // Blank help lines are skipped, just as blank page lines were.
      if (start == std::string::npos) continue;
      const std::string text = line.substr(start, line.find_last_not_of(' ') - start + 1);
      // The search runs forward from at. On a miss at stays put, so one missing line does not make
      // every later line fail too.
      size_t found = at;
      while (found < shown.size() && shown[found] != text) ++found;
      EXPECT_LT(found, shown.size()) << args[0] << ": not in the page (in order): " << text;
      if (found < shown.size()) at = found + 1;
    }
  }
}

}  // namespace
}  // namespace velmor::test
