// velmor harvest: a module's registration as an installer's rows (WiX) and as .reg text. Both
// must be, key for key and value for value, what an offline registration of the same module
// writes into an empty hive; what the rows cannot carry is refused, never dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/command_runner.h"
#include "tests/support/registration_rows.h"

namespace velmor::test {
namespace {

// The Windows path the module is installed at. Offline registration and --module-path both use it,
// so the rows must name the module by this path.
const std::string kWindowsPath = "C:\\Program Files\\Vendor\\Torvane_VELMOR.DLL";

// Runs velmor in home. When env is given (for example "VELMOR_HARVEST_FIXTURE=binary"), it is
// exported first.
CommandResult Velmor(const ScratchFolder& home, const std::vector<std::string>& args, const std::string& env = "") {
  return RunInHome(home, (env.empty() ? "" : "export " + env + " && ") + HomeCommandLine(home, VELMOR_COMMAND, args));
}

// Undoes the XML escapes in an attribute value, scanning left to right and trying entities in
// table order. A replacement is not scanned again, so "&amp;lt;" gives "&lt;", not "<". Any other
// text, including an unknown entity, is copied byte by byte.
std::string XmlText(const std::string& xml) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#9;", "\t"}, {"&#10;", "\n"}, {"&#13;", "\r"}, {"&amp;", "&"}};
  std::string text;
  for (size_t at = 0; at < xml.size();) {
    bool replaced = false;
    for (const auto& [entity, character] : kEntities) {
      if (xml.compare(at, std::strlen(entity), entity) == 0) {
        text += character;
        at += std::strlen(entity);
        replaced = true;
        break;
      }
    }
    if (!replaced) text += xml[at++];
  }
  return text;
}

// The fragment's rows as the package's Registry table will hold them, put back into paths.
RegistrationRows WixRows(const std::string& wix, const std::string& id, const std::string& directory) {
  RegistrationRows rows;
  // Takes only HKCR rows with their attributes in this order and a type of string or integer. A
  // row without Name gives an empty group, the key's default value.
  const std::regex row(
      "<RegistryValue Root=\"HKCR\" Key=\"([^\"]*)\"(?: Name=\"([^\"]*)\")? Type=\"(string|integer)\" "
      "Value=\"([^\"]*)\"/>");
  // count is the number of rows the regex took.
  size_t count = 0;
  for (std::sregex_iterator it(wix.begin(), wix.end(), row), end; it != end; ++it, ++count) {
    const std::smatch& m = *it;
    std::string value = XmlText(m[4]);
    // As wixl (and WiX) write them into the table: a number after "#", a text that starts
    // with '#' after another.
    if (m[3] == "integer" || value.rfind('#', 0) == 0) value = "#" + value;
    // Each row, unescaped, is added together with the component id, the directory property and
    // kWindowsPath.
    AddInstallerRow(rows, XmlText(m[1]), XmlText(m[2]), value, id, directory, kWindowsPath);
  }
  size_t lines = 0;
  // Counts every "<RegistryValue " in the text. A row the regex cannot read would otherwise be
  // skipped unseen, so both counts must agree.
  for (size_t at = 0; (at = wix.find("<RegistryValue ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, count) << "a row of another shape\n"
                          << wix;
  return rows;
}

// The offline keys without those IsSharedContainer picks out. Only keys are filtered; the values
// stay.
RegistrationRows WithoutSharedContainers(RegistrationRows rows) {
  std::erase_if(rows.keys, IsSharedContainer);
  return rows;
}

// The module's WiX and .reg harvests against its offline registration into an empty hive.
void ExpectHarvestIsOfflineRegistration(const std::string& module, const std::string& id, bool win64) {
  ScratchFolder home;
  // The module is registered offline into an empty hive under home, with kWindowsPath as its path.
  const RegistrationRows offline = OfflineRows(home, VELMOR_COMMAND, module, kWindowsPath);
  // More than 20 values are required, so an empty or failed registration cannot pass as equal.
  ASSERT_GT(offline.values.size(), 20u);

  CommandResult wix = Velmor(home, {"harvest", "--wix", module});
  ASSERT_EQ(0, wix.exit) << wix.err;
  EXPECT_EQ("", wix.err);
  // The WiX rows are put back into paths with id as the component and INSTALLFOLDER as the
  // directory.
  const RegistrationRows harvested = WixRows(wix.out, id, "INSTALLFOLDER");
  // WiX keys are compared with the offline keys after shared containers are dropped; values are
  // compared whole.
  EXPECT_EQ(WithoutSharedContainers(offline).keys, harvested.keys);
  EXPECT_EQ(offline.values, harvested.values);
  // The component carries id, Guid="*" and a Win64 flag that follows the module's bitness.
  EXPECT_NE(std::string::npos, wix.out.find("<Component Id=\"" + id + "\" Guid=\"*\" Win64=\"" +
                                            (win64 ? "yes" : "no") + "\">"));
  EXPECT_NE(std::string::npos,
            wix.out.find("<File Id=\"" + id + "\" Name=\"" + std::filesystem::path(module).filename().string() +
                         "\" Source=\"" + module + "\" KeyPath=\"yes\"/>"));
  // Every path is the installer's reference: none of the stand-in is left.
  EXPECT_EQ(std::string::npos, wix.out.find("velmor-harvest"));

  // The .reg harvest is given the same Windows path the offline registration used.
  CommandResult reg = Velmor(home, {"harvest", "--reg", "--module-path", kWindowsPath, module});
  ASSERT_EQ(0, reg.exit) << reg.err;
  const RegistrationRows fromReg = RegTextRows(reg.out, 0);  // HKEY_CLASSES_ROOT
  // Unlike the WiX rows, the .reg keys must match the offline keys with nothing filtered.
  EXPECT_EQ(offline.keys, fromReg.keys);
  EXPECT_EQ(offline.values, fromReg.values);
  // The .reg text names the registry view, /reg:64 or /reg:32, that fits the module's bitness.
  EXPECT_NE(std::string::npos, reg.out.find(win64 ? "/reg:64" : "/reg:32"));
  // The registry of velmor itself was never touched.
  EXPECT_FALSE(std::filesystem::exists(home / "data/velmor/registry.hiv"));
}

TEST(Harvest, HostModuleRowsAreItsOfflineRegistration) {
  // The host module has this build's bitness, which picks the id's suffix and the Win64 flag.
  const bool win64 = sizeof(void*) == 8;
  ExpectHarvestIsOfflineRegistration(VELMOR_HOST_MODULE, win64 ? "Torvane_VELMOR_x64" : "Torvane_VELMOR_x86", win64);
}

TEST(Harvest, Win32DllRowsAreItsOfflineRegistration) {
  // The 32-bit DLL runs in a 32-bit build, or through build/host32/velmor from a 64-bit one.
  // Otherwise the test is skipped.
  const bool runs = sizeof(void*) == 4 || std::filesystem::exists(VELMOR_SOURCE_DIR "/build/host32/velmor");
  if (!std::filesystem::exists(VELMOR_WIN32_DLL) || !runs)
    GTEST_SKIP() << "needs " << VELMOR_WIN32_DLL << " and, in a 64-bit build, build/host32/velmor to run it";
  ExpectHarvestIsOfflineRegistration(VELMOR_WIN32_DLL, "Torvane_VELMOR_x86", false);
}

TEST(Harvest, X64DllRowsAreItsOfflineRegistration) {
  // The x64 DLL needs a 64-bit velmor and the DLL itself.
  if (sizeof(void*) != 8 || !std::filesystem::exists(VELMOR_WIN64_DLL))
    GTEST_SKIP() << "needs the x64 DLL at " << VELMOR_WIN64_DLL << " (the win64 build) and a 64-bit velmor";
  ExpectHarvestIsOfflineRegistration(VELMOR_WIN64_DLL, "Torvane_VELMOR_x64", true);
}

// What a registration writes that the formatted rows must escape, and what they cannot carry.
TEST(Harvest, EscapesWhatTheRowsWouldReadAndRefusesWhatTheyCannotCarry) {
  ScratchFolder home;
  // VELMOR_HARVEST_FIXTURE picks what this module registers; "awkward" writes values that the rows
  // must escape.
  const std::string module = VELMOR_HARVEST_FIXTURE_MODULE;
  const std::string id = std::string("velmor_harvest_fixture_") + (sizeof(void*) == 8 ? "x64" : "x86");
  CommandResult awkward = Velmor(home, {"harvest", "--wix", module}, "VELMOR_HARVEST_FIXTURE=awkward");
  ASSERT_EQ(0, awkward.exit) << awkward.err;
  // The start of every row of the fixture's own key. The loop looks for each expected row whole
  // within the output.
  const std::string key = "<RegistryValue Root=\"HKCR\" Key=\"Velmor.HarvestFixture\"";
  for (const std::string& row : {
           // Square brackets are escaped, and then braces too, lest a block be dropped.
           key + " Type=\"string\" Value=\"[\\[]NotAProperty[\\]] [\\{]braces[\\}] and [\\[]~[\\]]\"/>",
           key + " Name=\"Braced\" Type=\"string\" Value=\"[\\{][#" + id + "][\\}]\"/>",
           key + " Name=\"Hash\" Type=\"string\" Value=\"#not a number\"/>",
           key + " Name=\"Data\" Type=\"string\" Value=\"[INSTALLFOLDER]data\\\"/>",
           key + " Name=\"Tab\" Type=\"string\" Value=\"a&#9;b &lt;&amp;&quot;&gt;\"/>",
           key + " Name=\"[\\[]Name[\\]]\" Type=\"string\" Value=\"x\"/>",
           key + " Name=\"All\" Type=\"integer\" Value=\"-1\"/>",
           std::string("Key=\"Velmor.HarvestFixture\\Empty\" Name=\"*\" Type=\"string\" Value=\"\"/>"),
           std::string("Key=\"CLSID\\{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\" Name=\"*\" Type=\"string\" Value=\"\"/>"),
       })
    EXPECT_NE(std::string::npos, awkward.out.find(row)) << row << "\n"
                                                        << awkward.out;
  // The CLSID key itself gets no Name="*" row; only the class's own key does.
  EXPECT_EQ(std::string::npos, awkward.out.find("Key=\"CLSID\" Name=\"*\"")) << awkward.out;

  // wixl takes the rows as they are: its table holds the escapes, '#' doubled. (It takes the
  // file from a path relative to where it runs.)
  home.Copy(module, "velmor_harvest_fixture.so");
  // wixl reads the file relative to where it runs, so the shell first changes into home. msiinfo
  // export then prints the Registry table as tab-separated rows.
  CommandResult packaged = RunInHome(
      home, "cd " + ShellQuote(home.Path()) + " && export VELMOR_HARVEST_FIXTURE=awkward && " +
                ShellQuote(VELMOR_COMMAND) +
                " harvest --wix --id Torvane_VELMOR_x86 --directory INSTALLDIR_X86 velmor_harvest_fixture.so"
                " > fixture.wxs && wixl -a " +
                (sizeof(void*) == 8 ? "x64" : "x86") +
                " -D ProductName=F -D ProductVersion=1.0.0.0 -D Manufacturer=M -D X64=no"
                " -D UpgradeCode={DBE43AB7-9CD3-4276-86EE-0124D61DF99A} -D ProductCode={DBE43AB7-9CD3-4276-86EE-0124D61DF99B}"
                " -o f.msi " +
                ShellQuote(VELMOR_SOURCE_DIR "/packaging/Torvane_VELMOR.wxs") + " fixture.wxs && msiinfo export f.msi Registry");
  // The package is built and its table read, or the test stops here.
  ASSERT_EQ(0, packaged.exit) << packaged.err;
  // In the table '#' is doubled in front of a text starting with '#', an integer gets "#", and the
  // bracket escapes stay as written.
  for (const char* row : {"\tVelmor.HarvestFixture\tHash\t##not a number\t",
                          "\tVelmor.HarvestFixture\t\t[\\[]NotAProperty[\\]] [\\{]braces[\\}] and [\\[]~[\\]]\t",
                          "\tVelmor.HarvestFixture\tAll\t#-1\t"})
    EXPECT_NE(std::string::npos, packaged.out.find(row)) << row << "\n"
                                                         << packaged.out;

  // Each fixture that harvest must refuse, with the start of the one line it must print.
  const struct {
    const char* fixture;
    std::string says;
  } refused[] = {
      {"binary",
       "velmor harvest: HKEY_CLASSES_ROOT\\Velmor.HarvestFixture: \"Bytes\" is REG_BINARY, which wixl cannot "
       "write into a package"},
      {"bare-folder",
       "velmor harvest: HKEY_CLASSES_ROOT\\Velmor.HarvestFixture: \"Folder\": names the module as "
       "'C:\\velmor-harvest', which is neither its installed path nor its folder"},
      {"outside", "velmor harvest: DllRegisterServer of " + module +
                      " writes outside HKEY_CLASSES_ROOT, which the harvest does not carry "
                      "(+ HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmor.HarvestFixture: Setting = dword:00000001)"},
      {"fail", "velmor harvest: DllRegisterServer of " + module + ": 0x80004005 E_FAIL"},
  };
  // Each refusal exits 1, writes nothing to standard output and prints exactly one error line.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.fixture);
    CommandResult result = Velmor(home, {"harvest", "--wix", module}, std::string("VELMOR_HARVEST_FIXTURE=") + c.fixture);
    EXPECT_EQ(1, result.exit);
    EXPECT_EQ("", result.out);
    EXPECT_EQ(0u, result.err.find(c.says)) << result.err;
    EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
  }
  // .reg text carries every type.
  CommandResult binary = Velmor(home, {"harvest", "--reg", "--module-path", kWindowsPath, module},
                                "VELMOR_HARVEST_FIXTURE=binary");
  // .reg text holds the REG_BINARY that --wix refuses, written as hex bytes.
  EXPECT_EQ(0, binary.exit) << binary.err;
  EXPECT_NE(std::string::npos, binary.out.find("\"Bytes\"=hex:01,02,ff\n")) << binary.out;
}

}  // namespace
}  // namespace velmor::test
