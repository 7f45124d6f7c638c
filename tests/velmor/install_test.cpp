// cmake --install of this build into a scratch prefix: velmor in bin/, its platform library,
// host module and stdole2.tlb in lib/velmor/, the DLL in share/velmor/win32/, the manual page
// and the completions in share/; and the installed velmor finds its module there and works
// with the build tree out of reach.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/command_runner.h"

namespace velmor::test {
namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Install, LaysOutWhatALinuxUserExpectsAndVelmorFindsItsModule) {
  ScratchFolder home;
  const std::string prefix = home / "prefix";
  const CommandResult installed = RunInHome(
      home, ShellQuote(VELMOR_CMAKE) + " --install " + ShellQuote(VELMOR_BINARY_DIR) + " --prefix " + ShellQuote(prefix));
  ASSERT_EQ(0, installed.exit) << installed.out << installed.err;
  const bool is32 = sizeof(void*) == 4;
  const std::string bin = is32 ? prefix + "/lib/velmor/host32" : prefix + "/bin";
  const std::string lib = is32 ? prefix + "/lib/velmor/host32" : prefix + "/lib/velmor";
  for (const std::string& file : {bin + "/velmor", lib + "/libvelmorplatform.so", lib + "/Torvane_VELMOR.so",
                                  lib + "/stdole2.tlb"})
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
  if (!is32) {
    for (const std::string& file : {prefix + "/share/man/man1/velmor.1",
                                    prefix + "/share/bash-completion/completions/velmor",
                                    prefix + "/share/zsh/site-functions/_velmor"})
      EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    if (std::filesystem::exists(VELMOR_WIN32_DLL)) {
      EXPECT_EQ(ReadBytes(VELMOR_WIN32_DLL), ReadBytes(prefix + "/share/velmor/win32/Torvane_VELMOR.DLL"));
    }
  }

  // The installed velmor, from a home of its own: its module, its stdole2.tlb in a fresh
  // registry, and a class made from the module it registered.
  auto velmor = [&](const std::vector<std::string>& args) {
    return RunInHome(home, HomeCommandLine(home, bin + "/velmor", args));
  };
  const CommandResult version = velmor({"--version"});
  EXPECT_EQ(0, version.exit) << version.err;
  EXPECT_TRUE(Contains(version.out, "(module " + lib + "/Torvane_VELMOR.so)")) << version.out;
  ASSERT_EQ(0, velmor({"register", "--quiet"}).exit);
  const CommandResult libraries = velmor({"list", "typelibs"});
  EXPECT_TRUE(Contains(libraries.out, lib + "/Torvane_VELMOR.so")) << libraries.out;
  EXPECT_FALSE(Contains(libraries.out, "DOES NOT LOAD")) << libraries.out;
  const CommandResult call = velmor({"call", "Torvane_VELMOR.NIVO_VELMOR", "GetTypeInfoCount", "0"});
  EXPECT_EQ(0, call.exit) << call.err;
}

}  // namespace
}  // namespace velmor::test
