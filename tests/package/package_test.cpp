// The Windows Installer package as msitools (msiinfo) reads it back: each DLL in its own
// component, in its own Program Files folder, for its own registry view, with every key and
// value its offline registration writes, named by the installer's references; the product
// as the DLL's version information names it; and a package rebuilt after the DLL's registry
// script changed carries the new rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/command_runner.h"
#include "tests/support/registration_rows.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;

using Table = std::vector<std::vector<std::string>>;

// A table of the package, as `msiinfo export` prints it, without its three heading lines.
Table ExportTable(const ScratchFolder& home, const std::string& package, const std::string& name) {
  CommandResult exported = RunInHome(home, "msiinfo export " + ShellQuote(package) + " " + name);
  EXPECT_EQ(0, exported.exit) << name << ": " << exported.err;
  Table rows;
  std::istringstream lines(exported.out);
  int heading = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (heading++ < 3) continue;
    std::vector<std::string> fields;
    for (size_t start = 0, tab;; start = tab + 1) {
      tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
    }
    rows.push_back(fields);
  }
  return rows;
}

// The row whose first field is `key`, or none.
const std::vector<std::string>* Row(const Table& table, const std::string& key) {
  for (const auto& row : table)
    if (!row.empty() && row[0] == key) return &row;
  return nullptr;
}

// The package's summary information, "Name: value" per line.
std::map<std::string, std::string> Summary(const ScratchFolder& home, const std::string& package) {
  CommandResult shown = RunInHome(home, "msiinfo suminfo " + ShellQuote(package));
  EXPECT_EQ(0, shown.exit) << shown.err;
  std::map<std::string, std::string> summary;
  std::istringstream lines(shown.out);
  for (std::string line; std::getline(lines, line);)
    if (const size_t colon = line.find(": "); colon != std::string::npos)
      summary[line.substr(0, colon)] = line.substr(colon + 2);
  return summary;
}

struct Architecture {
  std::string arch;
  std::string dll;
  std::string directory;
  std::string programFiles;
  std::string installed;  // where a 64-bit Windows puts it
  bool win64;
};

const Architecture kX86 = {"x86", VELMOR_WIN32_DLL, "INSTALLDIR_X86", "ProgramFilesFolder",
                           "C:\\Program Files (x86)\\Torvane_VELMOR\\Torvane_VELMOR.DLL", false};
const Architecture kX64 = {"x64", VELMOR_WIN64_DLL, "INSTALLDIR_X64", "ProgramFiles64Folder",
                           "C:\\Program Files\\Torvane_VELMOR\\Torvane_VELMOR.DLL", true};

// One DLL's component in the package: its file, folder and registry view, and its rows,
// which put back into paths are its offline registration into an empty hive, key for key
// and value for value.
void ExpectComponent(const Architecture& a) {
  ScratchFolder home;
  const std::string id = "Torvane_VELMOR_" + a.arch;
  const std::string package = VELMOR_PACKAGE_FILE;

  const Table components = ExportTable(home, package, "Component");
  const auto* component = Row(components, id);
  ASSERT_TRUE(component && component->size() == 6) << "no component " << id;
  EXPECT_EQ(a.directory, (*component)[2]);
  EXPECT_EQ(a.win64, (std::stoi((*component)[3]) & 256) != 0) << "msidbComponentAttributes64bit";
  EXPECT_EQ(id, (*component)[5]) << "the file is the key path";

  const Table files = ExportTable(home, package, "File");
  const auto* file = Row(files, id);
  ASSERT_TRUE(file && file->size() == 8);
  EXPECT_EQ(id, (*file)[1]);
  EXPECT_EQ("Torvane_VELMOR.DLL", (*file)[2]);
  EXPECT_EQ(std::to_string(fs::file_size(a.dll)), (*file)[3]);

  const Table directories = ExportTable(home, package, "Directory");
  const auto* directory = Row(directories, a.directory);
  ASSERT_TRUE(directory && directory->size() == 3);
  EXPECT_EQ(a.programFiles, (*directory)[1]);
  EXPECT_EQ("Torvane_VELMOR", (*directory)[2]);

  RegistrationRows packaged;
  for (const auto& row : ExportTable(home, package, "Registry")) {
    ASSERT_EQ(6u, row.size());
    if (row[5] != id) continue;
    EXPECT_EQ("0", row[1]) << "HKEY_CLASSES_ROOT, which is the machine's Classes for a machine-wide install";
    // Every path is a reference the installer resolves: the package names no folder itself.
    EXPECT_EQ(std::string::npos, row[4].find(":\\")) << row[2] << " " << row[3] << " = " << row[4];
    EXPECT_FALSE(IsSharedContainer(row[2])) << row[2] << " is every server's, never the package's";
    AddInstallerRow(packaged, row[2], row[3], row[4], id, a.directory, a.installed);
  }
  const RegistrationRows offline = OfflineRows(home, VELMOR_COMMAND, a.dll, a.installed);
  RegistrationRows owned = offline;
  std::erase_if(owned.keys, IsSharedContainer);
  EXPECT_EQ(owned.keys, packaged.keys);
  EXPECT_EQ(offline.values, packaged.values);
  EXPECT_GT(packaged.values.size(), 20u);
}

TEST(Package, X86ComponentIsTheWin32DllAndItsRegistration) { ExpectComponent(kX86); }

TEST(Package, X64ComponentIsTheWin64DllAndItsRegistration) {
  if (!fs::exists(VELMOR_WIN64_DLL))
    GTEST_SKIP() << "no x64 DLL at " << VELMOR_WIN64_DLL << ": the package holds the 32-bit DLL alone";
  ExpectComponent(kX64);
}

// The product as the DLL's version information names it, the platform the package is for,
// the components it has, and no self-registration anywhere.
TEST(Package, NamesTheProductAndItsPlatform) {
  ScratchFolder home;
  const std::string package = VELMOR_PACKAGE_FILE;
  const bool x64 = fs::exists(VELMOR_WIN64_DLL);
  std::map<std::string, std::string> summary = Summary(home, package);
  EXPECT_EQ(x64 ? "x64;1033" : "Intel;1033", summary["Template"]);
  EXPECT_EQ("Torvane_VELMOR Module 2.1.0.2", summary["Subject"]);
  EXPECT_EQ("Torvane_VELMOR", summary["Author"]);

  const Table properties = ExportTable(home, package, "Property");
  for (const auto& [name, value] : std::map<std::string, std::string>{
           {"ProductName", "Torvane_VELMOR Module"},
           {"ProductVersion", "2.1.0.2"},
           {"Manufacturer", "Torvane_VELMOR"},
           {"UpgradeCode", "{DBE43AB7-9CD3-4276-86EE-0124D61DF99A}"},
           {"ALLUSERS", "1"},
       }) {
    const auto* row = Row(properties, name);
    ASSERT_TRUE(row && row->size() == 2) << name;
    EXPECT_EQ(value, (*row)[1]) << name;
  }
  EXPECT_EQ(x64 ? 2u : 1u, ExportTable(home, package, "Component").size());

  CommandResult tables = RunInHome(home, "msiinfo tables " + ShellQuote(package));
  EXPECT_EQ(0, tables.exit);
  EXPECT_EQ(std::string::npos, tables.out.find("SelfReg")) << tables.out;
}

// The package is harvested from the DLL at every build: a DLL rebuilt from a changed registry
// script gives a package with the changed rows, with no step in between.
TEST(Package, RowsFollowTheDllsRegistryScript) {
  ScratchFolder work;
  const fs::path source = work / "src";
  for (const char* part : {"CMakeLists.txt", "CMakePresets.json", "automation", "cmake", "platform", "registration",
                           "resources", "server", "tests/dll"}) {
    fs::create_directories((source / part).parent_path());
    fs::copy(fs::path(VELMOR_SOURCE_DIR) / part, source / part, fs::copy_options::recursive);
  }
  const std::string cmake = ShellQuote(VELMOR_CMAKE);
  const std::string build = "cd " + ShellQuote(source.string()) + " && " + cmake + " --preset win32 >/dev/null && " +
                            cmake + " --build --preset win32 >/dev/null";
  const std::string dll = (source / "build/win32/Torvane_VELMOR.DLL").string();
  const std::string package = work / "package/Torvane_VELMOR.msi";
  const std::string make = cmake + " -DVELMOR=" + ShellQuote(VELMOR_COMMAND) + " -DWIXL=" + ShellQuote(VELMOR_WIXL) +
                           " -DWIN32_DLL=" + ShellQuote(dll) + " -DOUTPUT=" + ShellQuote(package) + " -P " +
                           ShellQuote(VELMOR_SOURCE_DIR "/packaging/package.cmake");
  auto threading = [&]() {
    std::set<std::string> models;
    for (const auto& row : ExportTable(work, package, "Registry"))
      if (row.size() == 6 && row[3] == "ThreadingModel") models.insert(row[4]);
    return models;
  };

  CommandResult built = RunInHome(work, build + " && " + make);
  ASSERT_EQ(0, built.exit) << built.out << built.err;
  EXPECT_EQ(std::set<std::string>{"Apartment"}, threading());

  const fs::path script = source / "resources/Torvane_VELMOR.rgs";
  std::string text = ReadBytes(script);
  const size_t at = text.find("'Apartment'");
  ASSERT_NE(std::string::npos, at);
  WriteBytes(script, text.replace(at, 11, "'Both'"));
  CommandResult rebuilt = RunInHome(work, build + " && " + make);
  ASSERT_EQ(0, rebuilt.exit) << rebuilt.out << rebuilt.err;
  EXPECT_EQ(std::set<std::string>{"Both"}, threading());
  EXPECT_EQ(ReadBytes(dll), ReadBytes(work / "package/x86/Torvane_VELMOR.DLL")) << "the package carries the new DLL";
}

}  // namespace
}  // namespace velmor::test
