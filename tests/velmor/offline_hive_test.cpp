// Hives of a Windows installation from the command line: a module registered into a SOFTWARE
// hive or a user's classes hive (UsrClass.dat) that hivexregedit made, `reg load`/`reg unload`, and `--hive`.
// The results are read back by libhivex, reglookup and Parse::Win32Registry
// (tests/velmor/hive_readers.py), which must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "platform/host/registry/hive_persistence.h"
#include "tests/support/command_runner.h"
#include "tests/velmor/outside_hives.h"

namespace {

using velmor::test::CommandResult;
using velmor::test::HivexGet;
using velmor::test::HomeCommandLine;
using velmor::test::Listing;
using velmor::test::MakeHive;
using velmor::test::ReadBytes;
using velmor::test::RunInHome;
using velmor::test::ScratchFolder;
using velmor::test::ShellQuote;
using velmor::test::Velmor;
using velmor::test::WriteBytes;

const std::string kFixtures = std::string(VELMOR_SOURCE_DIR) + "/tests/velmor/fixtures/";
const std::string kWindowsPath = "C:\\Program Files\\Vendor\\Torvane_VELMOR.DLL";
const std::string kClsid = "{6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}";
const std::string kLibid = "{2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}";
const std::string kIid = "{C49E2B07-81A6-4D3F-B2C5-7F1E09A6D258}";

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

// A user's classes hive (UsrClass.dat, which Windows mounts as HKEY_CURRENT_USER\Software\Classes)
// that already holds a file type and a class; `x64` adds the WOW6432Node a 64-bit Windows keeps
// 32-bit programs' keys in.
std::string UsrClassHive(const ScratchFolder& home, bool x64, const std::string& name = "UsrClass.dat") {
  const std::string top = "[HKEY_CURRENT_USER\\Software\\Classes";
  std::string text = "Windows Registry Editor Version 5.00\n\n" + top + "\\.txt]\n@=\"txtfile\"\n\n" + top +
                     "\\CLSID]\n\n" + top + "\\CLSID\\{11111111-2222-3333-4444-555555555555}]\n@=\"Other\"\n\n" + top +
                     "\\Interface]\n\n" + top + "\\TypeLib]\n\n";
  if (x64)
    text += top + "\\WOW6432Node]\n\n" + top + "\\WOW6432Node\\CLSID]\n\n" + top + "\\WOW6432Node\\Interface]\n\n";
  return MakeHive(home, name, text, "HKEY_CURRENT_USER\\Software\\Classes");
}

// A user's NTUSER.DAT: its settings, and no classes (Windows keeps them in UsrClass.dat).
std::string NtuserHive(const ScratchFolder& home) {
  return MakeHive(home, "NTUSER.DAT",
                  "Windows Registry Editor Version 5.00\n\n"
                  "[HKEY_CURRENT_USER\\Software]\n\n"
                  "[HKEY_CURRENT_USER\\Software\\Microsoft]\n\"Setting\"=dword:00000001\n\n"
                  "[HKEY_CURRENT_USER\\Environment]\n\"TEMP\"=hex(2):25,00,54,00,00,00\n\n",
                  "HKEY_CURRENT_USER");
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

// A key below `classes` ("" for the hive's root) as hivexget names it.
std::string Under(const std::string& classes, const std::string& key) {
  return classes.empty() ? key : classes + "\\" + key;
}

// What a registration under `classes` must hold: the paths name the file on the target, the
// type library's under the system kind of the module (`kind`: win32 or win64). `apart` is
// where CLSID and Interface are: `classes`, or its WOW6432Node for a 32-bit module on 64-bit
// Windows.
void ExpectRegisteredFor(const ScratchFolder& home, const std::string& hive, const std::string& classes,
                         const std::string& windowsPath, const std::string& kind, const std::string& apart) {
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
      {"TypeLib\\" + kLibid + "\\1.0\\0\\" + kind, "@", windowsPath},
      {"TypeLib\\" + kLibid + "\\1.0\\HELPDIR", "@", folder},
      {"Interface\\" + kIid + "\\TypeLib", "@", kLibid},
      {"Interface\\" + kIid + "\\ProxyStubClsid32", "@", "{00020424-0000-0000-C000-000000000046}"},
  };
  for (const auto& row : rows) {
    const bool kept = row.key.rfind("CLSID", 0) == 0 || row.key.rfind("Interface", 0) == 0;
    EXPECT_EQ(row.data, HivexGet(home, hive, Under(kept ? apart : classes, row.key), row.value))
        << row.key << " " << row.value;
  }
}

struct OfflineCase {
  const char* what;
  const char* option;
  std::string (*make)(const ScratchFolder&);
  const char* classes;  // where HKEY_CLASSES_ROOT goes in that hive ("" its root)
  const char* apart;    // where a 32-bit module's CLSID and Interface go: a 64-bit Windows' WOW6432Node
  std::string windowsPath;
};

std::string DefaultSoftwareHive(const ScratchFolder& home) { return SoftwareHive(home); }
std::string DefaultSoftware64Hive(const ScratchFolder& home) { return Software64Hive(home, "SOFTWARE"); }
std::string DefaultUsrClassHive(const ScratchFolder& home) { return UsrClassHive(home, false); }
std::string DefaultUsrClass64Hive(const ScratchFolder& home) { return UsrClassHive(home, true); }

const std::string kUncPath = "\\\\server\\apps\\Vendor\\Torvane_VELMOR.DLL";
const OfflineCase kOfflineCases[] = {
    {"machine", "--offline-software", DefaultSoftwareHive, "Classes", "Classes", kWindowsPath},
    {"machine, 64-bit", "--offline-software", DefaultSoftware64Hive, "Classes", "Classes\\WOW6432Node", kWindowsPath},
    {"user", "--offline-user", DefaultUsrClassHive, "", "", kUncPath},
    {"user, 64-bit", "--offline-user", DefaultUsrClass64Hive, "", "WOW6432Node", kUncPath},
};

// The host module registered into each kind of hive and taken out again: a dry run writes
// nothing, the registration lands in the hive's classes with the Windows paths (a 32-bit
// module's class and interface in a 64-bit Windows' WOW6432Node), nothing outside the
// classes changes, unregistration gives back the same keys and values, and velmor's own
// registry is never made.
TEST(OfflineRegistration, HostModuleIntoEachKindOfHive) {
  for (const OfflineCase& c : kOfflineCases) {
    SCOPED_TRACE(c.what);
    ScratchFolder home;
    const std::string hive = c.make(home);
    const std::string apart = sizeof(void*) == 4 ? c.apart : c.classes;
    const std::vector<std::string> before = Listing(home, hive);
    const std::string bytes = ReadBytes(hive);
    const std::vector<std::string> common = {c.option, hive, "--module-path", c.windowsPath, VELMOR_HOST_MODULE};

    std::vector<std::string> dry = {"register", "--dry-run"};
    dry.insert(dry.end(), common.begin(), common.end());
    CommandResult shown = Velmor(home, dry);
    ASSERT_EQ(0, shown.exit) << shown.err;
    // The report names the keys as that Windows shows them.
    const std::string top = *c.classes ? "HKEY_LOCAL_MACHINE\\SOFTWARE\\" : "HKEY_CURRENT_USER\\Software\\Classes\\";
    EXPECT_NE(std::string::npos, shown.out.find("+ " + top + Under(apart, "CLSID\\" + kClsid) +
                                                "\\InprocServer32: (default) = \"" + c.windowsPath + "\""))
        << shown.out;
    EXPECT_EQ(bytes, ReadBytes(hive));

    std::vector<std::string> args = {"register", "--quiet"};
    args.insert(args.end(), common.begin(), common.end());
    CommandResult registered = Velmor(home, args);
    ASSERT_EQ(0, registered.exit) << registered.err;
    ExpectRegisteredFor(home, hive, c.classes, c.windowsPath, sizeof(void*) == 8 ? "win64" : "win32", apart);
    const std::vector<std::string> after = Listing(home, hive);
    if (*c.classes) {
      EXPECT_EQ(Outside(before, c.classes), Outside(after, c.classes));
    }
    EXPECT_GT(after.size(), before.size() + 30);

    args[0] = "unregister";
    CommandResult unregistered = Velmor(home, args);
    ASSERT_EQ(0, unregistered.exit) << unregistered.err;
    EXPECT_EQ(before, Listing(home, hive));
    EXPECT_FALSE(std::filesystem::exists(home / "data/velmor/registry.hiv"));
  }
}

// A hive of the other kind is refused with the kind to give instead, and left alone; the
// report of a registration lists every key it made, the containers the classes need
// included.
TEST(OfflineRegistration, TheHiveKindIsCheckedAndEveryKeyMadeReported) {
  ScratchFolder home;
  const std::string ntuser = NtuserHive(home), usrclass = UsrClassHive(home, false), software = SoftwareHive(home);
  const struct {
    const char* option;
    std::string hive;
    const char* says;
  } refused[] = {
      {"--offline-user", ntuser, "its UsrClass.dat"},
      {"--offline-software", ntuser, "into its UsrClass.dat with --offline-user"},
      {"--offline-software", usrclass, "give it to --offline-user"},
      {"--offline-user", software, "give it to --offline-software"},
  };
  for (const auto& c : refused) {
    const std::string bytes = ReadBytes(c.hive);
    CommandResult result =
        Velmor(home, {"register", c.option, c.hive, "--module-path", kWindowsPath, VELMOR_HOST_MODULE});
    EXPECT_EQ(2, result.exit) << c.option << " " << c.hive;
    EXPECT_NE(std::string::npos, result.err.find(c.says)) << result.err;
    EXPECT_TRUE(bytes == ReadBytes(c.hive)) << c.hive;
  }

  const std::string emptyClasses = MakeHive(home, "empty.dat", "Windows Registry Editor Version 5.00\n\n", "HKEY_CURRENT_USER");
  const std::string bareSoftware =
      MakeHive(home, "bare", "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft]\n\n",
               "HKEY_LOCAL_MACHINE\\SOFTWARE");
  for (const auto& [option, hive, container] :
       {std::tuple<std::string, std::string, std::string>{"--offline-user", emptyClasses,
                                                          "+ HKEY_CURRENT_USER\\Software\\Classes\\CLSID\n"},
        {"--offline-software", bareSoftware, "+ HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\n"}}) {
    CommandResult shown =
        Velmor(home, {"register", "--dry-run", option, hive, "--module-path", kWindowsPath, VELMOR_HOST_MODULE});
    ASSERT_EQ(0, shown.exit) << shown.err;
    EXPECT_NE(std::string::npos, shown.out.find(container)) << shown.out;
  }
}

// Each shipped DLL writes what the host module of its bitness writes: the 32-bit one through
// the 32-bit build's loader (this velmor hands it over), the x64 one natively.
TEST(OfflineRegistration, ShippedDllsWriteWhatTheHostModuleWrites) {
  const std::string host32 = VELMOR_SOURCE_DIR "/build/host32/";
  const struct {
    const char* dll;
    std::string hostVelmor;  // runs the host module of the DLL's bitness
    std::string hostModule;
    const char* kind;
    bool handedOver;
    const char* apartOn64;  // where CLSID and Interface go on a 64-bit Windows
  } builds[] = {
      {VELMOR_WIN32_DLL, host32 + "velmor", host32 + "Torvane_VELMOR.so", "win32", true, "Classes\\WOW6432Node"},
      {VELMOR_WIN64_DLL, VELMOR_COMMAND, VELMOR_HOST_MODULE, "win64", false, "Classes"},
  };
  if (sizeof(void*) != 8) GTEST_SKIP() << "needs a 64-bit velmor";
  for (const auto& build : builds) {
    SCOPED_TRACE(build.dll);
    if (!std::filesystem::exists(build.dll) || !std::filesystem::exists(build.hostVelmor)) continue;
    ScratchFolder home;
    const std::string forDll = SoftwareHive(home, "SOFTWARE");
    const std::string forHost = SoftwareHive(home, "SOFTWARE.host");
    const std::vector<std::string> before = Listing(home, forDll);
    CommandResult dll = Velmor(home, {"register", "--quiet", "--offline-software", forDll, "--module-path",
                                      kWindowsPath, build.dll});
    ASSERT_EQ(0, dll.exit) << dll.err;
    EXPECT_EQ("", dll.err) << "--quiet: not even the hand-over to the other velmor is said";
    CommandResult host = Velmor(home,
                                {"register", "--quiet", "--offline-software", forHost, "--module-path",
                                 kWindowsPath, build.hostModule},
                                build.hostVelmor);
    ASSERT_EQ(0, host.exit) << host.err;
    ExpectRegisteredFor(home, forDll, "Classes", kWindowsPath, build.kind, "Classes");
    EXPECT_EQ(Listing(home, forHost), Listing(home, forDll));

    CommandResult taken = Velmor(home, {"unregister", "--quiet", "--offline-software", forDll, "--module-path",
                                        kWindowsPath, build.dll});
    ASSERT_EQ(0, taken.exit) << taken.err;
    EXPECT_EQ(before, Listing(home, forDll));

    // On a 64-bit Windows the 32-bit DLL's class and interface go where 32-bit programs look
    // for them, the x64 DLL's to the native view; the ProgIDs and the type library are shared.
    const std::string hive64 = Software64Hive(home, "SOFTWARE.x64");
    const std::vector<std::string> before64 = Listing(home, hive64);
    CommandResult on64 = Velmor(home, {"register", "--quiet", "--offline-software", hive64, "--module-path",
                                       kWindowsPath, build.dll});
    ASSERT_EQ(0, on64.exit) << on64.err;
    ExpectRegisteredFor(home, hive64, "Classes", kWindowsPath, build.kind, build.apartOn64);
    const std::string other = build.handedOver ? "Classes" : "Classes\\WOW6432Node";
    for (const std::string& key : {other + "\\CLSID\\" + kClsid, other + "\\Interface\\" + kIid})
      EXPECT_NE(0, RunInHome(home, "hivexget " + ShellQuote(hive64) + " " + ShellQuote("\\" + key)).exit) << key;
    ASSERT_EQ(0, Velmor(home, {"unregister", "--quiet", "--offline-software", hive64, "--module-path",
                               kWindowsPath, build.dll})
                     .exit);
    EXPECT_EQ(before64, Listing(home, hive64));

    // A user's classes hive of a 64-bit Windows keeps the 32-bit DLL's in its own WOW6432Node.
    const std::string classes64 = UsrClassHive(home, true, "UsrClass.x64.dat");
    const std::vector<std::string> beforeClasses = Listing(home, classes64);
    ASSERT_EQ(0, Velmor(home, {"register", "--quiet", "--offline-user", classes64, "--module-path", kWindowsPath,
                               build.dll})
                     .exit);
    ExpectRegisteredFor(home, classes64, "", kWindowsPath, build.kind, build.handedOver ? "WOW6432Node" : "");
    ASSERT_EQ(0, Velmor(home, {"unregister", "--quiet", "--offline-user", classes64, "--module-path", kWindowsPath,
                               build.dll})
                     .exit);
    EXPECT_EQ(beforeClasses, Listing(home, classes64));
  }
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

  // A hive whose file has gone (a disk not attached now) is left out with one warning, and
  // is back with its file.
  std::filesystem::rename(hive, home / "away");
  CommandResult without = Velmor(home, {"reg", "query", "HKCU\\Software\\Mine"});
  EXPECT_EQ(0, without.exit) << without.err;
  EXPECT_EQ("velmor: warning: HKEY_LOCAL_MACHINE\\OFFLINE: " + hive +
                " does not exist; going on without it (velmor reg unload HKEY_LOCAL_MACHINE\\OFFLINE forgets it)\n",
            without.err);
  EXPECT_EQ(1, Velmor(home, {"reg", "query", "HKLM\\OFFLINE"}).exit);
  std::filesystem::rename(home / "away", hive);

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

// --hive takes a key as velmor shows it as well as a path inside the file; a key of another
// root, or under another name, is refused rather than made inside the hive.
TEST(RegHive, TakesKeysAsShown) {
  ScratchFolder home;
  const std::string hive = SoftwareHive(home);
  for (const char* given : {"Microsoft\\Windows NT", "HKLM\\SOFTWARE\\Microsoft\\Windows NT",
                            "HKEY_LOCAL_MACHINE\\software\\Microsoft\\Windows NT\\"}) {
    CommandResult query = Velmor(home, {"reg", "query", "--hive", hive, given});
    EXPECT_EQ(0, query.exit) << given << ": " << query.err;
    EXPECT_EQ(0u, query.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\n")) << query.out;
  }
  ASSERT_EQ(0, Velmor(home, {"reg", "add", "--hive", hive, "HKLM\\SOFTWARE\\Vendor"}).exit);
  EXPECT_EQ(0, RunInHome(home, "hivexget " + ShellQuote(hive) + " '\\Vendor'").exit);
  const std::string bytes = ReadBytes(hive);
  for (const char* given : {"HKCU\\Software", "HKLM\\SYSTEM\\Select", "HKLM"}) {
    CommandResult refused = Velmor(home, {"reg", "add", "--hive", hive, given});
    EXPECT_EQ(2, refused.exit) << given;
    EXPECT_NE(std::string::npos, refused.err.find("not a key of " + hive)) << refused.err;
  }
  EXPECT_TRUE(bytes == ReadBytes(hive));

  // A key saved as a hive of its own, its root named as the key; an output that exists is
  // kept unless replacing it is asked for.
  const std::string out = home / "CurrentVersion.dat";
  ASSERT_EQ(0, Velmor(home, {"reg", "save", "--hive", hive, "Microsoft\\Windows NT", out}).exit);
  EXPECT_EQ("Windows 10 Pro", HivexGet(home, out, "CurrentVersion", "ProductName"));
  EXPECT_EQ(2, Velmor(home, {"reg", "save", "--hive", hive, "Microsoft", out}).exit);
  EXPECT_EQ(0, Velmor(home, {"reg", "save", "--hive", hive, "Microsoft", out, "--force"}).exit);
  EXPECT_EQ("Windows 10 Pro", HivexGet(home, out, "Windows NT\\CurrentVersion", "ProductName"));
}

// A damaged hive is refused for reading and writing; --salvage exports every key and value
// that can be reached, names each damaged place once, and leaves the hive as it was.
TEST(RegHive, SalvageReadsWhatIsLeft) {
  ScratchFolder home;
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  for (const char* key : {"Alpha", "Broken", "Broken\\Below", "Delta"})
    text += "[HKEY_LOCAL_MACHINE\\" + std::string(key) + "]\n\"Sound\"=\"yes\"\n\"Spoilt\"=\"no\"\n\n";
  const std::string hive = MakeHive(home, "damaged.dat", text, "HKEY_LOCAL_MACHINE");
  std::string bytes = ReadBytes(hive);
  // The record of the key Broken, and of Delta's value Spoilt, lose their signatures.
  const size_t broken = bytes.find("Broken");
  ASSERT_NE(std::string::npos, broken);
  bytes[broken - 0x4C] = 'x';
  const size_t spoilt = bytes.rfind("Spoilt");
  ASSERT_NE(std::string::npos, spoilt);
  bytes[spoilt - 0x14] = 'x';
  WriteBytes(hive, bytes);

  CommandResult plain = Velmor(home, {"reg", "export", "--hive", hive});
  EXPECT_EQ(2, plain.exit);
  EXPECT_EQ("", plain.out);
  EXPECT_EQ(2, Velmor(home, {"reg", "add", "--hive", hive, "Alpha\\New"}).exit);
  CommandResult salvaged = Velmor(home, {"reg", "export", "--salvage", "--hive", hive});
  ASSERT_EQ(0, salvaged.exit) << salvaged.err;
  EXPECT_EQ(
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\damaged]\n\n"
      "[HKEY_LOCAL_MACHINE\\damaged\\Alpha]\n\"Sound\"=\"yes\"\n\"Spoilt\"=\"no\"\n\n"
      "[HKEY_LOCAL_MACHINE\\damaged\\Delta]\n\"Sound\"=\"yes\"\n\n",
      salvaged.out);
  EXPECT_EQ(2, std::count(salvaged.err.begin(), salvaged.err.end(), '\n')) << salvaged.err;
  EXPECT_NE(std::string::npos, salvaged.err.find("damaged: " + hive + ": key (nk) at 0x")) << salvaged.err;
  EXPECT_NE(std::string::npos, salvaged.err.find("damaged: " + hive + ": value (vk) at 0x")) << salvaged.err;

  // Into a FILE: nothing at all when the read is refused, the salvage when it is asked for.
  const std::string file = home / "left.reg";
  CommandResult refused = Velmor(home, {"reg", "export", "--hive", hive, "", file});
  EXPECT_EQ(2, refused.exit);
  EXPECT_EQ(1, std::count(refused.err.begin(), refused.err.end(), '\n')) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + ".velmor-new"));
  ASSERT_EQ(0, Velmor(home, {"reg", "export", "--salvage", "--hive", hive, "", file}).exit);
  EXPECT_EQ(salvaged.out, ReadBytes(file));
  // A query or a search that walks into the damage is refused the same way, printing nothing.
  for (const std::vector<std::string>& reader :
       {std::vector<std::string>{"reg", "query", "--hive", hive, "", "--recurse", "--json"},
        std::vector<std::string>{"reg", "query", "--hive", hive, "", "/f", "Sound", "/s"}}) {
    CommandResult read = Velmor(home, reader);
    EXPECT_EQ(2, read.exit) << reader.back();
    EXPECT_EQ("", read.out) << reader.back();
  }
  EXPECT_TRUE(bytes == ReadBytes(hive));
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
  EXPECT_NE(std::string::npos, text.out.find("[HKEY_LOCAL_MACHINE\\odd_names\\zero\\0key]\n@=\"default\"\n\"zero\\\\0val\"="))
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
