// Hives Windows had not finished writing, from the command line: the logs beside them (made by
// tests/velmor/make_hive_logs.py from successive snapshots of one hive, in both formats) are
// applied when the hive is read, written or mounted, exactly as far as Windows applies them;
// a writer refuses such a hive whose logs cannot be applied, and what it writes of a recovered
// one is read back by libhivex, reglookup and Parse::Win32Registry.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/command_runner.h"
#include "tests/velmor/outside_hives.h"

namespace {

using velmor::test::CommandResult;
using velmor::test::Listing;
using velmor::test::MakeHive;
using velmor::test::ReadBytes;
using velmor::test::RunInHome;
using velmor::test::ScratchFolder;
using velmor::test::ShellQuote;
using velmor::test::Velmor;
using velmor::test::WriteBytes;

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

// The changes from one snapshot of the hive to the next, merged by hivexregedit, which keeps
// the hive's layout: the second adds a key and changes a value, the third takes a value away,
// the fourth adds enough keys to need new bins.
std::vector<std::string> Changes() {
  std::string many;
  for (int i = 0; i < 300; ++i)
    many += "[HKEY_LOCAL_MACHINE\\Base\\Many\\Key" + std::to_string(i) + "]\n\"Data\"=\"" + std::string(40, 'x') +
            std::to_string(i) + "\"\n\n";
  return {
      kHeader + "[HKEY_LOCAL_MACHINE\\Base]\n\"Kept\"=\"first\"\n\"Gone\"=dword:00000007\n\n" +
          "[HKEY_LOCAL_MACHINE\\Base\\Settings]\n\"Level\"=dword:00000001\n\n",
      kHeader + "[HKEY_LOCAL_MACHINE\\Base\\Added]\n@=\"second\"\n\n" +
          "[HKEY_LOCAL_MACHINE\\Base\\Settings]\n\"Level\"=dword:00000002\n\n",
      kHeader + "[HKEY_LOCAL_MACHINE\\Base]\n\"Gone\"=-\n\n",
      kHeader + "[HKEY_LOCAL_MACHINE\\Base\\Many]\n\n" + many,
  };
}

class HiveLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Snapshot i is state/i/hive.dat, each the one before with Changes()[i] merged in.
    for (size_t i = 0; i < Changes().size(); ++i) {
      const std::string folder = "state/" + std::to_string(i);
      std::filesystem::create_directories(home / folder);
      if (i == 0) {
        snapshots.push_back(MakeHive(home, folder + "/hive.dat", Changes()[0], "HKEY_LOCAL_MACHINE"));
        continue;
      }
      snapshots.push_back(home / (folder + "/hive.dat"));
      std::filesystem::copy_file(snapshots[i - 1], snapshots[i]);
      WriteBytes(home / "change.reg", Changes()[i]);
      ASSERT_EQ(0, RunInHome(home, "hivexregedit --merge --prefix HKEY_LOCAL_MACHINE " + ShellQuote(snapshots[i]) +
                                       " " + ShellQuote(home / "change.reg"))
                       .exit);
    }
  }

  // The dirty hive and logs of `scenario` (make_hive_logs.py) in a folder of their own.
  std::string Dirty(const std::string& scenario) {
    std::filesystem::create_directories(home / scenario);
    const std::string hive = home / (scenario + "/hive.dat");
    std::string line = ShellQuote(VELMOR_PYTHON) + " " +
                       ShellQuote(std::string(VELMOR_SOURCE_DIR) + "/tests/velmor/make_hive_logs.py") + " " +
                       scenario + " " + ShellQuote(hive);
    for (const std::string& snapshot : snapshots) line += " " + ShellQuote(snapshot);
    CommandResult made = RunInHome(home, line);
    EXPECT_EQ(0, made.exit) << made.err;
    return hive;
  }

  // The hive as velmor exports it (named the same whatever folder it is in).
  CommandResult Export(const std::string& hive) { return Velmor(home, {"reg", "export", "--hive", hive}); }

  ScratchFolder home;
  std::vector<std::string> snapshots;
};

uint32_t Sequence(const std::string& bytes, size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8 |
         static_cast<unsigned char>(bytes[at + 2]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// Read, each shape of logs gives the snapshot Windows would load, says in one line what it
// applied (or that it could apply nothing), and leaves every file as it was.
TEST_F(HiveLogs, ReadingAppliesTheLogsAsFarAsWindowsDoes) {
  const struct {
    const char* scenario;
    int state;         // the snapshot the hive reads as
    const char* says;  // on standard error, "" for nothing
  } cases[] = {
      {"new", 3, "applied 3 log entries (100 to 102) from hive.dat.LOG1"},
      {"two", 3, "applied 2 log entries (100 to 101) from hive.dat.LOG2, 1 log entry (102) from hive.dat.LOG1"},
      {"stale", 3, "applied 3 log entries (100 to 102) from hive.dat.LOG1"},
      {"badhash", 1, "applied 1 log entry (100) from hive.dat.LOG1 (entry at 0x"},
      {"gap", 1, "applied 1 log entry (100) from hive.dat.LOG1"},
      {"old", 3, " dirty pages from hive.dat.LOG, as Windows does"},
      {"oldstamp", 0, "hive.dat.LOG (its time stamp is not the hive's)): its newest changes may be missing"},
      {"none", 0, "(hive.dat.LOG1 (missing), hive.dat.LOG2 (missing), hive.dat.LOG (missing))"},
      {"clean", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string hive = Dirty(c.scenario);
    const std::string bytes = ReadBytes(hive);
    CommandResult read = Export(hive);
    ASSERT_EQ(0, read.exit) << read.err;
    EXPECT_EQ(Export(snapshots[c.state]).out, read.out);
    if (*c.says) {
      EXPECT_EQ(1, std::count(read.err.begin(), read.err.end(), '\n')) << read.err;
      EXPECT_NE(std::string::npos, read.err.find(c.says)) << read.err;
    } else {
      EXPECT_EQ("", read.err);
    }
    EXPECT_TRUE(bytes == ReadBytes(hive));
  }
}

// Written, a recovered hive is the snapshot its logs lead to with the change on top, sealed
// whole above every sequence number its logs hold, and read so by the outside readers; a
// dirty hive whose logs cannot be applied is refused for writing, saying which files were
// looked for, and left alone.
TEST_F(HiveLogs, WritingWritesTheRecoveredHiveOrRefuses) {
  // The logs' highest sequence number: the new format's last entry, the old format's log.
  for (const auto& [scenario, logged] : {std::pair<const char*, uint32_t>{"new", 102}, {"old", 100}}) {
    SCOPED_TRACE(scenario);
    const std::string hive = Dirty(scenario);
    CommandResult added = Velmor(home, {"reg", "add", "--hive", hive, "Base\\Written", "--value", "v", "--data", "w"});
    ASSERT_EQ(0, added.exit) << added.err;
    const std::string bytes = ReadBytes(hive);
    EXPECT_EQ(Sequence(bytes, 4), Sequence(bytes, 8));
    EXPECT_GT(Sequence(bytes, 4), logged);
    CommandResult again = Velmor(home, {"reg", "query", "--hive", hive, "Base\\Added"});
    EXPECT_EQ(0, again.exit);
    EXPECT_EQ("", again.err);  // whole now: nothing to apply
    std::vector<std::string> expected = Listing(home, snapshots[3]);
    std::vector<std::string> written = Listing(home, hive);
    std::erase_if(written, [](const std::string& line) { return line.find("5700720069007400740065006e00") != std::string::npos; });
    EXPECT_EQ(expected, written);
  }

  // A copy out, the original untouched.
  const std::string dirty = Dirty("two");
  const std::string before = ReadBytes(dirty);
  CommandResult saved = Velmor(home, {"reg", "save", "--hive", dirty, home / "recovered.dat"});
  ASSERT_EQ(0, saved.exit) << saved.err;
  EXPECT_EQ(Listing(home, snapshots[3]), Listing(home, home / "recovered.dat"));
  EXPECT_TRUE(before == ReadBytes(dirty));

  for (const char* scenario : {"none", "oldstamp"}) {
    SCOPED_TRACE(scenario);
    const std::string hive = Dirty(scenario);
    const std::string bytes = ReadBytes(hive);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"reg", "add", "--hive", hive, "Base\\Written"},
          std::vector<std::string>{"reg", "save", "--hive", hive, home / "copy.dat"},
          std::vector<std::string>{"register", "--offline-software", hive, "--module-path", "C:\\X.DLL"}}) {
      CommandResult refused = Velmor(home, args);
      EXPECT_EQ(2, refused.exit) << args[1];
      EXPECT_NE(std::string::npos, refused.err.find("hive.dat.LOG1 (")) << refused.err;
      EXPECT_EQ(1, std::count(refused.err.begin(), refused.err.end(), '\n')) << refused.err;
      EXPECT_TRUE(bytes == ReadBytes(hive));
    }
    EXPECT_FALSE(std::filesystem::exists(home / "copy.dat"));
  }

  // Loaded into velmor's registry, such a hive is read with a warning, and only a command that
  // changes it is refused.
  const std::string stale = Dirty("none");
  const std::string bytes = ReadBytes(stale);
  CommandResult loaded = Velmor(home, {"reg", "load", "HKLM\\Dirty", stale});
  ASSERT_EQ(0, loaded.exit) << loaded.err;
  EXPECT_NE(std::string::npos, loaded.err.find("warning: ")) << loaded.err;
  CommandResult refused = Velmor(home, {"reg", "add", "HKLM\\Dirty\\Base\\Written"});
  EXPECT_EQ(1, refused.exit);
  EXPECT_NE(std::string::npos, refused.err.find("writing it or a copy of it would lose")) << refused.err;
  EXPECT_EQ(0, Velmor(home, {"reg", "add", "HKCU\\Elsewhere"}).exit);
  EXPECT_TRUE(bytes == ReadBytes(stale));
  EXPECT_EQ(0, Velmor(home, {"reg", "unload", "HKLM\\Dirty"}).exit);
}

// A hive loaded into velmor's registry goes the same way: its logs applied when a command
// reads it, and its recovered content written back by the first command that changes it.
TEST_F(HiveLogs, ALoadedHiveIsRecoveredToo) {
  const std::string hive = Dirty("new");
  CommandResult loaded = Velmor(home, {"reg", "load", "HKLM\\Dirty", hive});
  ASSERT_EQ(0, loaded.exit) << loaded.err;
  CommandResult query = Velmor(home, {"reg", "query", "HKLM\\Dirty\\Base\\Many\\Key299"});
  ASSERT_EQ(0, query.exit) << query.err;
  EXPECT_NE(std::string::npos, query.err.find("applied 3 log entries")) << query.err;
  ASSERT_EQ(0, Velmor(home, {"reg", "add", "HKLM\\Dirty\\Base\\Written"}).exit);
  const std::string bytes = ReadBytes(hive);
  EXPECT_EQ(Sequence(bytes, 4), Sequence(bytes, 8));
  EXPECT_EQ("", Velmor(home, {"reg", "query", "HKLM\\Dirty\\Base"}).err);
  ASSERT_EQ(0, Velmor(home, {"reg", "unload", "HKLM\\Dirty"}).exit);
}

}  // namespace
