// A 64-bit velmor given a 32-bit Windows module hands the whole command to the 32-bit velmor
// beside it (build/host32/velmor), or says how to build one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/command_runner.h"
#include "tools/module_bitness.h"

namespace velmor::test {
namespace {

// The smallest file that passes for a PE image: a DOS header pointing at 0x40, the PE
// signature and the machine.
std::string PeHeader(uint16_t machine) {
  std::string bytes(0x46, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[0x3C] = 0x40;
  bytes.replace(0x40, 4, std::string("PE\0\0", 4));
  bytes[0x44] = char(machine & 0xFF);
  bytes[0x45] = char(machine >> 8);
  return bytes;
}

TEST(HandOver, TellsA32BitWindowsModule) {
  ScratchFolder folder;
  struct Case {
    const char* name;
    std::string bytes;
    bool pe32;
  } cases[] = {
      {"i386", PeHeader(0x14C), true},
      {"x86-64", PeHeader(0x8664), false},
      {"truncated", PeHeader(0x14C).substr(0, 0x44), false},
      {"no signature", std::string(PeHeader(0x14C)).replace(0x40, 2, "NE"), false},
      {"elf", std::string("\x7F"
                          "ELF") +
                  std::string(60, '\0'),
       false},
  };
  for (const Case& c : cases) {
    WriteBytes(folder / c.name, c.bytes);
    EXPECT_EQ(velmor::tools::IsPe32Image(folder / c.name), c.pe32) << c.name;
  }
  EXPECT_TRUE(velmor::tools::IsPe32Image(VELMOR_WIN32_DLL) || !std::filesystem::exists(VELMOR_WIN32_DLL));
  EXPECT_FALSE(velmor::tools::IsPe32Image(VELMOR_HOST_MODULE));
  EXPECT_FALSE(velmor::tools::IsPe32Image(folder / "missing"));
}

// A copy of this build's velmor in home/<folder>/velmor, beside a link to the platform library.
std::string PlaceCommand(const ScratchFolder& home, const std::string& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(home / folder);
  const fs::path built = VELMOR_COMMAND;
  fs::copy_file(built, home / (folder + "/velmor"));
  for (const auto& entry : fs::directory_iterator(built.parent_path()))
    if (entry.path().filename().string().starts_with("libvelmorplatform"))
      fs::create_symlink(entry.path(), home / (folder + "/" + entry.path().filename().string()));
  return home / (folder + "/velmor");
}

TEST(HandOver, Without32BitBuildSaysHowToMakeOne) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "a 32-bit velmor loads 32-bit modules itself";
  ScratchFolder home;
  const std::string velmor = PlaceCommand(home, "host");
  WriteBytes(home / "module.dll", PeHeader(0x14C));
  for (const char* command : {"register", "unregister"}) {
    CommandResult result = RunInHome(home, HomeCommandLine(home, velmor, {command, "module.dll"}));
    EXPECT_EQ(result.exit, 2) << command;
    EXPECT_NE(result.err.find("32-bit Windows module"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("cmake --preset host32 && cmake --build --preset host32"), std::string::npos)
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // Nothing was registered: the hive was never opened.
  EXPECT_FALSE(std::filesystem::exists(home / "data/velmor/registry.hiv"));
}

TEST(HandOver, RunsThe32BitVelmorWithTheSameArguments) {
  const std::string host32 = VELMOR_SOURCE_DIR "/build/host32/velmor";
  if (sizeof(void*) != 8 || !std::filesystem::exists(host32))
    GTEST_SKIP() << "needs a 64-bit velmor and the host32 build";
  ScratchFolder home;
  const std::string velmor = PlaceCommand(home, "host");
  std::filesystem::create_directories(home / "host32");
  std::filesystem::create_symlink(host32, home / "host32/velmor");
  WriteBytes(home / "module.dll", PeHeader(0x14C));

  // What the 32-bit velmor answers itself, and what the 64-bit one answers by handing over:
  // the same, after one line saying so.
  const std::vector<std::string> args = {"--registry", "own.hiv", "register", "module.dll"};
  CommandResult direct = RunInHome(home, HomeCommandLine(home, host32, args));
  CommandResult handed = RunInHome(home, HomeCommandLine(home, velmor, args));
  EXPECT_EQ(handed.exit, direct.exit);
  EXPECT_EQ(handed.out, direct.out);
  const size_t firstLine = handed.err.find('\n');
  ASSERT_NE(firstLine, std::string::npos) << handed.err;
  EXPECT_NE(handed.err.substr(0, firstLine).find("handing over to"), std::string::npos) << handed.err;
  EXPECT_EQ(handed.err.substr(firstLine + 1), direct.err);

  // register /s: nothing of the hand-over, only what the 32-bit velmor says itself.
  const std::vector<std::string> quiet = {"--registry", "own.hiv", "register", "/s", "module.dll"};
  const CommandResult quietDirect = RunInHome(home, HomeCommandLine(home, host32, quiet));
  const CommandResult quietHanded = RunInHome(home, HomeCommandLine(home, velmor, quiet));
  EXPECT_EQ(quietDirect.exit, quietHanded.exit);
  EXPECT_EQ(quietDirect.err, quietHanded.err);
}

}  // namespace
}  // namespace velmor::test
