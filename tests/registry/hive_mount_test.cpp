// Hives written by others (Windows, libhivex): they read as libhivex reads them, and once
// mounted and changed they are written back in their own layout, everything that did not
// change kept byte for byte.
#include "platform/host/registry/hive_mount.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_layout.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/registry/registry.h"
#include "platform/host/testing.h"
#include "tests/registry/hive_image.h"
#include "tests/support/files.h"
#include "tests/support/text.h"

namespace {

namespace hive = velmor::host::hive;
using hive::KeyCells;
using velmor::host::registry::StoredKey;
using velmor::host::registry::StoredValue;
using velmor::test::Hex;
using velmor::test::HexName;
using velmor::test::HiveImage;
using velmor::test::ReadBytes;
using velmor::test::ReadHiveImage;
using velmor::test::ScratchFolder;
using velmor::test::WriteBytes;

const std::string kSource = VELMOR_SOURCE_DIR;
const std::string kFixtures = kSource + "/tests/registry/fixtures/";

// Runs `command` through the shell and returns everything it wrote to standard output. If popen
// fails, the result is empty and no failure is recorded. A nonzero exit status fails the test,
// naming the command, but the output read so far is still returned.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  // Reads in 64 KiB chunks until fread returns zero, so output of any length is collected whole.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(0, pclose(pipe)) << command;
  return out;
}

// What libhivex reads (see hive_listing.py for the form).
std::string OutsideListing(const std::string& path) {
  // Any stderr from the script goes straight through; only stdout becomes the listing. Its exit
  // status is checked by Shell.
  return Shell(std::string(VELMOR_PYTHON) + " " + kSource + "/tests/registry/hive_listing.py " + path);
}

// The same listing from what we read.
std::string Listing(const StoredKey& top) {
  // Builds our side of the comparison. An "R" line for the root, then the root's values with an
  // empty path field, then one "K" line per key followed by its "V" lines. Every name is hex
  // encoded, and each key's path joins hex names with backslashes, leaving out the root's name.
  // The form has to match hive_listing.py line for line.
  std::string out = "R\t" + HexName(top.name) + "\t" + std::to_string(top.lastWriteTime) + "\n";
  for (const StoredValue& value : top.values)
    out += "V\t\t" + HexName(value.name) + "\t" + std::to_string(value.type) + "\t" +
           Hex(value.data.data(), value.data.size()) + "\n";
  std::vector<std::pair<const StoredKey*, std::string>> pending;
  // Subkeys are pushed last first, so popping from the back visits them in stored order. The
  // result is a depth-first preorder in which each key is followed at once by its own subtree.
  for (size_t i = top.subkeys.size(); i-- > 0;) pending.push_back({&top.subkeys[i], HexName(top.subkeys[i].name)});
  while (!pending.empty()) {
    auto [key, path] = pending.back();
    pending.pop_back();
    out += "K\t" + path + "\t" + std::to_string(key->lastWriteTime) + "\n";
    for (const StoredValue& value : key->values)
      out += "V\t" + path + "\t" + HexName(value.name) + "\t" + std::to_string(value.type) + "\t" +
             Hex(value.data.data(), value.data.size()) + "\n";
    // Pushed in reverse for the same reason: the first child is listed right after its parent.
    for (size_t i = key->subkeys.size(); i-- > 0;)
      pending.push_back({&key->subkeys[i], path + "\\" + HexName(key->subkeys[i].name)});
  }
  return out;
}

// Listings compared line by line: a difference shows where it is, not the whole hive.
void ExpectSameListing(const std::string& expected, const std::string& actual, const std::string& what) {
  // Walks both listings one line at a time and records a single failure at the first line that
  // differs, with each side cut to 300 characters. Reaching the end of both strings with no
  // difference passes.
  size_t e = 0, a = 0;
  for (size_t line = 1; e < expected.size() || a < actual.size(); ++line) {
    size_t eEnd = expected.find('\n', e), aEnd = actual.find('\n', a);
    // With no newline left, substr from `e` with npos takes the rest of the string as the final
    // line.
    std::string_view eLine = std::string_view(expected).substr(e, eEnd == std::string::npos ? eEnd : eEnd - e);
    std::string_view aLine = std::string_view(actual).substr(a, aEnd == std::string::npos ? aEnd : aEnd - a);
    if (eLine != aLine || (eEnd == std::string::npos) != (aEnd == std::string::npos)) {
      ADD_FAILURE() << what << " line " << line << ":\nexpected " << eLine.substr(0, 300) << "\nactual   "
                    << aLine.substr(0, 300);
      return;
    }
    // Moves past the newline, or to the end when this was the last piece, so the loop condition
    // ends the walk.
    e = eEnd == std::string::npos ? expected.size() : eEnd + 1;
    a = aEnd == std::string::npos ? actual.size() : aEnd + 1;
  }
}

// A hive as hivexregedit writes one: Windows-like keys merged into the minimal hive.
std::string MergedHive(const ScratchFolder& folder) {
  // Copies the minimal fixture into the scratch folder and writes a .reg file beside it.
  // hivexregedit then merges the .reg into the copy. The fixture itself is never changed.
  const std::string path = folder / "merged.hiv";
  WriteBytes(path, ReadBytes(kFixtures + "minimal.hiv"));
  WriteBytes(folder / "merge.reg",
             "Windows Registry Editor Version 5.00\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft]\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows]\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\n"
             "\"ProgramFilesDir\"=\"C:\\\\Program Files\"\n"
             "\"CommonFilesDir\"=hex(2):43,00,3a,00,5c,00,00,00\n"
             "\"Build\"=dword:00001db0\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes]\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.txt]\n@=\"txtfile\"\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\txtfile]\n@=\"Text Document\"\n"
             "\"EditFlags\"=hex:00,00,01,00,02\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\txtfile\\shell]\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\txtfile\\shell\\open]\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\txtfile\\shell\\open\\command]\n"
             "@=hex(2):25,00,31,00,00,00\n\n");
  // With the prefix, the .reg keys named below HKEY_LOCAL_MACHINE\SOFTWARE land at the hive's top
  // level, which is why the table below changes "Classes\txtfile". The output is ignored; Shell
  // checks only the exit status.
  Shell("hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SOFTWARE' " + path + " " + (folder / "merge.reg"));
  return path;
}

// The fixtures, with a key of each to change.
struct Fixture {
  // The hivexregedit case is detected by an empty first character, and FixturePath builds that
  // hive instead of copying a file.
  const char* file;  // under fixtures/, or "" for the hivexregedit one
  // Backslash-separated path, below the hive's root, of the key a test changes. Empty means the
  // root itself.
  const char16_t* key;
};
// Most tests run over every entry. AMountWithNoChangeLeavesTheFileAlone takes entry 1 by index and
// relies on it being odd_names.hiv and on the key names inside it.
const Fixture kFixtureTable[] = {
    {"minimal.hiv", u""},
    {"odd_names.hiv", u"weird\u2122"},
    {"rlenvalue.hiv", u"Untouched"},
    {"", u"Classes\\txtfile"},
};

// Gives every test its own copy in a fresh scratch folder, so a save never reaches the checked-in
// fixtures.
std::string FixturePath(const Fixture& fixture, const ScratchFolder& folder) {
  if (!fixture.file[0]) return MergedHive(folder);
  const std::string path = folder / fixture.file;
  WriteBytes(path, ReadBytes(kFixtures + fixture.file));
  return path;
}

// Each test starts from an empty registry. TearDown unmounts HKEY_LOCAL_MACHINE\Mounted and
// ignores the error, so a test stopped by a failed assertion does not leave that mount to the next
// test.
class Mounted : public ::testing::Test {
 protected:
  void SetUp() override { velmor::host::test_hooks::ResetRegistry(); }
  void TearDown() override {
    std::string ignored;
    hive::UnmountHive(HKEY_LOCAL_MACHINE, u"Mounted", ignored);
  }
};

TEST_F(Mounted, HivesOfOthersReadAsLibhivexReadsThem) {
  for (const Fixture& fixture : kFixtureTable) {
    ScratchFolder folder;
    const std::string path = FixturePath(fixture, folder);
    // ReadHiveImage fails the test if our reader refuses the file. Otherwise its tree is listed
    // and compared with what libhivex reads.
    ExpectSameListing(OutsideListing(path), Listing(ReadHiveImage(path).top), path);
    std::string error;
    ASSERT_TRUE(hive::MountHive(HKEY_LOCAL_MACHINE, u"Mounted", path, error)) << error;
    ASSERT_TRUE(hive::UnmountHive(HKEY_LOCAL_MACHINE, u"Mounted", error)) << error;
  }
}

// Lines of `listing` that are not about the key whose path (hex names) is `path`.
std::string Without(const std::string& listing, const std::string& path, const std::string& kind) {
  // Keeps every line of `listing` except those about one key. For the hivex form, those are the K
  // and V lines whose path field is exactly `path`; lines for its subkeys have a longer path and
  // stay. For the reglookup form, lines starting with `path` and then a comma or slash are
  // dropped, which covers the key and everything below it.
  std::string out;
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(at, end - at);
    // Calling rfind with position 0 tests only for a prefix, so each `!= 0` means "does not start
    // with".
    if (kind == "hivex" ? line.rfind("K\t" + path + "\t", 0) != 0 && line.rfind("V\t" + path + "\t", 0) != 0
                        : line.rfind(path + ",", 0) != 0 && line.rfind(path + "/", 0) != 0 &&
                              !(path == "/" && !line.empty() && line[0] == '/'))
      out += line + "\n";
    at = end + 1;
  }
  return out;
}

// Turns a backslash path into the form Listing uses: each part hex encoded, joined by backslashes.
// For example, Classes\txtfile becomes HexName("Classes") + "\" + HexName("txtfile"). An empty
// path yields HexName of the empty name once.
std::string HexPath(const std::u16string& path) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t slash = path.find(u'\\', at);
    out += HexName(path.substr(at, slash == std::u16string::npos ? std::u16string::npos : slash - at));
    if (slash == std::u16string::npos) return out;
    out += "\\";
    at = slash + 1;
  }
}

// Collects the key-node offset of every key in the tree and, when `values` is given, every value
// cell offset too. The order does not matter, since callers check each offset on its own.
std::vector<uint32_t> KeyNodes(const KeyCells& top, std::vector<uint32_t>* values = nullptr) {
  std::vector<uint32_t> nodes;
  std::vector<const KeyCells*> pending{&top};
  while (!pending.empty()) {
    const KeyCells* key = pending.back();
    pending.pop_back();
    nodes.push_back(key->nk);
    if (values) values->insert(values->end(), key->values.begin(), key->values.end());
    for (const KeyCells& child : key->subkeys) pending.push_back(&child);
  }
  return nodes;
}

// Cell offsets count from the first bin at 0x1000. An allocated cell's size field is negative, so
// subtracting it from zero gives the length including the field itself. For example, a field of
// 0xFFFFFFA0 gives 0x60, which is 96 bytes.
std::string CellBytes(const std::string& image, uint32_t offset) {
  const auto* cell = reinterpret_cast<const unsigned char*>(image.data()) + 0x1000 + offset;
  return image.substr(0x1000 + offset, 0u - hive::layout::Get32(cell));
}

// One value set in one key: libhivex and reglookup see every other key and value as before
// (last-write times included), and every other key's and value's cell is where it was with
// the same bytes, so the root's name, flags, class names and security are kept.
TEST_F(Mounted, ChangingOneKeyKeepsEverythingElse) {
  for (const Fixture& fixture : kFixtureTable) {
    ScratchFolder folder;
    const std::string path = FixturePath(fixture, folder);
    const std::u16string key = fixture.key;
    const HiveImage before = ReadHiveImage(path);
    // Both outside listings are taken before the mount, from the unchanged file.
    const std::string hivexBefore = OutsideListing(path);
    const std::string reglookupBefore = Shell("reglookup -H " + path);

    std::string error;
    ASSERT_TRUE(hive::MountHive(HKEY_LOCAL_MACHINE, u"Mounted", path, error)) << error;
    HKEY opened;
    // An empty fixture key puts the new value on the mounted root itself.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (key.empty() ? std::u16string(u"Mounted") : u"Mounted\\" + key).c_str(), 0, KEY_ALL_ACCESS, &opened));
    // A REG_SZ in UTF-16 with its terminating zero, 8 bytes in all.
    const BYTE data[] = {'n', 0, 'e', 0, 'w', 0, 0, 0};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(opened, u"added", 0, REG_SZ, data, sizeof data));
    RegCloseKey(opened);
    bool changed = false;
    // `changed` reports whether the save wrote anything. Adding a value has to set it.
    ASSERT_TRUE(hive::SaveMountedHive(HKEY_LOCAL_MACHINE, u"Mounted", error, &changed)) << error;
    EXPECT_TRUE(changed);
    ASSERT_TRUE(hive::UnmountHive(HKEY_LOCAL_MACHINE, u"Mounted", error)) << error;

    // The file is read again only after the save and the unmount.
    const HiveImage after = ReadHiveImage(path);
    const std::string hivexAfter = OutsideListing(path);
    const std::string hexKey = HexPath(key);
    // The listing comparisons run only for a named key. For the root, the check relies on the cell
    // comparisons below.
    if (!key.empty()) {
      ExpectSameListing(Without(hivexBefore, hexKey, "hivex"), Without(hivexAfter, hexKey, "hivex"), path);
      std::string reglookupKey = "/";
      // The reglookup path uses slashes and narrows each UTF-16 unit to a char. That matches only
      // ASCII names, so the key holding U+2122 skips the reglookup comparison.
      for (char16_t unit : key) reglookupKey += unit == u'\\' ? '/' : static_cast<char>(unit);
      if (key.find(u'\u2122') == std::u16string::npos) {
        ExpectSameListing(Without(reglookupBefore, reglookupKey, "reglookup"),
                          Without(Shell("reglookup -H " + path), reglookupKey, "reglookup"), "reglookup " + path);
      }
    }
    // In the libhivex listing, the added value must appear with type 1 (REG_SZ) and exactly the
    // bytes that were set.
    EXPECT_NE(std::string::npos, hivexAfter.find("\t" + HexName(u"added") + "\t1\t" + Hex(data, sizeof data)))
        << path;

    // The changed key is the one node that differs; no value cell moved or changed.
    std::vector<uint32_t> valuesBefore;
    std::vector<uint32_t> nodesBefore = KeyNodes(before.cells, &valuesBefore);
    StoredKey* changedKey = nullptr;
    // Walks the tree and its cells in step, one path part at a time, to find the node offset of
    // the changed key. KeyCells mirrors StoredKey's subkey order index for index, so the same `i`
    // picks both.
    const KeyCells* changedCells = &before.cells;
    {
      StoredKey* at = const_cast<StoredKey*>(&before.top);
      std::u16string rest = key;
      while (!rest.empty()) {
        const std::u16string part = rest.substr(0, rest.find(u'\\'));
        // `rest` becomes everything after the first backslash, or empty once the last part has
        // been taken.
        rest = rest.find(u'\\') == std::u16string::npos ? u"" : rest.substr(rest.find(u'\\') + 1);
        for (size_t i = 0; i < at->subkeys.size(); ++i)
          if (at->subkeys[i].name == part) {
            changedCells = &changedCells->subkeys[i];
            at = &at->subkeys[i];
            break;
          }
      }
      changedKey = at;
    }
    ASSERT_NE(nullptr, changedKey);
    // Every other key node must sit at the same offset with the same bytes. The changed key's node
    // is left out because its value list now has one more entry.
    for (uint32_t nk : nodesBefore) {
      if (nk != changedCells->nk) {
        EXPECT_TRUE(CellBytes(before.bytes, nk) == CellBytes(after.bytes, nk)) << path << " nk " << nk;
      }
    }
    // All value cells from before are untouched. The added value must therefore be written into
    // new cells rather than by moving or rewriting existing ones.
    for (uint32_t vk : valuesBefore) EXPECT_TRUE(CellBytes(before.bytes, vk) == CellBytes(after.bytes, vk)) << path << " vk " << vk;
    // Header bytes at 0x24, which the message calls the root cell, must not change. So the root
    // stays where it was.
    EXPECT_EQ(before.bytes.substr(0x24, 4), after.bytes.substr(0x24, 4)) << "root cell of " << path;
    const auto* rootNode = reinterpret_cast<const unsigned char*>(after.bytes.data()) + 0x1000 + after.cells.nk;
    // The root's security offset is read from the rewritten root node. The cell it points to must
    // be byte for byte the same in both images.
    const uint32_t rootSecurity = hive::layout::Get32(rootNode + hive::layout::kNkSecurity);
    EXPECT_EQ(CellBytes(before.bytes, rootSecurity), CellBytes(after.bytes, rootSecurity)) << path;
    // Everything from 0x4C on in the root node, which the message calls the root's name, must be
    // kept. The root node's earlier bytes may differ.
    EXPECT_EQ(CellBytes(before.bytes, before.cells.nk).substr(0x4C), CellBytes(after.bytes, after.cells.nk).substr(0x4C))
        << "root name of " << path;
    EXPECT_EQ(before.bytes.substr(0x30, 64), after.bytes.substr(0x30, 64)) << "file name of " << path;
    EXPECT_EQ(before.bytes.substr(0x18, 4), after.bytes.substr(0x18, 4)) << "version of " << path;
  }
}

// Mounts odd_names.hiv and reads the size of a 20000-byte value without changing anything. The
// save must then report no change, leave the same inode (the file was not replaced), and leave
// every byte as it was.
TEST_F(Mounted, AMountWithNoChangeLeavesTheFileAlone) {
  ScratchFolder folder;
  const std::string path = FixturePath(kFixtureTable[1], folder);
  const std::string bytes = ReadBytes(path);
  struct stat before;
  ASSERT_EQ(0, stat(path.c_str(), &before));
  std::string error;
  ASSERT_TRUE(hive::MountHive(HKEY_LOCAL_MACHINE, u"Mounted", path, error)) << error;
  HKEY opened;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Mounted\\abcd_\u00e4\u00f6\u00fc\u00df", 0, KEY_READ, &opened));
  DWORD type = 0, size = 0;
  // A null data pointer asks only for the type and size.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(opened, u"big plain", nullptr, &type, nullptr, &size));
  EXPECT_EQ(20000u, size);
  RegCloseKey(opened);
  bool changed = true;
  ASSERT_TRUE(hive::SaveMountedHive(HKEY_LOCAL_MACHINE, u"Mounted", error, &changed)) << error;
  EXPECT_FALSE(changed);
  struct stat after;
  ASSERT_EQ(0, stat(path.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(bytes, ReadBytes(path));

  // After a saved change, a second save has nothing to write.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Mounted\\fresh", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &opened, nullptr));
  RegCloseKey(opened);
  ASSERT_TRUE(hive::SaveMountedHive(HKEY_LOCAL_MACHINE, u"Mounted", error, &changed)) << error;
  EXPECT_TRUE(changed);
  ASSERT_TRUE(hive::SaveMountedHive(HKEY_LOCAL_MACHINE, u"Mounted", error, &changed)) << error;
  EXPECT_FALSE(changed);
}

// A save goes through a symbolic link to the file it leads to, which keeps its mode.
TEST_F(Mounted, SavingThroughALinkKeepsTheLinkAndTheMode) {
  ScratchFolder folder;
  const std::string target = folder / "real.hiv";
  WriteBytes(target, ReadBytes(kFixtures + "odd_names.hiv"));
  ASSERT_EQ(0, chmod(target.c_str(), 0600));
  const std::string link = folder / "link.hiv";
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  std::string error;
  // Mounted below HKEY_USERS, which TearDown does not unmount, so the test unmounts for itself.
  ASSERT_TRUE(hive::MountHive(HKEY_USERS, u"Mounted", link, error)) << error;
  HKEY created;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_USERS, u"Mounted\\added", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &created, nullptr));
  RegCloseKey(created);
  bool changed = false;
  ASSERT_TRUE(hive::SaveMountedHive(HKEY_USERS, u"Mounted", error, &changed)) << error;
  ASSERT_TRUE(hive::UnmountHive(HKEY_USERS, u"Mounted", error)) << error;
  EXPECT_TRUE(changed);
  struct stat st;
  // lstat looks at the link itself: it must still be a link and not a regular file written in its
  // place. stat then follows it to check the target's permission bits are still 0600.
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_NE(std::string::npos, Listing(ReadHiveImage(target).top).find(HexName(u"added")));
}

// Keys added (past one index leaf, with big values) and deleted, values deleted: every
// reader sees what the registry held, and the hive mounts again with nothing to save.
TEST_F(Mounted, AddedAndDeletedKeysReadBackEverywhere) {
  // Each fixture gets its own scratch copy and a full mount, change, save, unmount and remount
  // cycle.
  for (const char* file : {"rlenvalue.hiv", "odd_names.hiv"}) {
    ScratchFolder folder;
    const std::string path = folder / file;
    WriteBytes(path, ReadBytes(kFixtures + file));
    std::string error;
    ASSERT_TRUE(hive::MountHive(HKEY_LOCAL_MACHINE, u"Mounted", path, error)) << error;
    HKEY opened;
    // Creating the deepest key also creates New and Deep on the way.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Mounted\\New\\Deep\\\u65e5\u672c", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &opened, nullptr));
    for (size_t size : {3, 100, 20000, 40000}) {
      std::vector<BYTE> data(size);
      // Each value holds a different byte pattern, derived from its index and size and truncated
      // to a byte.
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<BYTE>(i * 11 + size);
      const std::u16string name = u"v" + std::u16string(1, u'0' + size % 10) + std::u16string(1, u'a' + size % 7);
      ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(opened, name.c_str(), 0, REG_BINARY, data.data(), DWORD(size)));
    }
    RegCloseKey(opened);
    // Because 7919 shares no factor with 1000, i * 7919 % 1000 is distinct for each of the 600
    // values of i. For example, i = 1 gives k919 and i = 2 gives k838. That makes 600 different
    // keys created in scattered order.
    for (int i = 0; i < 600; ++i) {
      const std::string name = "Mounted\\Many\\k" + std::to_string(i * 7919 % 1000);
      ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, std::u16string(name.begin(), name.end()).c_str(), 0,
                                               nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened, nullptr));
      RegCloseKey(opened);
    }
    // Each fixture loses one key and two values that it already held, so deletion of existing
    // cells is exercised alongside the additions.
    const bool oddNames = std::string(file) == "odd_names.hiv";
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_LOCAL_MACHINE, oddNames ? u"Mounted\\symbols $\u00a3\u20a4\u20a7\u20ac\\nested"
                                                                        : u"Mounted\\Untouched"));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, oddNames ? u"Mounted\\abcd_\u00e4\u00f6\u00fc\u00df" : u"Mounted\\ModerateValueParent",
                                           0, KEY_ALL_ACCESS, &opened));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(opened, oddNames ? u"big plain" : u"40001Bytes"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(opened, oddNames ? u"abcd_\u00e4\u00f6\u00fc\u00df" : u"5Bytes"));
    RegCloseKey(opened);
    ASSERT_TRUE(hive::SaveMountedHive(HKEY_LOCAL_MACHINE, u"Mounted", error)) << error;
    ASSERT_TRUE(hive::UnmountHive(HKEY_LOCAL_MACHINE, u"Mounted", error)) << error;

    const HiveImage read = ReadHiveImage(path);
    // After the save, libhivex must read exactly what our reader reads from the rewritten file.
    ExpectSameListing(OutsideListing(path), Listing(read.top), file);
    EXPECT_NE(std::string::npos, Listing(read.top).find(HexName(u"\u65e5\u672c"))) << file;
    if (!oddNames) {  // reglookup and Parse::Win32Registry cannot name keys holding a zero character
      // Shell fails the test if the readers script exits nonzero.
      Shell(std::string(VELMOR_PYTHON) + " " + kSource + "/tests/velmor/hive_readers.py " + path + " " + kSource +
            "/tests/velmor/hive_dump.pl > /dev/null");
    }

    // Mounting the saved file again and saving at once must find nothing to write. What was
    // written reads back as the same registry.
    bool changed = true;
    ASSERT_TRUE(hive::MountHive(HKEY_LOCAL_MACHINE, u"Mounted", path, error)) << error;
    ASSERT_TRUE(hive::SaveMountedHive(HKEY_LOCAL_MACHINE, u"Mounted", error, &changed)) << error;
    EXPECT_FALSE(changed) << file;
    ASSERT_TRUE(hive::UnmountHive(HKEY_LOCAL_MACHINE, u"Mounted", error)) << error;
  }
}

// Every refusal must fail and put the expected phrase in its error.
TEST_F(Mounted, RefusalsSayWhy) {
  ScratchFolder folder;
  const std::string good = folder / "minimal.hiv";
  WriteBytes(good, ReadBytes(kFixtures + "minimal.hiv"));
  WriteBytes(folder / "text.hiv", "not a hive");
  struct Case {
    HKEY parent;
    std::u16string name;
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {HKEY_CURRENT_USER, u"X", good, "only directly below"},
      {HKEY_LOCAL_MACHINE, u"", good, "needs a key name"},
      {HKEY_LOCAL_MACHINE, u"A\\B", good, "backslash"},
      {HKEY_LOCAL_MACHINE, u"Software", good, "exists"},
      {HKEY_USERS, u"X", folder / "missing.hiv", "missing.hiv"},
      {HKEY_USERS, u"X", folder / "text.hiv", "not a registry hive"},
  };
  // Creates HKEY_LOCAL_MACHINE\Software first, so that the "exists" case runs into a real key.
  HKEY created;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &created, nullptr));
  RegCloseKey(created);
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(hive::MountHive(c.parent, c.name, c.path, error));
    EXPECT_NE(std::string::npos, error.find(c.says)) << error;
  }
  std::string error;
  // Saving or unmounting a name that has nothing mounted must fail. The save names the reason.
  EXPECT_FALSE(hive::SaveMountedHive(HKEY_LOCAL_MACHINE, u"Mounted", error));
  EXPECT_NE(std::string::npos, error.find("no hive is mounted")) << error;
  EXPECT_FALSE(hive::UnmountHive(HKEY_LOCAL_MACHINE, u"Mounted", error));

  // A name is taken by a mount too; unmounting deletes the key under open handles.
  ASSERT_TRUE(hive::MountHive(HKEY_USERS, u"Mounted", good, error)) << error;
  // A second mount whose name differs only in case is refused, and "MOUNTED" unmounts the mount
  // named "Mounted". Mount names match without regard to case.
  EXPECT_FALSE(hive::MountHive(HKEY_USERS, u"mounted", good, error));
  HKEY opened;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_USERS, u"Mounted", 0, KEY_ALL_ACCESS, &opened));
  ASSERT_TRUE(hive::UnmountHive(HKEY_USERS, u"MOUNTED", error)) << error;
  // A handle opened before the unmount stays open but now refuses writes with ERROR_KEY_DELETED.
  EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExW(opened, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4));
  RegCloseKey(opened);
  // After the unmount the key is gone, so opening it again fails.
  EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_USERS, u"Mounted", 0, KEY_READ, &opened));
}

// The registry's own hive passes mounted keys by: a save leaves them out, a load leaves them
// mounted.
TEST_F(Mounted, TheRegistrysOwnHiveLeavesMountsAlone) {
  ScratchFolder folder;
  const std::string mounted = folder / "odd_names.hiv";
  WriteBytes(mounted, ReadBytes(kFixtures + "odd_names.hiv"));
  std::string error;
  ASSERT_TRUE(hive::MountHive(HKEY_LOCAL_MACHINE, u"Mounted", mounted, error)) << error;
  // The own hive is saved while a mount is in place. Reading it back must show no key named
  // Mounted.
  ASSERT_TRUE(hive::SaveRegistry(folder / "own.hiv", error)) << error;
  hive::StoredRegistry own;
  ASSERT_TRUE(hive::ReadRegistry(folder / "own.hiv", own, error)) << error;
  // Checks the top-level keys and the keys directly below them, the level where a mount under
  // HKEY_LOCAL_MACHINE would sit.
  for (const StoredKey& root : own.subkeys)
    for (const StoredKey& key : root.subkeys) EXPECT_NE(u"Mounted", key.name);
  // Loading the own hive replaces the registry's keys, yet the mounted hive's keys must still open
  // afterwards.
  ASSERT_TRUE(hive::LoadRegistry(folder / "own.hiv", error)) << error;
  HKEY opened;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Mounted\\weird\u2122", 0, KEY_READ, &opened));
  RegCloseKey(opened);
}

}  // namespace
