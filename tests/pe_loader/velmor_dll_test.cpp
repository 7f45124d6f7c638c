// The velmor command on the shipped DLL of this build's bitness, copied into a folder whose
// path has spaces and an apostrophe: this build's velmor runs it itself, the velmor of the
// other bitness (build/host/velmor beside the 32-bit build, build/host32/velmor beside the
// 64-bit ones, when it has been built) hands each command to the velmor of this bitness. Every command works
// on the DLL as on the host module, in the default registry of a scratch home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/modules/module_files.h"
#include "tests/support/command_runner.h"

namespace velmor::test {
namespace {

TEST(VelmorOnTheDll, EveryCommandThroughBothBuilds) {
  const std::string dll = NativeDll();
  if (dll.empty()) GTEST_SKIP() << "the DLL of this bitness has not been built";
  std::vector<std::string> commands = {VELMOR_COMMAND};
  // The other velmor hands the DLL to the velmor of its bitness beside it, in build/host or
  // build/host32 (not a sanitizer's build), when that one has been built too.
  const std::string other = sizeof(void*) == 8 ? VELMOR_SOURCE_DIR "/build/host32/velmor"
                                               : VELMOR_SOURCE_DIR "/build/host/velmor";
  const std::string handedTo = sizeof(void*) == 8 ? VELMOR_SOURCE_DIR "/build/host/velmor"
                                                  : VELMOR_SOURCE_DIR "/build/host32/velmor";
  if (std::filesystem::exists(other) && std::filesystem::exists(handedTo)) commands.push_back(other);

  for (const std::string& velmor : commands) {
    ScratchFolder home;
    const std::string folder = home / "Program Files/Torvane's VELMOR";
    std::filesystem::create_directories(folder);
    const std::string module = folder + "/Torvane_VELMOR.DLL";
    std::filesystem::copy_file(dll, module);
    struct Step {
      std::vector<std::string> args;
      const char* expected;  // in standard output
    } steps[] = {
        {{"register", module}, "InprocServer32"},
        {{"create", "Torvane_VELMOR.NIVO_VELMOR", "GetTypeInfoCount", "Invoke"}, "GetTypeInfoCount"},
        {{"call", "Torvane_VELMOR.NIVO_VELMOR", "GetTypeInfoCount", "0"}, "pctinfo = VT_UINT 1"},
        {{"typelib", module}, "INIVO_VELMOR"},
        {{"resources", module}, "TYPELIB"},
        {{"unregister", module}, "InprocServer32"},
        {{"demo", "--module", module}, "every step went as expected"},
    };
    for (const Step& step : steps) {
      const CommandResult result = RunInHome(home, HomeCommandLine(home, velmor, step.args));
      EXPECT_EQ(result.exit, 0) << velmor << " " << step.args[0] << "\n"
                                << result.out << result.err;
      EXPECT_NE(result.out.find(step.expected), std::string::npos)
          << velmor << " " << step.args[0] << "\n"
          << result.out;
      if (step.args[0] == "register") {
        EXPECT_NE(result.out.find("Torvane's VELMOR/Torvane_VELMOR.DLL"), std::string::npos)
            << "the DLL's own path is what gets registered\n"
            << result.out;
      }
    }
  }
}

}  // namespace
}  // namespace velmor::test
