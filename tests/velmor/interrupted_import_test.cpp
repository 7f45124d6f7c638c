// `velmor reg import` of text that changes velmor's own hive and a mounted one, killed with
// SIGKILL at moments spread over its whole run: whatever the moment, the next command sees
// the change in both hives or in neither, and nothing is left beside them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/command_runner.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKills = 10;  // each velmor run costs ten times as much; the commit's steps have a test of their own
#else
constexpr int kKills = 30;
#endif

// Starts velmor with `args`, its output thrown away; the child's pid.
pid_t Start(const std::vector<std::string>& args) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<std::string> words = {VELMOR_COMMAND};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execv(VELMOR_COMMAND, argv.data());
    _exit(127);
  }
  return child;
}

int Wait(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST(InterruptedImport, KilledAnywhereTheChangeIsInBothHivesOrInNeither) {
  ScratchFolder folder;
  const std::string registry = folder / "registry.hiv", mounted = folder / "SOFTWARE";
  auto velmor = [&](std::vector<std::string> args) {
    if (args[1] != "add" || args[2] != "--hive") args.insert(args.begin(), {"--registry", registry});
    return WEXITSTATUS(Wait(Start(args)));
  };
  ASSERT_EQ(0, velmor({"reg", "add", "HKCU\\Seed"}));
  ASSERT_EQ(0, velmor({"reg", "add", "--hive", mounted, "Seed"}));
  ASSERT_EQ(0, velmor({"reg", "load", "HKLM\\SOFT", mounted}));
  // Enough keys on each side that writing the hives takes a good part of the run.
  std::string text = "Windows Registry Editor Version 5.00\n";
  for (const char* root : {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE\\SOFT"})
    for (int i = 0; i < 3000; ++i)
      text += "\n[" + std::string(root) + "\\Imported\\Key" + std::to_string(i) + "]\n\"v\"=\"" +
              std::string(40, 'x') + "\"\n";
  WriteBytes(folder / "both.reg", text);
  const std::string pristine = folder / "pristine";
  fs::create_directory(pristine);
  for (const std::string& file : {registry, registry + ".mounts", mounted}) fs::copy(file, pristine);
  auto restore = [&] {
    for (const auto& entry : fs::directory_iterator(folder.Path()))
      if (entry.is_regular_file() && entry.path().extension() != ".reg") fs::remove(entry.path());
    for (const auto& entry : fs::directory_iterator(pristine)) fs::copy(entry.path(), folder.Path());
  };

  // Timed as the killed runs meet it: just after the hives were put back.
  restore();
  const auto start = Clock::now();
  ASSERT_EQ(0, velmor({"reg", "import", folder / "both.reg"}));
  const auto whole = Clock::now() - start;

  int landed = 0, none = 0;
  for (int i = 0; i < kKills; ++i) {
    restore();
    const pid_t child = Start({"--registry", registry, "reg", "import", folder / "both.reg"});
    // Spread over twice the run's time: a run slower than the timed one is still met late.
    std::this_thread::sleep_for(whole * 2 * i / kKills);
    kill(child, SIGKILL);
    Wait(child);
    // The next command finishes or rolls back what the killed one left.
    const int own = velmor({"reg", "query", "HKCU\\Imported\\Key2999"});
    const int inMount = velmor({"reg", "query", "HKLM\\SOFT\\Imported\\Key2999"});
    ASSERT_EQ(own, inMount) << "kill " << i << ": the change reached one hive only";
    (own == 0 ? landed : none) += 1;
    for (const auto& entry : fs::directory_iterator(folder.Path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name[0] != '.' && name.find(".commit") == std::string::npos) << "left behind: " << name;
    }
  }
  // Not a condition of the test (timing varies), but what it saw.
  std::printf("killed %d imports: %d landed whole, %d left nothing\n", kKills, landed, none);
}

}  // namespace
}  // namespace velmor::test
