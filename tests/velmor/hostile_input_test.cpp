// What a hostile or a careless user can hand velmor, each with the smallest input that once
// got through: links planted in shared folders, paths that would break the mount table or an
// error line, hives a strict reader refuses, text in a code page or encoding other than the
// one it is read in. Each row runs one command and says what must come out of it and what
// must be on disk afterwards. (Damaged DLLs, memory limits and killed imports have tables of
// their own: tests/pe_loader/velmor_dll_test.cpp, memory_limit_test.cpp,
// interrupted_import_test.cpp.)
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/support/command_runner.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;

// Another user, for links planted by someone else; only root can make a link theirs.
constexpr uid_t kOtherUser = 12345;

// One table entry: `fault` labels the trace and the skip notice, `setup` builds files in the fresh
// home and returns velmor's arguments, `exit`, `message` and `check` are what the test loop
// compares afterwards, and `needsRoot` marks rows the loop skips unless run as root.
struct Row {
  const char* fault;
  // Makes what the command meets in `home`; its arguments, and shell commands that run
  // before it (a umask, say).
  std::function<std::vector<std::string>(const ScratchFolder& home, std::string& before)> setup;
  int exit;
  std::string message;  // the start of standard error after "velmor "; "" for nothing
  std::function<void(const ScratchFolder& home)> check;
  // Set on the rows whose setup calls PlantLink, because its lchown to kOtherUser succeeds only
  // for root.
  bool needsRoot = false;
};

// Gives the permission bits as octal text, so a mode of 0600 yields "600"; stat's result is not
// checked, so an absent path leaves `st` zeroed and gives "0".
std::string Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  // Room for at most three octal digits plus the terminating null, which is all the 0777 mask can
  // produce.
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 0777));
  return text;
}

// Runs velmor in `home` with no `before` prefix; setups use it to seed hives and checks use it for
// follow-up queries.
CommandResult Velmor(const ScratchFolder& home, const std::vector<std::string>& args) {
  return RunInHome(home, HomeCommandLine(home, VELMOR_COMMAND, args));
}

// A sticky folder anyone may write to, as /tmp is, with another user's link in it to `target`.
std::string PlantLink(const ScratchFolder& home, const std::string& target) {
  fs::create_directories(home / "shared");
  // Mode 01777 makes the folder writable by anyone and sticky, as /tmp is.
  chmod((home / "shared").c_str(), 01777);
  fs::create_symlink(target, home / "shared/registry.hiv");
  // lchown changes the owner of the link itself, not its target, so the link belongs to kOtherUser
  // while the target stays the running user's.
  EXPECT_EQ(0, lchown((home / "shared/registry.hiv").c_str(), kOtherUser, kOtherUser));
  return home / "shared/registry.hiv";
}

const std::vector<Row>& Rows() {
  // Built once, on the first call; each brace list fills the Row's fields in declaration order,
  // and rows that omit the last field get needsRoot false.
  static const std::vector<Row> rows = {
      {"S1: a reader follows another user's link in a shared folder",
       [](const ScratchFolder& home, std::string&) {
         fs::create_directories(home / "victim");
         WriteBytes(home / "victim/passwd", "root:x:0:0");
         // The target is relative to the link's own folder, so shared/../victim/passwd reaches the
         // victim file.
         return std::vector<std::string>{"reg", "query", "--registry", PlantLink(home, "../victim/passwd"), "HKCU"};
       },
       2, "reg query: ",
       [](const ScratchFolder& home) {
         // After the command the victim folder must still hold passwd and nothing else.
         EXPECT_EQ(std::vector<std::string>{"passwd"}, [&] {
           std::vector<std::string> names;
           for (const auto& entry : fs::directory_iterator(home / "victim")) names.push_back(entry.path().filename());
           return names;
         }()) << "a file appeared beside the link's target";
       },
       true},
      {"S1: a writer follows another user's dangling link",
       [](const ScratchFolder& home, std::string&) {
         // The link dangles, so the check only needs `made` never to have been created under home.
         return std::vector<std::string>{"reg", "add", "--registry", PlantLink(home, "../made/by/them.hiv"), "HKCU\\X"};
       },
       2, "reg add: ", [](const ScratchFolder& home) { EXPECT_FALSE(fs::exists(home / "made")); }, true},
      {"S1: a user's own link in a shared folder is still written through",
       [](const ScratchFolder& home, std::string&) {
         fs::create_directories(home / "shared");
         fs::create_directories(home / "mine");
         chmod((home / "shared").c_str(), 01777);
         // Unlike PlantLink there is no lchown, so this link belongs to the running user and the
         // row needs no root.
         fs::create_symlink("../mine/registry.hiv", home / "shared/registry.hiv");
         return std::vector<std::string>{"reg", "add", "--registry", home / "shared/registry.hiv", "HKCU\\X"};
       },
       0, "",
       [](const ScratchFolder& home) {
         EXPECT_TRUE(fs::is_symlink(home / "shared/registry.hiv"));
         EXPECT_TRUE(fs::is_regular_file(home / "mine/registry.hiv"));
       }},
      {"S1: a save in place writes its log through a link planted where the log goes",
       [](const ScratchFolder& home, std::string&) {
         fs::create_directories(home / "shared");
         chmod((home / "shared").c_str(), 01777);
         fs::create_directories(home / "victim");
         WriteBytes(home / "victim/passwd", "root:x:0:0");
         // Seeding first makes the second add a save of an existing hive, and only then is the
         // link planted where its LOG1 file goes.
         EXPECT_EQ(0, Velmor(home, {"reg", "add", "--registry", home / "shared/registry.hiv", "HKCU\\Seed"}).exit);
         fs::create_symlink("../victim/passwd", home / "shared/registry.hiv.LOG1");
         return std::vector<std::string>{"reg", "add", "--registry", home / "shared/registry.hiv", "HKCU\\X"};
       },
       0, "",
       [](const ScratchFolder& home) {
         EXPECT_EQ("root:x:0:0", ReadBytes(home / "victim/passwd"));
         // symlink_status does not follow the link, so a link still present, dangling or not,
         // counts as left behind.
         EXPECT_FALSE(fs::exists(fs::symlink_status(home / "shared/registry.hiv.LOG1"))) << "the log stayed behind";
         EXPECT_EQ(0, Velmor(home, {"reg", "query", "--registry", home / "shared/registry.hiv", "HKCU\\X"}).exit);
       }},
      {"S2: a path with a newline and a tab injects a second mount",
       [](const ScratchFolder& home, std::string&) {
         // The folder name holds a newline, a registry path and a tab.
         const std::string folder = home / "inj\nHKEY_LOCAL_MACHINE\\EVIL\t";
         fs::create_directories(folder);
         EXPECT_EQ(0, Velmor(home, {"reg", "add", "--hive", folder + "/h.hiv", "Inside"}).exit);
         return std::vector<std::string>{"reg", "load", "HKLM\\INJ", folder + "/h.hiv"};
       },
       0, "",
       [](const ScratchFolder& home) {
         const std::string table = ReadBytes(home / "data/velmor/registry.hiv.mounts");
         // One load must still be exactly one line in the mount table, whatever the path holds.
         EXPECT_EQ(1, std::count(table.begin(), table.end(), '\n')) << table;
         EXPECT_EQ(0, Velmor(home, {"reg", "query", "HKLM\\INJ\\Inside"}).exit);
         // Exit 1 is required for the key named in the path, while the key loaded under HKLM\INJ
         // must be found.
         EXPECT_EQ(1, Velmor(home, {"reg", "query", "HKLM\\EVIL"}).exit);
       }},
      {"S2: a damaged mount table line refuses every command",
       [](const ScratchFolder& home, std::string&) {
         EXPECT_EQ(0, Velmor(home, {"reg", "add", "HKCU\\Seed"}).exit);
         // The table is replaced by one line that is not a mount entry; the row expects exit 0
         // with stderr starting "velmor: warning: ".
         WriteBytes(home / "data/velmor/registry.hiv.mounts", "garbage\n");
         return std::vector<std::string>{"reg", "add", "HKCU\\X"};
       },
       0, ": warning: ",
       [](const ScratchFolder& home) { EXPECT_EQ(0, Velmor(home, {"reg", "query", "HKCU\\X"}).exit); }},
      {"S3: a new hive ignores the umask",
       [](const ScratchFolder&, std::string& before) {
         // The test loop puts this before the velmor command in the same shell line, so the umask
         // applies to velmor.
         before = "umask 077";
         return std::vector<std::string>{"reg", "add", "HKCU\\X"};
       },
       0, "",
       [](const ScratchFolder& home) {
         EXPECT_EQ("600", Mode(home / "data/velmor/registry.hiv"));
         EXPECT_EQ("700", Mode(home / "data/velmor"));
       }},
      {"D1: an import spanning velmor's hive and a mounted one",
       [](const ScratchFolder& home, std::string&) {
         EXPECT_EQ(0, Velmor(home, {"reg", "add", "--hive", home / "SOFTWARE", "Seed"}).exit);
         EXPECT_EQ(0, Velmor(home, {"reg", "load", "HKLM\\SOFT", home / "SOFTWARE"}).exit);
         // The text changes both velmor's own hive (HKCU) and the hive mounted at HKLM\SOFT.
         WriteBytes(home / "both.reg",
                    "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFT\\A]\n");
         return std::vector<std::string>{"reg", "import", home / "both.reg"};
       },
       0, "",
       [](const ScratchFolder& home) {
         EXPECT_EQ(0, Velmor(home, {"reg", "query", "HKCU\\A"}).exit);
         EXPECT_EQ(0, Velmor(home, {"reg", "query", "--hive", home / "SOFTWARE", "A"}).exit);
         // No .commit file may be left beside velmor's hive once the import finished.
         EXPECT_FALSE(fs::exists(home / "data/velmor/registry.hiv.commit"));
       }},
      {"H1: a hive whose bin names a wrong offset is written back",
       [](const ScratchFolder& home, std::string&) {
         EXPECT_EQ(0, Velmor(home, {"reg", "add", "--hive", home / "SOFTWARE", "Seed"}).exit);
         std::string bytes = ReadBytes(home / "SOFTWARE");
         // One byte of the hive velmor wrote is overwritten, and that damaged copy is kept in
         // damaged.before for the check to compare against.
         bytes[0x1004] = 0x10;
         WriteBytes(home / "SOFTWARE", bytes);
         WriteBytes(home / "damaged.before", bytes);
         return std::vector<std::string>{"reg", "add", "--hive", home / "SOFTWARE", "New"};
       },
       2, "reg add: ",
       [](const ScratchFolder& home) {
         // The command must exit 2 and leave the file byte for byte as damaged.before.
         EXPECT_TRUE(ReadBytes(home / "damaged.before") == ReadBytes(home / "SOFTWARE")) << "written back";
       }},
      {"T1: REGEDIT4 text from a Western European Windows is refused",
       [](const ScratchFolder& home, std::string&) {
         WriteBytes(home / "w.reg", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Caf\xE9]\r\n\"Name\"=\"R\xE9sum\xE9\"\r\n");
         return std::vector<std::string>{"reg", "import", "--codepage", "1252", home / "w.reg"};
       },
       0, "",
       [](const ScratchFolder& home) {
         // The query names the key in UTF-8 bytes, and the imported value must show up in UTF-8 on
         // standard output.
         const CommandResult query = Velmor(home, {"reg", "query", "HKCU\\Caf\xC3\xA9"});
         EXPECT_NE(std::string::npos, query.out.find("R\xC3\xA9sum\xC3\xA9")) << query.out << query.err;
         // The same file imported without --codepage must fail with exit 2 and an error that
         // mentions --codepage.
         const CommandResult unnamed = Velmor(home, {"reg", "import", home / "w.reg"});
         EXPECT_EQ(2, unnamed.exit);
         EXPECT_NE(std::string::npos, unnamed.err.find("--codepage")) << unnamed.err;
       }},
      {"T2: a script with invalid UTF-8 is applied with U+FFFD",
       [](const ScratchFolder& home, std::string&) {
         // The key name holds a byte that is not valid UTF-8; the row expects exit 2 and no hive
         // created at all.
         WriteBytes(home / "bad.rgs", "HKCU\n{\n  Caf\xE9 = s 'v'\n}\n");
         return std::vector<std::string>{"script", "--register", home / "bad.rgs"};
       },
       2, "script: ",
       [](const ScratchFolder& home) { EXPECT_FALSE(fs::exists(home / "data/velmor/registry.hiv")); }},
      {"T3: an error line spans lines when a path holds a newline",
       [](const ScratchFolder& home, std::string&) {
         // The newline is in the hive's path; the test loop's one-newline count on stderr applies
         // to this row.
         return std::vector<std::string>{"reg", "query", "--hive", home / "two\nlines.hiv", "Key"};
       },
       2, "reg query: ", [](const ScratchFolder&) {}},
      {"T3: an unterminated quote in a script runs to the end of the text",
       [](const ScratchFolder& home, std::string&) {
         // The quote opened before "never" is not closed before the text ends; the row expects
         // exit 1.
         WriteBytes(home / "quote.rgs", "HKCU\n{\n  Key = s 'never\nclosed\n");
         return std::vector<std::string>{"script", "--register", home / "quote.rgs"};
       },
       1, "script: ", [](const ScratchFolder&) {}},
  };
  return rows;
}

TEST(HostileInput, EachFaultOnceFoundIsHeldDown) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.fault);
    if (row.needsRoot && geteuid() != 0) {
      std::printf("skipped (a link of another user needs root): %s\n", row.fault);
      continue;
    }
    // A fresh folder for each row, so no row sees files another one made.
    ScratchFolder home;
    std::string before;
    // Setup may already run velmor several times before the command under test.
    const std::vector<std::string> args = row.setup(home, before);
    std::string line = HomeCommandLine(home, VELMOR_COMMAND, args);
    // "; " makes the `before` commands run in the same shell, ahead of velmor.
    if (!before.empty()) line = before + "; " + line;
    const CommandResult result = RunInHome(home, line);
    EXPECT_EQ(row.exit, result.exit) << result.err;
    if (row.message.empty()) {
      EXPECT_EQ("", result.err);
    } else {
      // A message starting with ':' is joined to "velmor" with no space; any other gets one, so
      // the error must begin at offset 0 with "velmor reg add: " or "velmor: warning: ".
      EXPECT_EQ(0u, result.err.find("velmor" + std::string(row.message[0] == ':' ? "" : " ") + row.message))
          << result.err;
      // Exactly one newline on stderr means the message is a single line.
      EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
    }
    // A failing command must print nothing on standard output.
    if (row.exit != 0) {
      EXPECT_EQ("", result.out);
    }
    // The row's own check runs last, against the files the command left in the same home.
    row.check(home);
  }
}

// The kernel's own view of the same attack: velmor run as a user who is not root, the link
// another user's, in a sticky folder of root's.
TEST(HostileInput, AnotherUsersLinkIsRefusedToAnOrdinaryUser) {
  // setpriv is what lets root run velmor as an ordinary user, so both are required.
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  ScratchFolder home;
  // 0755 lets uid 1000 reach the home; 0777 on victim means it could write there if velmor
  // followed the link, so an empty victim folder shows it did not.
  chmod(home.Path().c_str(), 0755);
  fs::create_directories(home / "victim");
  chmod((home / "victim").c_str(), 0777);
  const std::string link = PlantLink(home, "../victim/registry.hiv");
  // velmor runs as uid and gid 1000 with supplementary groups cleared, from inside the home.
  const CommandResult result =
      RunInHome(home, "cd " + ShellQuote(home.Path()) + " && setpriv --reuid=1000 --regid=1000 --clear-groups " +
                          ShellQuote(VELMOR_COMMAND) + " reg add --registry " + ShellQuote(link) + " 'HKCU\\X'");
  // The refusal must be exit 2, name the other user's link in the shared folder, and create
  // nothing in victim.
  EXPECT_EQ(2, result.exit) << result.err;
  EXPECT_NE(std::string::npos, result.err.find("another user made in a shared folder")) << result.err;
  EXPECT_TRUE(fs::is_empty(home / "victim"));
}

}  // namespace
}  // namespace velmor::test
