// The velmor command on the shipped DLL of this build's bitness, copied into a folder whose
// path has spaces and an apostrophe: this build's velmor runs it itself, the velmor of the
// other bitness (build/host/velmor beside the 32-bit build, build/host32/velmor beside the
// 64-bit ones, when it has been built) hands each command to the velmor of this bitness. Every command works
// on the DLL as on the host module, in the default registry of a scratch home.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/byte_reader.h"

#include "tests/modules/module_files.h"
#include "tests/support/command_runner.h"

namespace velmor::test {
namespace {

std::string Hex(uint64_t value) { return velmor::host::ByteReader::Hex(value); }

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

// Damaged copies of the shipped DLL, made here from the build's own. Those Windows would not
// map are refused before any of their code runs (exit 2, ERROR_BAD_EXE_FORMAT and why); those
// that crash in their own code are reported in one line (exit 1). Either way the registry is
// left as it was.
TEST(VelmorOnTheDll, DamagedCopiesAreRefusedOrTheirCrashReported) {
  // The copies are made at the 32-bit DLL's header offsets, and run by the velmor that loads it.
  if (sizeof(void*) != 4) GTEST_SKIP() << "run by the 32-bit build";
  const std::string dll = Win32Dll();
  if (dll.empty()) GTEST_SKIP() << "build/win32/Torvane_VELMOR.DLL has not been built";
  const std::vector<uint8_t> intact = ReadByteVector(dll);
  auto u32 = [&](size_t at) { return uint32_t(intact[at] | intact[at + 1] << 8 | intact[at + 2] << 16 | intact[at + 3] << 24); };
  const size_t optional = u32(0x3C) + 24;
  const size_t sections = optional + (intact[optional - 4] | intact[optional - 3] << 8);
  auto put = [](std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
  };
  const struct {
    const char* what;
    size_t at;
    uint32_t value;
    int exit;
    std::string message;  // after "velmor register: ", the copy's path in place of COPY
  } cases[] = {
      {"image base 0", optional + 28, 0, 2,
       "COPY: cannot be loaded as a module (0x800700C1 HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)): optional header at " +
           Hex(optional) + ": image base 0, where no image is mapped"},
      {"image base at the end of the address space", optional + 28, 0xFFFF0000, 2,
       "COPY: cannot be loaded as a module (0x800700C1 HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)): optional header at " +
           Hex(optional) + ": image of 0x"},
      {"import directory inside the headers", optional + 96 + 8, 0x100, 2,
       "COPY: cannot be loaded as a module (0x800700C1 HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)): data directory at " +
           Hex(optional + 104) + ": number 1 lies inside the headers"},
      {"entry point inside the headers", optional + 16, 0x40, 2,
       "COPY: cannot be loaded as a module (0x800700C1 HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)): optional header at " +
           Hex(optional) + ": entry point 0x40 lies in no section"},
      // Loadable, but the module's own code fails: DllMain never runs, its imports are never
      // bound, its code cannot be executed.
      {"no entry point", optional + 16, 0, 1, "the module crashed in DllRegisterServer: SIGSEGV at 0x"},
      {"no data directories", optional + 92, 0, 1, "the module crashed in DllMain: SIGSEGV at 0x"},
      {"code section not executable", sections + 36, 0x40000040, 1, "the module crashed in DllMain: SIGSEGV at 0x"},
  };
  ScratchFolder home;
  ASSERT_EQ(0, RunInHome(home, HomeCommandLine(home, VELMOR_COMMAND, {"reg", "add", "HKCU\\Seed"})).exit);
  const std::string hive = home / "data/velmor/registry.hiv";
  const std::string before = ReadBytes(hive);
  const std::string copy = home / "Torvane_VELMOR.DLL";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = intact;
    put(bytes, c.at, c.value);
    WriteBytes(copy, bytes);
    const CommandResult result = RunInHome(home, HomeCommandLine(home, VELMOR_COMMAND, {"register", copy}));
    std::string expected = c.message;
    if (expected.starts_with("COPY")) expected.replace(0, 4, copy);
    EXPECT_EQ(c.exit, result.exit) << result.err;
    EXPECT_EQ(0u, result.err.find("velmor register: " + expected)) << result.err;
    EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
    EXPECT_EQ("", result.out);
    EXPECT_TRUE(before == ReadBytes(hive)) << "the registry changed";
  }

  // A class whose server crashes as it is created.
  WriteBytes(copy, intact);
  ASSERT_EQ(0, RunInHome(home, HomeCommandLine(home, VELMOR_COMMAND, {"register", "--quiet", copy})).exit);
  std::vector<uint8_t> bytes = intact;
  put(bytes, optional + 16, 0);
  WriteBytes(copy, bytes);
  const CommandResult created =
      RunInHome(home, HomeCommandLine(home, VELMOR_COMMAND, {"create", "Torvane_VELMOR.NIVO_VELMOR"}));
  EXPECT_EQ(1, created.exit);
  EXPECT_EQ(0u, created.err.find("velmor create: the module crashed while creating and calling "
                                 "Torvane_VELMOR.NIVO_VELMOR: SIGSEGV at 0x"))
      << created.err;
  EXPECT_EQ(1, std::count(created.err.begin(), created.err.end(), '\n')) << created.err;
}

}  // namespace
}  // namespace velmor::test
