// A velmor given a Windows module of the other bitness hands the whole command to the velmor
// of that bitness beside it (the 64-bit one a 32-bit module to build/host32/velmor, the
// 32-bit one an x64 module to build/host/velmor), or says how to build one; a module for
// any other machine is refused in one line.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/host/modules/resource_formats.h"
#include "tests/support/command_runner.h"
#include "tools/modules/module_bitness.h"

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

// The same with the PE header far into the file, where a DOS stub may push it.
std::string FarPeHeader(uint16_t machine) {
  std::string bytes = PeHeader(machine);
  std::string far(0x10000, '\0');
  far.replace(0, 0x40, bytes, 0, 0x40);
  far[0x3C] = 0;
  far[0x3E] = 1;  // 0x10000
  return far + bytes.substr(0x40);
}

TEST(HandOver, TellsTheMachineOfAWindowsModule) {
  ScratchFolder folder;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint16_t> machine;
  } cases[] = {
      {"i386", PeHeader(0x14C), 0x14C},
      {"x86-64", PeHeader(0x8664), 0x8664},
      {"arm64", PeHeader(0xAA64), 0xAA64},
      {"far PE header", FarPeHeader(0x8664), 0x8664},
      {"truncated", PeHeader(0x14C).substr(0, 0x44), std::nullopt},
      {"PE header past the end", std::string(PeHeader(0x14C)).replace(0x3C, 4, std::string("\xF0\xFF\xFF\x7F", 4)),
       std::nullopt},
      {"no signature", std::string(PeHeader(0x14C)).replace(0x40, 2, "NE"), std::nullopt},
      {"elf", std::string("\x7F"
                          "ELF") +
                  std::string(60, '\0'),
       std::nullopt},
  };
  for (const Case& c : cases) {
    WriteBytes(folder / c.name, c.bytes);
    EXPECT_EQ(velmor::host::PeMachineOfFile(folder / c.name), c.machine) << c.name;
  }
  for (const auto& [dll, machine] : {std::pair{VELMOR_WIN32_DLL, 0x14C}, std::pair{VELMOR_WIN64_DLL, 0x8664}})
    if (std::filesystem::exists(dll)) {
      EXPECT_EQ(velmor::host::PeMachineOfFile(dll), machine) << dll;
    }
  EXPECT_EQ(velmor::host::PeMachineOfFile(VELMOR_HOST_MODULE), std::nullopt);
  EXPECT_EQ(velmor::host::PeMachineOfFile(folder / "missing"), std::nullopt);
}

// This build's folder under build/, the other bitness's, and the machine of its modules.
const char* const kOwnFolder = sizeof(void*) == 8 ? "host" : "host32";
const char* const kOtherFolder = sizeof(void*) == 8 ? "host32" : "host";
const uint16_t kOtherMachine = sizeof(void*) == 8 ? 0x14C : 0x8664;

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

// Without the other build, and for a machine neither build runs: one line, status 2, nothing
// on standard output, and the registry never opened.
TEST(HandOver, RefusesInOneLineWhatNoVelmorHereRuns) {
  ScratchFolder home;
  const std::string velmor = PlaceCommand(home, kOwnFolder);
  WriteBytes(home / "other.dll", PeHeader(kOtherMachine));
  WriteBytes(home / "arm64.dll", PeHeader(0xAA64));
  const std::string build = std::string("cmake --preset ") + kOtherFolder + " && cmake --build --preset " + kOtherFolder;
  const struct {
    const char* module;
    std::string says;
  } cases[] = {
      {"other.dll", sizeof(void*) == 8 ? "is a 32-bit Windows module" : "is an x64 Windows module"},
      {"other.dll", build},
      {"arm64.dll", "is a Windows module for ARM64 (machine 0xAA64), which velmor cannot run"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"register", "unregister", "demo"}) {
      const std::vector<std::string> args =
          command == std::string("demo") ? std::vector<std::string>{command, "--module", c.module}
                                         : std::vector<std::string>{command, c.module};
      CommandResult result = RunInHome(home, HomeCommandLine(home, velmor, args));
      EXPECT_EQ(result.exit, 2) << command << " " << c.module;
      EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_EQ(result.out, "");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home / "data/velmor/registry.hiv"));
}

TEST(HandOver, RunsTheOtherVelmorWithTheSameArguments) {
  const std::string other = std::string(VELMOR_SOURCE_DIR "/build/") + kOtherFolder + "/velmor";
  if (!std::filesystem::exists(other)) GTEST_SKIP() << "needs the " << kOtherFolder << " build";
  ScratchFolder home;
  const std::string velmor = PlaceCommand(home, kOwnFolder);
  std::filesystem::create_directories(home / kOtherFolder);
  std::filesystem::create_symlink(other, home / (std::string(kOtherFolder) + "/velmor"));
  WriteBytes(home / "module.dll", PeHeader(kOtherMachine));

  // What the other velmor answers itself, and what this one answers by handing over: the
  // same, after one line saying so.
  const std::vector<std::string> args = {"--registry", "own.hiv", "register", "module.dll"};
  CommandResult direct = RunInHome(home, HomeCommandLine(home, other, args));
  CommandResult handed = RunInHome(home, HomeCommandLine(home, velmor, args));
  EXPECT_EQ(handed.exit, direct.exit);
  EXPECT_EQ(handed.out, direct.out);
  const size_t firstLine = handed.err.find('\n');
  ASSERT_NE(firstLine, std::string::npos) << handed.err;
  EXPECT_NE(handed.err.substr(0, firstLine).find("handing over to"), std::string::npos) << handed.err;
  EXPECT_EQ(handed.err.substr(firstLine + 1), direct.err);

  // register /s: nothing of the hand-over, only what the other velmor says itself.
  const std::vector<std::string> quiet = {"--registry", "own.hiv", "register", "/s", "module.dll"};
  const CommandResult quietDirect = RunInHome(home, HomeCommandLine(home, other, quiet));
  const CommandResult quietHanded = RunInHome(home, HomeCommandLine(home, velmor, quiet));
  EXPECT_EQ(quietDirect.exit, quietHanded.exit);
  EXPECT_EQ(quietDirect.err, quietHanded.err);
}

}  // namespace
}  // namespace velmor::test
