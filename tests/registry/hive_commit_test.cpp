// A change written to velmor's own hive and a mounted one at once lands in both or in
// neither: the writing process is stopped at each step of the commit, and the next command's
// recovery must leave both files with the change or both without it.
#include "platform/host/registry/hive_commit.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_mount.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/testing.h"
#include "tests/support/files.h"

namespace {

namespace hive = velmor::host::hive;
using velmor::host::registry::StoredKey;
using velmor::test::ReadBytes;
using velmor::test::ScratchFolder;
using velmor::test::WriteBytes;

// The step to stop at, and how many of its kind to let pass first.
const char* stopAt = nullptr;
int stopAfter = 0;

void StopAtStep(const char* step) {
  if (stopAt != nullptr && std::strcmp(step, stopAt) == 0 && stopAfter-- == 0) raise(SIGKILL);
}

StoredKey Named(std::u16string name) {
  StoredKey key;
  key.name = std::move(name);
  return key;
}

bool HasKey(const StoredKey& key, std::u16string_view name) {
  for (const StoredKey& child : key.subkeys)
    if (child.name == name) return true;
  return false;
}

struct Hives {
  ScratchFolder folder;
  std::string own = folder / "registry.hiv";
  std::string mounted = folder / "SOFTWARE";
  std::string record = own + ".commit";

  Hives() {
    std::string error;
    hive::StoredRegistry seed;
    seed.subkeys.push_back(StoredKey{u"HKEY_CURRENT_USER", 0, {}, {Named(u"Seed")}});
    EXPECT_TRUE(hive::WriteHiveFile(own, seed, error)) << error;
    hive::StoredRegistry software;
    software.subkeys.push_back(Named(u"Seed"));
    EXPECT_TRUE(hive::WriteHiveFile(mounted, software, error)) << error;
  }

  // Sets HKCU\A and HKLM\SOFT\A and saves both hives together, as a command does; the
  // process's exit status says whether it got through.
  int ChangeBoth() const {
    std::string error;
    velmor::host::test_hooks::ResetRegistry();
    if (!hive::LoadRegistry(own, error) || !hive::MountHive(HKEY_LOCAL_MACHINE, u"SOFT", mounted, error)) return 2;
    HKEY key = nullptr;
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      if (RegCreateKeyExA(root, root == HKEY_CURRENT_USER ? "A" : "SOFT\\A", 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &key, nullptr) != ERROR_SUCCESS)
        return 3;
      RegCloseKey(key);
    }
    hive::HiveCommit commit(record);
    if (!hive::SaveMountedHive(HKEY_LOCAL_MACHINE, u"SOFT", error, nullptr, &commit) ||
        !hive::UnmountHive(HKEY_LOCAL_MACHINE, u"SOFT", error) || !hive::SaveRegistry(own, error, &commit) ||
        !commit.Run(error))
      return 4;
    return 0;
  }

  // Runs ChangeBoth in a child stopped at `step`; its wait status.
  int ChangeBothStoppingAt(const char* step, int after) const {
    const pid_t child = fork();
    if (child == 0) {
      stopAt = step;
      stopAfter = after;
      velmor::host::test_hooks::SetCommitProbe(StopAtStep);
      _exit(ChangeBoth());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
  }

  // Whether each hive holds the change.
  bool OwnChanged() const {
    std::string error;
    hive::StoredRegistry read;
    EXPECT_TRUE(hive::ReadHiveFile(own, read, error)) << error;
    for (const StoredKey& root : read.subkeys)
      if (root.name == u"HKEY_CURRENT_USER") return HasKey(root, u"A");
    return false;
  }
  bool MountedChanged() const {
    std::string error;
    const std::string bytes = ReadBytes(mounted);
    StoredKey top;
    EXPECT_TRUE(hive::ReadHive(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 512, top, error))
        << error;
    return HasKey(top, u"A");
  }
  // Files other than the two hives: a record, a new file or a log left behind.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
      const std::string name = entry.path().filename().string();
      if (name != "registry.hiv" && name != "SOFTWARE") names.push_back(name);
    }
    return names;
  }
};

TEST(HiveCommit, AChangeAcrossHivesLandsInAllOrNoneWhereverItStops) {
  const struct {
    const char* step;
    int after;
    bool lands;  // whether recovery finishes the change
  } cases[] = {
      {"prepared", 0, false},
      {"written", 0, false},
      {"committed", 0, true},
      {"replaced", 0, true},
      {"replaced", 1, true},
      {"done", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.after + 1));
    Hives hives;
    const int status = hives.ChangeBothStoppingAt(c.step, c.after);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(c.step != std::string("done"), hive::CommitPending(hives.record));

    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(hive::FinishInterruptedCommit(hives.record, hives.own, warnings, error)) << error;
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(c.lands, hives.OwnChanged());
    EXPECT_EQ(c.lands, hives.MountedChanged());
    EXPECT_EQ(std::vector<std::string>{}, hives.Leftovers());
  }
  // Not stopped: both at once, nothing left beside them.
  Hives hives;
  ASSERT_EQ(0, hives.ChangeBothStoppingAt(nullptr, 0));
  EXPECT_TRUE(hives.OwnChanged() && hives.MountedChanged());
  EXPECT_EQ(std::vector<std::string>{}, hives.Leftovers());
}

// velmor's own hive takes its part of the change in place, behind its log: a write of it
// stopped at any step after the change was decided (the log in place, the hive marked as
// being written, its pages written) is finished by the next command, the mounted hive's part
// with it, and no log is left behind.
TEST(HiveCommit, AnInPlaceWriteStoppedAfterTheDecisionIsFinished) {
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    Hives hives;
    const pid_t child = fork();
    if (child == 0) {
      velmor::host::test_hooks::InterruptHiveWrite(step);
      _exit(hives.ChangeBoth());
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
    ASSERT_TRUE(hive::CommitPending(hives.record));
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(hive::FinishInterruptedCommit(hives.record, hives.own, warnings, error)) << error;
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(hives.OwnChanged());
    EXPECT_TRUE(hives.MountedChanged());
    EXPECT_EQ(std::vector<std::string>{}, hives.Leftovers());
    const std::string bytes = ReadBytes(hives.own);
    EXPECT_EQ(bytes.substr(4, 4), bytes.substr(8, 4)) << "the hive is still marked as being written";
  }
}

// What recovery must not do: overwrite a hive another command wrote since (through --hive,
// say), or act on a record it cannot read.
TEST(HiveCommit, RecoveryLeavesWhatItCannotVouchFor) {
  {
    Hives hives;
    ASSERT_TRUE(WIFSIGNALED(hives.ChangeBothStoppingAt("committed", 0)));
    std::string error;
    hive::StoredRegistry other;
    other.subkeys.push_back(Named(u"Other"));
    ASSERT_TRUE(hive::WriteHiveFile(hives.mounted, other, error)) << error;
    const std::string written = ReadBytes(hives.mounted);

    std::vector<std::string> warnings;
    ASSERT_TRUE(hive::FinishInterruptedCommit(hives.record, hives.own, warnings, error)) << error;
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find("SOFTWARE: changed since an interrupted command")) << warnings[0];
    EXPECT_EQ(written, ReadBytes(hives.mounted));
    EXPECT_TRUE(hives.OwnChanged());
    EXPECT_EQ(std::vector<std::string>{}, hives.Leftovers());
  }
  {
    Hives hives;
    // Committed, but with nothing to vouch for the file it names: not touched.
    WriteBytes(hives.folder / "other", "someone's");
    WriteBytes(hives.record, "velmor hive commit 1\ncommitted\n" + hives.folder.Path() + "\tother\t.p\t-\t-\t-\n");
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(hive::FinishInterruptedCommit(hives.record, hives.own, warnings, error)) << error;
    EXPECT_EQ(1u, warnings.size());
    EXPECT_EQ("someone's", ReadBytes(hives.folder / "other"));
    EXPECT_FALSE(std::filesystem::exists(hives.record));
    std::filesystem::remove(hives.folder / "other");
    for (const char* text : {"velmor hive commit 1\ncommitted\n/tmp\t../x\t.p\t-\t-\t-\n", "half a record"}) {
      WriteBytes(hives.record, text);
      warnings.clear();
      ASSERT_TRUE(hive::FinishInterruptedCommit(hives.record, hives.own, warnings, error)) << error;
      ASSERT_EQ(1u, warnings.size());
      EXPECT_NE(std::string::npos, warnings[0].find("damaged record")) << warnings[0];
      EXPECT_EQ(text, ReadBytes(hives.record + ".damaged"));
      EXPECT_FALSE(hive::CommitPending(hives.record));
    }
  }
}

}  // namespace
