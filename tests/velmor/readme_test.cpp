// Every velmor command the README shows, run as written, in order, in a scratch home, so
// that none goes stale: the lines starting with "velmor " in its ```sh blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/command_runner.h"

namespace velmor::test {
namespace {

std::vector<std::string> ReadmeCommands() {
  std::istringstream readme(ReadBytes(std::string(VELMOR_SOURCE_DIR) + "/README.md"));
  std::vector<std::string> commands;
  bool inShell = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("```", 0) == 0) {
      inShell = !inShell && line == "```sh";
      continue;
    }
    if (inShell && line.rfind("velmor ", 0) == 0) commands.push_back(line);
  }
  return commands;
}

TEST(Readme, EveryVelmorCommandItShowsRuns) {
  const std::vector<std::string> commands = ReadmeCommands();
  ASSERT_GE(commands.size(), 10u) << "the README's session was not found";

  // The README's paths are relative to a checkout with a host build in build/host.
  ScratchFolder home;
  const std::filesystem::path binaries = std::filesystem::path(VELMOR_COMMAND).parent_path();
  std::filesystem::create_directories(home / "build");
  std::filesystem::create_directory_symlink(binaries, home / "build/host");
  std::filesystem::create_directory_symlink(std::string(VELMOR_SOURCE_DIR) + "/resources", home / "resources");
  const std::string prefix = "cd " + ShellQuote(home.Path()) + " && export HOME=" + ShellQuote(home.Path()) +
                             " XDG_DATA_HOME=" + ShellQuote(home / "data") + " PATH=" +
                             ShellQuote(binaries.string()) + ":\"$PATH\" && ";
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    CommandResult result = RunInHome(home, prefix + "(\n" + command + "\n)");
    EXPECT_EQ(0, result.exit) << result.out << result.err;
  }
}

}  // namespace
}  // namespace velmor::test
