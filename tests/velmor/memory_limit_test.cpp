// Commands that run out of memory (an address-space limit set for the child alone) fail with
// the contract's one line and exit 1, say what they were doing, print nothing on standard
// output, and leave the hive as it was: never an abort and a core dump.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/command_runner.h"

namespace velmor::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve far more address space than any limit allows
#else
constexpr bool kSanitized = false;
#endif

// Runs velmor in a child limited to `limitBytes` of address space.
CommandResult RunLimited(const ScratchFolder& folder, size_t limitBytes, const std::vector<std::string>& args) {
  const std::string out = folder / "out.txt", err = folder / "err.txt";
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{limitBytes, limitBytes};
    setrlimit(RLIMIT_AS, &limit);
    std::vector<std::string> words = {VELMOR_COMMAND};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
    execv(VELMOR_COMMAND, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadBytes(out), ReadBytes(err)};
}

// A file's inode, size and modification time: what a replacement or an edit would change,
// without reading a gigabyte.
std::string Fingerprint(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec);
}

TEST(MemoryLimit, RunningOutIsOneLineAndExitOne) {
  if (kSanitized) GTEST_SKIP() << "address-space limits and sanitizers do not mix";
  ScratchFolder folder;
  const std::string hive = folder / "registry.hiv";
  ASSERT_EQ(0, RunInHome(folder, HomeCommandLine(folder, VELMOR_COMMAND, {"--registry", hive, "reg", "add", "HKCU\\Seed"})).exit);
  // A hive of 1 GiB (sparse: its bins are never reached) and a .reg of 200,000 keys.
  std::filesystem::copy_file(hive, folder / "huge.hiv");
  std::filesystem::resize_file(folder / "huge.hiv", 1ull << 30);
  {
    std::string text = "Windows Registry Editor Version 5.00\n";
    for (int i = 0; i < 200000; ++i)
      text += "\n[HKEY_CURRENT_USER\\Big\\Key" + std::to_string(i) + "]\n\"v\"=\"" + std::string(100, 'x') + "\"\n";
    WriteBytes(folder / "big.reg", text);
  }
  constexpr size_t kMiB = 1 << 20;
  const struct {
    size_t limit;
    std::vector<std::string> args;
    std::string file;     // the hive that must be left as it was
    std::string message;  // after "velmor "
  } cases[] = {
      {256 * kMiB, {"--registry", folder / "huge.hiv", "reg", "query", "HKCU\\Seed"}, folder / "huge.hiv", "reg query: not enough memory to load the registry " + folder / "huge.hiv"},
      {256 * kMiB, {"--registry", folder / "huge.hiv", "reg", "add", "HKCU\\New"}, folder / "huge.hiv", "reg add: not enough memory to load the registry " + folder / "huge.hiv"},
      {256 * kMiB, {"reg", "export", "--hive", folder / "huge.hiv"}, folder / "huge.hiv", "reg export: not enough memory to load the hive " + folder / "huge.hiv"},
      {64 * kMiB, {"--registry", hive, "reg", "import", folder / "big.reg"}, hive, "reg import: not enough memory to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string before = Fingerprint(c.file);
    const CommandResult result = RunLimited(folder, c.limit, c.args);
    EXPECT_EQ(1, result.exit) << result.err;
    EXPECT_EQ("", result.out);
    EXPECT_EQ(0u, result.err.find("velmor " + c.message)) << result.err;
    EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
    EXPECT_EQ(before, Fingerprint(c.file)) << "the hive changed";
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
      EXPECT_NE('.', entry.path().filename().string()[0]) << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace velmor::test
