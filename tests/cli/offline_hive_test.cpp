// Hives of a Windows installation from the command line: a module registered into a SOFTWARE
// hive or a user's NTUSER.DAT that hivexregedit made, `reg load`/`reg unload`, and `--hive`.
// The results are read back by libhivex, reglookup and Parse::Win32Registry
// (tests/cli/hive_readers.py), which must agree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/registry/hive_store.h"
#include "tests/support/command_runner.h"

namespace {

using velmor::test::CommandResult;
using velmor::test::HomeCommandLine;
using velmor::test::ReadBytes;
using velmor::test::RunInHome;
using velmor::test::ScratchFolder;
using velmor::test::ShellQuote;
using velmor::test::WriteBytes;

const std::string kFixtures = std::string(VELMOR_SOURCE_DIR) + "/tests/cli/fixtures/";
const std::string kWindowsPath = "C:\\Program Files\\Vendor\\Torvane_VELMOR.DLL";
const std::string kClsid = "{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}";
const std::string kLibid = "{2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}";
const std::string kIid = "{C49E2B07-81A6-4D3F-B2C5-7F1E09A6D258}";

CommandResult Velmor(const ScratchFolder& home, const std::vector<std::string>& args,
                     const std::string& program = VELMOR_COMMAND) {
  return RunInHome(home, HomeCommandLine(home, program, args));
}

// A hive as Windows' own tools would leave it: an empty hive, then `text` merged into it by
// hivexregedit, every key named below `prefix` going below the hive's root.
std::string MakeHive(const ScratchFolder& home, const std::string& name, const std::string& text,
                     const std::string& prefix) {
  const std::string path = home / name;
  std::string error;
  EXPECT_TRUE(velmor::host::hive::WriteHiveFile(path, velmor::host::hive::StoredRegistry{}, error)) << error;
  WriteBytes(home / (name + ".reg"), text);
  CommandResult merged = RunInHome(home, "hivexregedit --merge --prefix " + ShellQuote(prefix) + " " +
                                             ShellQuote(path) + " " + ShellQuote(home / (name + ".reg")));
  EXPECT_EQ(0, merged.exit) << merged.err;
  return path;
}

std::string SoftwareHive(const ScratchFolder& home, const std::string& name = "SOFTWARE") {
  return MakeHive(home, name, ReadBytes(kFixtures + "windows_software.reg"), "HKEY_LOCAL_MACHINE\\SOFTWARE");
}

// The same as a 64-bit Windows has it: with the keys it keeps apart for 32-bit programs.
std::string Software64Hive(const ScratchFolder& home, const std::string& name) {
  return MakeHive(home, name,
                  ReadBytes(kFixtures + "windows_software.reg") +
                      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node]\n\n"
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\WOW6432Node]\n\n"
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\WOW6432Node\\CLSID]\n\n"
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\WOW6432Node\\Interface]\n\n",
                  "HKEY_LOCAL_MACHINE\\SOFTWARE");
}

// A user's hive whose Software\Classes already holds a class, an interface and a library.
std::string UserHive(const ScratchFolder& home) {
  return MakeHive(home, "NTUSER.DAT",
                  "Windows Registry Editor Version 5.00\n\n"
                  "[HKEY_CURRENT_USER\\Software]\n\n"
                  "[HKEY_CURRENT_USER\\Software\\Microsoft]\n\"Setting\"=dword:00000001\n\n"
                  "[HKEY_CURRENT_USER\\Software\\Classes]\n\n"
                  "[HKEY_CURRENT_USER\\Software\\Classes\\CLSID]\n\n"
                  "[HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}]\n@=\"Other\"\n\n"
                  "[HKEY_CURRENT_USER\\Software\\Classes\\Interface]\n\n"
                  "[HKEY_CURRENT_USER\\Software\\Classes\\TypeLib]\n\n"
                  "[HKEY_CURRENT_USER\\Environment]\n\"TEMP\"=hex(2):25,00,54,00,00,00\n\n",
                  "HKEY_CURRENT_USER");
}

// Every key and value of the hive, as the three outside readers agree they see it (names as
// UTF-16LE hex); a failure when they disagree.
std::vector<std::string> Listing(const ScratchFolder& home, const std::string& hive) {
  CommandResult read = RunInHome(home, ShellQuote(VELMOR_PYTHON) + " " +
                                           ShellQuote(std::string(VELMOR_SOURCE_DIR) + "/tests/cli/hive_readers.py") +
                                           " " + ShellQuote(hive) + " " +
                                           ShellQuote(std::string(VELMOR_SOURCE_DIR) + "/tests/cli/hive_dump.pl"));
  EXPECT_EQ(0, read.exit) << read.err;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = read.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(read.out.substr(start, end - start));
  return lines;
}

std::string Utf16Hex(const std::string& ascii) {
  std::string hex;
  char pair[8];
  for (char c : ascii) {
    std::snprintf(pair, sizeof pair, "%02x00", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}

// The listing's lines outside the key at `path` (backslash-separated, ASCII).
std::vector<std::string> Outside(const std::vector<std::string>& lines, const std::string& path) {
  std::string prefix;
  size_t start = 0;
  for (size_t end = 0; end != std::string::npos; start = end + 1) {
    end = path.find('\\', start);
    prefix += (prefix.empty() ? "" : "\\") + Utf16Hex(path.substr(start, end == std::string::npos ? end : end - start));
  }
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    const std::string key = line.substr(2, line.find('\t', 2) - 2);
    if (key != prefix && key.compare(0, prefix.size() + 1, prefix + "\\") != 0) kept.push_back(line);
  }
  return kept;
}

// A value as libhivex's hivexget reads it ("@" is the default value).
std::string HivexGet(const ScratchFolder& home, const std::string& hive, const std::string& key,
                     const std::string& value = "@") {
  CommandResult got = RunInHome(home, "hivexget " + ShellQuote(hive) + " " + ShellQuote("\\" + key) + " " +
                                          ShellQuote(value));
  EXPECT_EQ(0, got.exit) << key << ": " << got.err;
  if (!got.out.empty() && got.out.back() == '\n') got.out.pop_back();
  return got.out;
}

// What a registration under `classes` must hold: the paths name the file on the target.
// `apart` is where CLSID and Interface are: "Classes", or "Classes\WOW6432Node" for a 32-bit
// module on 64-bit Windows.
void ExpectRegisteredFor(const ScratchFolder& home, const std::string& hive, const std::string& classes,
                         const std::string& windowsPath, std::string apart = "") {
  if (apart.empty()) apart = classes;
  const std::string folder = windowsPath.substr(0, windowsPath.rfind('\\') + 1);
  const struct {
    std::string key;
    std::string value;
    std::string data;
  } rows[] = {
      {"CLSID\\" + kClsid + "\\InprocServer32", "@", windowsPath},
      {"CLSID\\" + kClsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {"CLSID\\" + kClsid + "\\ToolboxBitmap32", "@", windowsPath + ", 101"},
      {"CLSID\\" + kClsid + "\\ProgID", "@", "Torvane_VELMOR.NIVO_VELMOR.1"},
      {"Torvane_VELMOR.NIVO_VELMOR\\CLSID", "@", kClsid},
      {"TypeLib\\" + kLibid + "\\1.0\\0\\win32", "@", windowsPath},
      {"TypeLib\\" + kLibid + "\\1.0\\HELPDIR", "@", folder},
      {"Interface\\" + kIid + "\\TypeLib", "@", kLibid},
      {"Interface\\" + kIid + "\\ProxyStubClsid32", "@", "{00020424-0000-0000-C000-000000000046}"},
  };
  for (const auto& row : rows) {
    const bool kept = row.key.rfind("CLSID", 0) == 0 || row.key.rfind("Interface", 0) == 0;
    EXPECT_EQ(row.data, HivexGet(home, hive, (kept ? apart : classes) + "\\" + row.key, row.value))
        << row.key << " " << row.value;
  }
}

struct OfflineCase {
  const char* what;
  const char* option;
  std::string (*make)(const ScratchFolder&);
  const char* classes;  // where HKEY_CLASSES_ROOT goes in that hive
  std::string windowsPath;
};

std::string DefaultSoftwareHive(const ScratchFolder& home) { return SoftwareHive(home); }

const OfflineCase kOfflineCases[] = {
    {"machine", "--offline-software", DefaultSoftwareHive, "Classes", kWindowsPath},
    {"user", "--offline-user", UserHive, "Software\\Classes", "\\\\server\\apps\\Vendor\\Torvane_VELMOR.DLL"},
};

// The host module registered into each kind of hive and taken out again: a dry run writes
// nothing, the registration lands under the hive's Classes with the Windows paths, nothing
// outside Classes changes, unregistration gives back the same keys and values, and velmor's
// own registry is never made.
TEST(OfflineRegistration, HostModuleIntoEachKindOfHive) {
  for (const OfflineCase& c : kOfflineCases) {
    SCOPED_TRACE(c.what);
    ScratchFolder home;
    const std::string hive = c.make(home);
    const std::vector<std::string> before = Listing(home, hive);
    const std::string bytes = ReadBytes(hive);
    const std::vector<std::string> common = {c.option, hive, "--module-path", c.windowsPath, VELMOR_HOST_MODULE};

    std::vector<std::string> dry = {"register", "--dry-run"};
    dry.insert(dry.end(), common.begin(), common.end());
    CommandResult shown = Velmor(home, dry);
    ASSERT_EQ(0, shown.exit) << shown.err;
    EXPECT_NE(std::string::npos, shown.out.find("\\Classes\\CLSID\\" + kClsid + "\\InprocServer32: (default) = \"" +
                                                c.windowsPath + "\""))
        << shown.out;
    EXPECT_EQ(bytes, ReadBytes(hive));

    std::vector<std::string> args = {"register", "--quiet"};
    args.insert(args.end(), common.begin(), common.end());
    CommandResult registered = Velmor(home, args);
    ASSERT_EQ(0, registered.exit) << registered.err;
    ExpectRegisteredFor(home, hive, c.classes, c.windowsPath);
    const std::vector<std::string> after = Listing(home, hive);
    EXPECT_EQ(Outside(before, c.classes), Outside(after, c.classes));
    EXPECT_GT(after.size(), before.size() + 30);

    args[0] = "unregister";
    CommandResult unregistered = Velmor(home, args);
    ASSERT_EQ(0, unregistered.exit) << unregistered.err;
    EXPECT_EQ(before, Listing(home, hive));
    EXPECT_FALSE(std::filesystem::exists(home / "data/velmor/registry.hiv"));
  }
}

// The shipped DLL, through the 32-bit build's loader, writes what the host module writes.
TEST(OfflineRegistration, ShippedDllWritesWhatTheHostModuleWrites) {
  const std::string host32 = VELMOR_SOURCE_DIR "/build/host32/velmor";
  if (sizeof(void*) != 8 || !std::filesystem::exists(host32) || !std::filesystem::exists(VELMOR_WIN32_DLL))
    GTEST_SKIP() << "needs a 64-bit velmor, the host32 build and the win32 DLL";
  ScratchFolder home;
  const std::string forDll = SoftwareHive(home, "SOFTWARE");
  const std::string forHost = SoftwareHive(home, "SOFTWARE.host");
  const std::vector<std::string> before = Listing(home, forDll);
  CommandResult dll = Velmor(home, {"register", "--quiet", "--offline-software", forDll, "--module-path",
                                    kWindowsPath, VELMOR_WIN32_DLL});
  ASSERT_EQ(0, dll.exit) << dll.err;
  EXPECT_NE(std::string::npos, dll.err.find("handing over")) << dll.err;
  CommandResult host = Velmor(home, {"register", "--quiet", "--offline-software", forHost, "--module-path",
                                     kWindowsPath, VELMOR_HOST_MODULE});
  ASSERT_EQ(0, host.exit) << host.err;
  ExpectRegisteredFor(home, forDll, "Classes", kWindowsPath);
  EXPECT_EQ(Listing(home, forHost), Listing(home, forDll));

  CommandResult taken = Velmor(home, {"unregister", "--quiet", "--offline-software", forDll, "--module-path",
                                      kWindowsPath, VELMOR_WIN32_DLL});
  ASSERT_EQ(0, taken.exit) << taken.err;
  EXPECT_EQ(before, Listing(home, forDll));

  // On a 64-bit Windows the class and the interface go where 32-bit programs look for them;
  // the ProgIDs and the type library are shared.
  const std::string hive64 = Software64Hive(home, "SOFTWARE.x64");
  const std::vector<std::string> before64 = Listing(home, hive64);
  CommandResult wow = Velmor(home, {"register", "--quiet", "--offline-software", hive64, "--module-path",
                                    kWindowsPath, VELMOR_WIN32_DLL});
  ASSERT_EQ(0, wow.exit) << wow.err;
  ExpectRegisteredFor(home, hive64, "Classes", kWindowsPath, "Classes\\WOW6432Node");
  for (const std::string& key : {"Classes\\CLSID\\" + kClsid, "Classes\\Interface\\" + kIid})
    EXPECT_NE(0, RunInHome(home, "hivexget " + ShellQuote(hive64) + " " + ShellQuote("\\" + key)).exit) << key;
  ASSERT_EQ(0, Velmor(home, {"unregister", "--quiet", "--offline-software", hive64, "--module-path",
                             kWindowsPath, VELMOR_WIN32_DLL})
                   .exit);
  EXPECT_EQ(before64, Listing(home, hive64));
}

// Options that cannot make an offline registration are refused before anything is loaded.
TEST(OfflineRegistration, RefusesBadOptions) {
  ScratchFolder home;
  const std::string hive = SoftwareHive(home);
  const std::string bytes = ReadBytes(hive);
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--offline-software", hive}, "needs --module-path"},
      {{"--module-path", kWindowsPath}, "--module-path goes with"},
      {{"--offline-software", hive, "--offline-user", hive, "--module-path", kWindowsPath}, "not both"},
      {{"--offline-software", hive, "--registry", home / "r.hiv", "--module-path", kWindowsPath}, "--registry"},
      {{"--offline-software", home / "missing", "--module-path", kWindowsPath}, "does not exist"},
      {{"--offline-software", hive, "--module-path", "Vendor\\X.DLL"}, "not an absolute Windows path"},
      {{"--offline-software", hive, "--module-path", "/opt/x.so"}, "not an absolute Windows path"},
      {{"--offline-software", hive, "--module-path", "C:\\Vendor\\"}, "names a folder"},
      {{"--offline-software", hive, "--module-path", "\\\\server\\X.DLL"}, "server and a share"},
      {{"--offline-software", hive, "--module-path", "C:\\Ven|dor\\X.DLL"}, "holds '|'"},
      {{"--offline-software", hive, "--module-path", "C:\\" + std::string(260, 'x')}, "longer than"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"register"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(VELMOR_HOST_MODULE);
    CommandResult result = Velmor(home, args);
    EXPECT_EQ(2, result.exit) << c.says;
    EXPECT_NE(std::string::npos, result.err.find(c.says)) << result.err;
    EXPECT_EQ("", result.out);
  }
  // A file that is not a hive.
  WriteBytes(home / "text", "not a hive");
  CommandResult result = Velmor(home, {"register", "--offline-software", home / "text", "--module-path",
                                       kWindowsPath, VELMOR_HOST_MODULE});
  EXPECT_EQ(2, result.exit) << result.err;
  EXPECT_EQ(bytes, ReadBytes(hive));
}

// `reg load` remembers a mount for the commands that follow: they read and change the hive's
// keys under the key it was loaded as, the changes go into the file, and `reg unload` forgets
// it. Mistakes a reg.exe user can make are refused with exit 2.
TEST(RegLoad, LoadEditUnload) {
  ScratchFolder home;
  const std::string hive = SoftwareHive(home);
  const std::vector<std::string> before = Listing(home, hive);
  WriteBytes(home / "text", "not a hive");

  ASSERT_EQ(0, Velmor(home, {"reg", "load", "HKLM\\OFFLINE", hive}).exit);
  CommandResult query = Velmor(home, {"reg", "query", "HKLM\\OFFLINE\\Microsoft\\Windows NT\\CurrentVersion",
                                      "--value", "ProductName"});
  EXPECT_EQ(0, query.exit) << query.err;
  EXPECT_NE(std::string::npos, query.out.find("Windows 10 Pro")) << query.out;
  CommandResult added = Velmor(home, {"reg", "add", "HKEY_LOCAL_MACHINE\\OFFLINE\\Vendor\\App", "--value", "Path",
                                      "--data", "C:\\Vendor"});
  ASSERT_EQ(0, added.exit) << added.err;
  EXPECT_EQ("C:\\Vendor", HivexGet(home, hive, "Vendor\\App", "Path"));
  EXPECT_EQ(Outside(before, "Vendor"), Outside(Listing(home, hive), "Vendor"));
  // A change elsewhere goes to velmor's own registry, not into the hive.
  ASSERT_EQ(0, Velmor(home, {"reg", "add", "HKCU\\Software\\Mine"}).exit);
  CommandResult exported = Velmor(home, {"reg", "export", "HKLM\\OFFLINE\\Vendor"});
  EXPECT_NE(std::string::npos, exported.out.find("[HKEY_LOCAL_MACHINE\\OFFLINE\\Vendor\\App]")) << exported.out;

  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"load", "HKLM\\OFFLINE", home / "text"}, "already loaded"},
      {{"load", "HKU\\Other", hive}, "already loaded as HKEY_LOCAL_MACHINE\\OFFLINE"},
      {{"load", "HKLM\\Bad", home / "text"}, "not a registry hive"},
      {{"load", "HKLM\\Bad", home / "missing"}, "does not exist"},
      {{"load", "HKCU\\Bad", hive}, "directly under HKLM or HKU"},
      {{"load", "HKLM\\A\\B", hive}, "directly under HKLM or HKU"},
      {{"unload", "HKLM\\Unknown"}, "is not loaded"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"reg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult result = Velmor(home, args);
    EXPECT_EQ(2, result.exit) << c.says;
    EXPECT_NE(std::string::npos, result.err.find(c.says)) << result.err;
  }

  ASSERT_EQ(0, Velmor(home, {"reg", "delete", "HKLM\\OFFLINE\\Vendor"}).exit);
  EXPECT_EQ(before, Listing(home, hive));
  ASSERT_EQ(0, Velmor(home, {"reg", "unload", "HKLM\\OFFLINE"}).exit);
  EXPECT_EQ(1, Velmor(home, {"reg", "query", "HKLM\\OFFLINE"}).exit);
  EXPECT_EQ(0, Velmor(home, {"reg", "query", "HKCU\\Software\\Mine"}).exit);
  EXPECT_FALSE(std::filesystem::exists(home / "data/velmor/registry.hiv.mounts"));
}

// `--hive FILE` works on that file alone: paths inside it, keys shown under
// HKEY_LOCAL_MACHINE\<its name>, and an export imported into an empty hive makes the same hive.
TEST(RegHive, WorksOnOneFile) {
  ScratchFolder home;
  const std::string hive = SoftwareHive(home);
  const std::vector<std::string> before = Listing(home, hive);

  CommandResult exported = Velmor(home, {"reg", "export", "--hive", hive, "Microsoft\\Windows NT\\CurrentVersion"});
  ASSERT_EQ(0, exported.exit) << exported.err;
  EXPECT_NE(std::string::npos,
            exported.out.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n"
                              "\"ProductName\"=\"Windows 10 Pro\""))
      << exported.out;

  ASSERT_EQ(0, Velmor(home, {"reg", "add", "--hive", hive, "Vendor", "--value", "Count", "--type", "REG_DWORD",
                             "--data", "7"})
                   .exit);
  EXPECT_NE(std::string::npos, Velmor(home, {"reg", "query", "--hive", hive, "Vendor"}).out.find("0x7"));
  ASSERT_EQ(0, Velmor(home, {"reg", "delete", "--hive", hive, "Vendor"}).exit);
  EXPECT_EQ(before, Listing(home, hive));

  CommandResult whole = Velmor(home, {"reg", "export", "--hive", hive});
  ASSERT_EQ(0, whole.exit) << whole.err;
  WriteBytes(home / "whole.reg", whole.out);
  const std::string copy = MakeHive(home, "copy.hiv", "Windows Registry Editor Version 5.00\n\n", "HKEY_LOCAL_MACHINE");
  CommandResult imported = Velmor(home, {"reg", "import", "--hive", copy, home / "whole.reg"});
  ASSERT_EQ(0, imported.exit) << imported.err;
  EXPECT_EQ(before, Listing(home, copy));

  WriteBytes(home / "other.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\X]\n\n");
  CommandResult outside = Velmor(home, {"reg", "import", "--hive", copy, home / "other.reg"});
  EXPECT_EQ(2, outside.exit);
  EXPECT_NE(std::string::npos, outside.err.find("nothing was imported")) << outside.err;
  EXPECT_EQ(2, Velmor(home, {"reg", "query", "--hive", hive, "--registry", home / "r.hiv", "Vendor"}).exit);
  EXPECT_EQ(1, Velmor(home, {"reg", "query", "--hive", hive, "Missing"}).exit);
  EXPECT_FALSE(std::filesystem::exists(home / "data/velmor/registry.hiv"));
}

}  // namespace

namespace {

// The odd-names fixture hive (laid out as Windows XP writes, see
// tests/registry/fixtures/make_hives.py): names with characters outside every ANSI code page
// and a key and a value whose names hold a zero character. They are shown escaped, and an edit elsewhere leaves them and
// everything else as libhivex read them before.
TEST(RegHive, NamesTheCodePageCannotCarryAreShownEscapedAndKept) {
  const std::string fixture = std::string(VELMOR_SOURCE_DIR) + "/tests/registry/fixtures/odd_names.hiv";
  if (!std::filesystem::exists(fixture)) GTEST_SKIP() << "no " << fixture;
  ScratchFolder home;
  const std::string hive = home / "odd_names";
  std::filesystem::copy_file(fixture, hive);
  auto exported = [&] {
    CommandResult out = RunInHome(home, "hivexregedit --export " + ShellQuote(hive) + " '\\'");
    EXPECT_EQ(0, out.exit) << out.err;
    return out.out;
  };
  const std::string before = exported();

  CommandResult shown = Velmor(home, {"reg", "query", "--hive", hive, "", "--recurse"});
  ASSERT_EQ(0, shown.exit) << shown.err;
  for (const char* name : {"\\odd_names\\zero\\0key\n", "    zero\\0val    REG_SZ    zero\\0val\n",
                           "\\odd_names\\weird\u2122\n"})
    EXPECT_NE(std::string::npos, shown.out.find(name)) << name << "\n"
                                                       << shown.out;
  EXPECT_EQ(std::string::npos, shown.out.find('\0'));
  CommandResult text = Velmor(home, {"reg", "export", "--hive", hive});
  EXPECT_NE(std::string::npos, text.out.find("[HKEY_LOCAL_MACHINE\\odd_names\\zero\\0key]\n\"zero\\\\0val\"="))
      << text.out;

  ASSERT_EQ(0, Velmor(home, {"reg", "add", "--hive", hive, "Added", "--value", "v", "--data", "x"}).exit);
  std::string after = exported();
  const size_t added = after.find("[\\Added]");
  ASSERT_NE(std::string::npos, added) << after;
  after.erase(added, after.find("\n\n", added) + 2 - added);
  EXPECT_EQ(before, after);
}

}  // namespace

namespace {

// A hive with damage a strict reader refuses (here its first bin's offset field) is read with
// a one-line warning and never written: a command that would change it does not start.
TEST(RegHive, DamageAStrictReaderRefusesIsReadNeverWritten) {
  ScratchFolder home;
  const std::string hive = home / "SOFTWARE";
  ASSERT_EQ(0, Velmor(home, {"reg", "add", "--hive", hive, "Vendor"}).exit);
  std::string bytes = ReadBytes(hive);
  bytes[0x1004] = 0x10;  // the first bin says it sits at 0x10
  WriteBytes(hive, bytes);
  const std::string warning = hive + ": bin at 0x0: its offset field says 0x10";

  CommandResult read = Velmor(home, {"reg", "query", "--hive", hive, "Vendor"});
  EXPECT_EQ(0, read.exit) << read.err;
  EXPECT_EQ(0u, read.err.find("velmor: warning: " + warning)) << read.err;
  EXPECT_EQ(1, std::count(read.err.begin(), read.err.end(), '\n')) << read.err;

  ASSERT_EQ(0, Velmor(home, {"reg", "add", "HKCU\\Own"}).exit);
  const std::string own = ReadBytes(home / "data/velmor/registry.hiv");
  EXPECT_EQ(0, Velmor(home, {"reg", "load", "HKLM\\SOFT", hive}).exit);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"reg", "add", "--hive", hive, "New"},
                                               std::vector<std::string>{"reg", "add", "HKLM\\SOFT\\New"},
                                               std::vector<std::string>{"reg", "add", "HKCU\\New"}}) {
    const CommandResult refused = Velmor(home, args);
    EXPECT_EQ(2, refused.exit) << args.back();
    EXPECT_EQ(0u, refused.err.find("velmor reg add: " + warning)) << refused.err;
    EXPECT_EQ(1, std::count(refused.err.begin(), refused.err.end(), '\n')) << refused.err;
  }
  EXPECT_TRUE(bytes == ReadBytes(hive)) << "the damaged hive was written";
  EXPECT_TRUE(own == ReadBytes(home / "data/velmor/registry.hiv")) << "velmor's hive was written";
  EXPECT_EQ(0, Velmor(home, {"reg", "unload", "HKLM\\SOFT"}).exit);
}

}  // namespace
