// The registry's own hive saved in place: a save after a load changes only the cells of what
// changed, leaves an unchanged file alone, reuses freed space, and what it writes reads back
// as the registry held it, here and in outside readers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_layout.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/registry/registry.h"
#include "platform/host/testing.h"
#include "tests/registry/hive_image.h"
#include "tests/support/files.h"

namespace {

namespace hive = velmor::host::hive;
using hive::KeyCells;
using velmor::host::registry::StoredKey;
using velmor::host::registry::StoredValue;
using velmor::test::HiveImage;
using velmor::test::ReadBytes;
using velmor::test::ReadHiveImage;
using velmor::test::ScratchFolder;

const std::string kSource = VELMOR_SOURCE_DIR;

std::u16string Name(const char* prefix, size_t n) {
  std::string text = prefix + std::to_string(n);
  return std::u16string(text.begin(), text.end());
}

// 40 parents of 25 keys, two values each, below HKEY_CURRENT_USER\Software.
hive::StoredRegistry Sample() {
  hive::StoredRegistry top;
  StoredKey user;
  user.name = u"HKEY_CURRENT_USER";
  StoredKey software;
  software.name = u"Software";
  for (size_t p = 0; p < 40; ++p) {
    StoredKey parent;
    parent.name = Name("Parent", p);
    for (size_t k = 0; k < 25; ++k) {
      StoredKey key;
      key.name = Name("Key", k);
      key.lastWriteTime = 130000000000000000ull + p * 100 + k;
      key.values.push_back({u"Number", REG_DWORD, {BYTE(k), BYTE(p), 0, 0}});
      key.values.push_back({u"Text", REG_SZ, std::vector<BYTE>(2 * (k + 3), BYTE('a' + p % 26))});
      parent.subkeys.push_back(std::move(key));
    }
    software.subkeys.push_back(std::move(parent));
  }
  user.subkeys.push_back(std::move(software));
  top.subkeys.push_back(std::move(user));
  return top;
}

std::string CellBytes(const std::string& image, uint32_t offset) {
  const auto* cell = reinterpret_cast<const unsigned char*>(image.data()) + 0x1000 + offset;
  return image.substr(0x1000 + offset, 0u - hive::layout::Get32(cell));
}

// Every key's node offset with its path, depth first.
std::vector<std::pair<std::u16string, uint32_t>> Nodes(const StoredKey& top, const KeyCells& cells) {
  std::vector<std::pair<std::u16string, uint32_t>> nodes;
  std::vector<std::tuple<const StoredKey*, const KeyCells*, std::u16string>> pending{{&top, &cells, u""}};
  while (!pending.empty()) {
    auto [key, cell, path] = pending.back();
    pending.pop_back();
    nodes.push_back({path, cell->nk});
    for (size_t i = 0; i < key->subkeys.size(); ++i)
      pending.push_back({&key->subkeys[i], &cell->subkeys[i], path + u"\\" + key->subkeys[i].name});
  }
  return nodes;
}

class InPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    velmor::host::test_hooks::ResetRegistry();
    hive::RestoreRegistry(Sample());
    std::string error;
    ASSERT_TRUE(hive::SaveRegistry(path, error)) << error;
  }
  void SetDword(const char16_t* key, const char16_t* value, BYTE data) {
    HKEY opened;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened,
                                             nullptr));
    const BYTE bytes[] = {data, 0, 0, 0};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(opened, value, 0, REG_DWORD, bytes, 4));
    RegCloseKey(opened);
  }
  ScratchFolder folder;
  const std::string path = folder / "own.hiv";
};

TEST_F(InPlace, OneChangeTouchesOneKeyAndNoChangeNothing) {
  std::string error;
  const HiveImage before = ReadHiveImage(path);
  struct stat unchanged;
  ASSERT_EQ(0, stat(path.c_str(), &unchanged));

  // Loaded and saved with nothing changed: the file is not even replaced.
  ASSERT_TRUE(hive::LoadRegistry(path, error)) << error;
  HKEY opened;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Parent7\\Key3", 0, KEY_READ, &opened));
  RegCloseKey(opened);
  ASSERT_TRUE(hive::SaveRegistry(path, error)) << error;
  struct stat after;
  ASSERT_EQ(0, stat(path.c_str(), &after));
  EXPECT_EQ(unchanged.st_ino, after.st_ino);

  // One value changed: that key's node is the only one that differs.
  ASSERT_TRUE(hive::LoadRegistry(path, error)) << error;
  SetDword(u"Software\\Parent7\\Key3", u"Number", 99);
  ASSERT_TRUE(hive::SaveRegistry(path, error)) << error;
  const HiveImage changed = ReadHiveImage(path);
  EXPECT_EQ(before.bytes.size(), changed.bytes.size());
  const auto nodes = Nodes(before.top, before.cells);
  const auto nodesAfter = Nodes(changed.top, changed.cells);
  ASSERT_EQ(nodes, nodesAfter);
  size_t differing = 0;
  for (const auto& [keyPath, nk] : nodes) {
    if (CellBytes(before.bytes, nk) == CellBytes(changed.bytes, nk)) continue;
    ++differing;
    EXPECT_EQ(u"\\HKEY_CURRENT_USER\\Software\\Parent7\\Key3", keyPath);
  }
  EXPECT_EQ(1u, differing);

  // What was saved is what the registry held.
  const hive::StoredRegistry held = hive::SnapshotRegistry();
  hive::StoredRegistry read;
  ASSERT_TRUE(hive::ReadRegistry(path, read, error)) << error;
  ASSERT_EQ(held.subkeys.size(), read.subkeys.size());
  EXPECT_EQ(held.subkeys[1].subkeys[0].subkeys[7].subkeys[3].values[0].data,
            read.subkeys[1].subkeys[0].subkeys[7].subkeys[3].values[0].data);
}

// The value Number of Software\Parent<p>\Key<k> as the registry holds it now.
BYTE NumberOf(const char16_t* key) {
  HKEY opened;
  BYTE data[4] = {};
  DWORD size = sizeof data;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return 0xFF;
  RegQueryValueExW(opened, u"Number", nullptr, nullptr, data, &size);
  RegCloseKey(opened);
  return data[0];
}

// A save in place writes the pages it changed to a log beside the hive first and removes it
// once the hive is whole again. One cut short after any step leaves the hive the registry was
// loaded from (the log not yet in force) or, recovered from the log at the next load, the one
// it was saving; never a mixture.
TEST_F(InPlace, ASaveCutShortIsRecoveredFromItsLog) {
  std::string error;
  const std::u16string key = u"Software\\Parent3\\Key4";
  for (int step = 0; step <= 3; ++step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(hive::LoadRegistry(path, error)) << error;
    const BYTE was = NumberOf(key.c_str());
    SetDword(key.c_str(), u"Number", static_cast<BYTE>(was + 1));
    velmor::host::test_hooks::InterruptHiveWrite(step);
    EXPECT_EQ(step == 0, hive::SaveRegistry(path, error)) << error;
    EXPECT_EQ(step != 0, std::filesystem::exists(path + ".LOG1"));

    hive::HiveOpening opening;
    ASSERT_TRUE(hive::LoadRegistry(path, error, &opening)) << error;
    EXPECT_EQ(step >= 2, opening.recovery.recovered) << opening.recovery.looked;
    EXPECT_EQ(step == 1 ? was : was + 1, NumberOf(key.c_str()));
    EXPECT_TRUE(hive::TakeHiveDamage().empty());
    // The next save makes it whole, and leaves no log behind.
    SetDword(u"Software\\Parent5", u"Touched", BYTE(step));
    ASSERT_TRUE(hive::SaveRegistry(path, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(path + ".LOG1"));
    const std::string bytes = ReadBytes(path);
    EXPECT_EQ(bytes.substr(4, 4), bytes.substr(8, 4));
  }
}

// The subkeys of `path` below HKEY_CURRENT_USER as they are enumerated.
std::vector<std::u16string> Subkeys(const char16_t* path) {
  std::vector<std::u16string> names;
  HKEY opened;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &opened) != ERROR_SUCCESS) return names;
  char16_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD chars = 256;
    if (RegEnumKeyExW(opened, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  RegCloseKey(opened);
  return names;
}

// A key reached by name through keys not yet filled (their indexes searched, their other
// subkeys left unread) is the key filling them gives: a value changed in it, a key added beside
// it and one deleted reach the hive, and its parent enumerates each subkey once.
TEST_F(InPlace, KeysReachedByNameAreTheKeysFillingGives) {
  std::string error;
  ASSERT_TRUE(hive::LoadRegistry(path, error)) << error;
  SetDword(u"Software\\Parent9\\Key4", u"Number", 77);
  HKEY added;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Parent9\\Added", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &added, nullptr));
  RegCloseKey(added);
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Parent11\\Key2"));
  std::vector<std::u16string> names = Subkeys(u"Software\\Parent9");
  EXPECT_EQ(26u, names.size());
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) == names.end());
  const hive::StoredRegistry held = hive::SnapshotRegistry();
  ASSERT_TRUE(hive::SaveRegistry(path, error)) << error;

  velmor::host::test_hooks::ResetRegistry();
  ASSERT_TRUE(hive::LoadRegistry(path, error)) << error;
  EXPECT_EQ(77, NumberOf(u"Software\\Parent9\\Key4"));
  EXPECT_EQ(26u, Subkeys(u"Software\\Parent9").size());
  EXPECT_EQ(24u, Subkeys(u"Software\\Parent11").size());
  hive::StoredRegistry read;
  ASSERT_TRUE(hive::ReadRegistry(path, read, error)) << error;
  EXPECT_EQ(held.subkeys[1].subkeys, read.subkeys[1].subkeys);
}

// Saved to another path, the hive is written whole straight from the registry: keys never
// read from the first file are read from it on the way, with their last-write times.
TEST_F(InPlace, ASaveElsewhereWritesKeysNeverReadAsTheFirstFileHasThem) {
  std::string error;
  ASSERT_TRUE(hive::LoadRegistry(path, error)) << error;
  SetDword(u"Software\\Parent7\\Key3", u"Number", 99);
  const std::string other = folder / "other.hiv";
  ASSERT_TRUE(hive::SaveRegistry(other, error)) << error;

  hive::StoredRegistry first, second;
  ASSERT_TRUE(hive::ReadRegistry(path, first, error)) << error;
  ASSERT_TRUE(hive::ReadRegistry(other, second, error)) << error;
  const StoredKey& was = first.subkeys[1].subkeys[0];
  const StoredKey& now = second.subkeys[1].subkeys[0];
  ASSERT_EQ(u"Software", now.name);
  ASSERT_EQ(was.subkeys.size(), now.subkeys.size());
  for (size_t p = 0; p < was.subkeys.size(); ++p) {
    ASSERT_EQ(was.subkeys[p].subkeys.size(), now.subkeys[p].subkeys.size());
    for (size_t k = 0; k < was.subkeys[p].subkeys.size(); ++k) {
      const StoredKey& a = was.subkeys[p].subkeys[k];
      const StoredKey& b = now.subkeys[p].subkeys[k];
      ASSERT_EQ(a.name, b.name);
      ASSERT_EQ(2u, b.values.size());
      EXPECT_EQ(a.values[1].data, b.values[1].data);
      if (now.subkeys[p].name == u"Parent7" && b.name == u"Key3") {
        EXPECT_EQ(99, b.values[0].data[0]);
        EXPECT_GT(b.lastWriteTime, a.lastWriteTime);
      } else {
        EXPECT_EQ(a.values[0].data, b.values[0].data);
        EXPECT_EQ(a.lastWriteTime, b.lastWriteTime);
      }
    }
  }
}

// Keys added and deleted and values grown over many load-change-save cycles: every reader
// sees what the registry held, and freed cells are used again rather than the file growing
// with every save.
TEST_F(InPlace, ManySavesReuseFreedSpaceAndReadBackEverywhere) {
  std::string error;
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(hive::LoadRegistry(path, error)) << error;
    const std::u16string parent = u"Software\\" + Name("Parent", round % 40);
    HKEY opened;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, parent.c_str(), 0, KEY_ALL_ACCESS, &opened));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(opened, Name("Key", round % 25).c_str()));
    std::vector<BYTE> data(100 + 37 * round, BYTE(round));
    const std::u16string added = Name("Added", round);
    HKEY child;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(opened, added.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(child, u"Data", 0, REG_BINARY, data.data(), DWORD(data.size())));
    RegCloseKey(child);
    RegCloseKey(opened);
    const hive::StoredRegistry held = hive::SnapshotRegistry();
    ASSERT_TRUE(hive::SaveRegistry(path, error)) << error;
    hive::StoredRegistry read;
    ASSERT_TRUE(hive::ReadRegistry(path, read, error)) << error;
    std::vector<std::pair<const StoredKey*, const StoredKey*>> pending{{&held, &read}};
    while (!pending.empty()) {
      auto [x, y] = pending.back();
      pending.pop_back();
      ASSERT_EQ(x->name, y->name);
      ASSERT_EQ(x->values.size(), y->values.size());
      for (size_t i = 0; i < x->values.size(); ++i) EXPECT_EQ(x->values[i].data, y->values[i].data);
      ASSERT_EQ(x->subkeys.size(), y->subkeys.size());
      for (size_t i = 0; i < x->subkeys.size(); ++i) pending.push_back({&x->subkeys[i], &y->subkeys[i]});
    }
  }
  // Within a few bins of the same registry written whole, which leaves no free space.
  ASSERT_TRUE(hive::WriteHiveFile(folder / "whole.hiv", hive::SnapshotRegistry(), error)) << error;
  EXPECT_LE(ReadBytes(path).size(), ReadBytes(folder / "whole.hiv").size() + 4 * 4096);
  const std::string command = std::string(VELMOR_PYTHON) + " " + kSource + "/tests/velmor/hive_readers.py " + path +
                              " " + kSource + "/tests/velmor/hive_dump.pl > /dev/null";
  EXPECT_EQ(0, std::system(command.c_str()));
}

}  // namespace
