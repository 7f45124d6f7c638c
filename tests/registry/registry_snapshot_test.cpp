// Saving the registry's contents as plain data and putting them back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/testing.h"
#include "platform/platform.h"

namespace velmor::test {
namespace {

using velmor::host::registry::Restore;
using velmor::host::registry::Snapshot;
using velmor::host::registry::StoredKey;
using velmor::host::registry::StoredRoots;

class Store : public ::testing::Test {
 protected:
  void SetUp() override { velmor::host::test_hooks::ResetRegistry(); }
  void TearDown() override { velmor::host::test_hooks::ResetRegistry(); }
};

HKEY CreateKey(HKEY parent, const char* path) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  return key;
}

TEST_F(Store, RootsHaveTheirHiveNames) {
  ASSERT_EQ(StoredRoots().size(), 5u);
  EXPECT_EQ(StoredRoots()[0].key, HKEY_CLASSES_ROOT);
  EXPECT_STREQ(StoredRoots()[0].name, "HKEY_CLASSES_ROOT");
  EXPECT_EQ(StoredRoots()[4].key, HKEY_CURRENT_CONFIG);
  EXPECT_STREQ(StoredRoots()[4].name, "HKEY_CURRENT_CONFIG");
}

TEST_F(Store, RoundTripKeepsBytesTypesOrderAndCase) {
  HKEY key = CreateKey(HKEY_CURRENT_USER, "Software\\MixedCase");
  const BYTE binary[] = {0, 1, 0, 0xFF};
  const char multi[] = "a\0bc\0";
  DWORD number = 0x01020304;
  RegSetValueExA(key, "Zed", 0, REG_BINARY, binary, sizeof binary);
  RegSetValueExA(key, nullptr, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi);
  RegSetValueExA(key, "Num", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), sizeof number);
  RegSetValueExA(key, "odd", 0, 0x1234, binary, 3);
  RegSetValueExA(key, "empty", 0, REG_SZ, nullptr, 0);
  RegCloseKey(key);
  RegCloseKey(CreateKey(HKEY_CURRENT_USER, "Software\\aaa"));

  StoredKey saved = Snapshot(HKEY_CURRENT_USER);
  ASSERT_EQ(saved.subkeys.size(), 1u);
  const StoredKey& software = saved.subkeys[0];
  ASSERT_EQ(software.subkeys.size(), 2u);
  EXPECT_EQ(software.subkeys[0].name, u"aaa");
  const StoredKey& mixed = software.subkeys[1];
  EXPECT_EQ(mixed.name, u"MixedCase");
  ASSERT_EQ(mixed.values.size(), 5u);
  EXPECT_EQ(mixed.values[1].name, u"");
  EXPECT_EQ(mixed.values[3].type, 0x1234u);

  velmor::host::test_hooks::ResetRegistry();
  EXPECT_TRUE(Snapshot(HKEY_CURRENT_USER).subkeys.empty());
  Restore(HKEY_CURRENT_USER, saved);

  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\mixedcase", 0, KEY_READ, &key), ERROR_SUCCESS);
  struct Expected {
    const char* name;
    DWORD type;
    std::string bytes;
  } expected[] = {
      {"Zed", REG_BINARY, std::string("\0\1\0\xFF", 4)},
      {"", REG_MULTI_SZ, std::string(multi, sizeof multi)},
      {"Num", REG_DWORD, std::string("\4\3\2\1", 4)},
      {"odd", 0x1234, std::string("\0\1\0", 3)},
      {"empty", REG_SZ, std::string()},
  };
  for (DWORD index = 0; index < 5; ++index) {
    char name[16];
    DWORD chars = sizeof name, type = 0;
    BYTE data[16];
    DWORD bytes = sizeof data;
    ASSERT_EQ(RegEnumValueA(key, index, name, &chars, nullptr, &type, data, &bytes), ERROR_SUCCESS);
    EXPECT_STREQ(name, expected[index].name);
    EXPECT_EQ(type, expected[index].type);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), bytes), expected[index].bytes);
  }
  RegCloseKey(key);
}

TEST_F(Store, RestoreKeepsHandlesOfKeysThatStay) {
  HKEY stays = CreateKey(HKEY_LOCAL_MACHINE, "Keep");
  HKEY goes = CreateKey(HKEY_LOCAL_MACHINE, "Drop");
  StoredKey content;
  content.subkeys.push_back(StoredKey{u"KEEP", 0, {{u"v", REG_SZ, {'x', 0, 0, 0}}}, {}});
  Restore(HKEY_LOCAL_MACHINE, content);

  DWORD bytes = 0;
  EXPECT_EQ(RegQueryValueExA(stays, "v", nullptr, nullptr, nullptr, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(RegQueryValueExA(goes, "v", nullptr, nullptr, nullptr, &bytes), ERROR_KEY_DELETED);
  RegCloseKey(stays);
  RegCloseKey(goes);
  StoredKey now = Snapshot(HKEY_LOCAL_MACHINE);
  ASSERT_EQ(now.subkeys.size(), 1u);
  EXPECT_EQ(now.subkeys[0].name, u"KEEP");  // the restored spelling
}

// Content the registry cannot hold is left out: a key with an empty name (it would stand for
// its parent) and keys below the 512th level. A last-write time the content gives is kept.
// Content from elsewhere (a hand-built tree, a hive from another tool) may list subkeys in
// any order and name a key or value twice: the registry sorts the keys, and of two with one
// name (letter case aside) the later wins, for few values and for many alike.
TEST_F(Store, RestoreSortsAndTheLaterOfTwoNamesWins) {
  StoredKey content;
  for (const char16_t* name : {u"b", u"C", u"a", u"B", u"\u00e9", u"_"}) {
    StoredKey key;
    key.name = name;
    key.values = {{u"from", REG_SZ, {BYTE(name[0]), 0, 0, 0}}};
    content.subkeys.push_back(key);
  }
  for (int i = 0; i < 20; ++i)
    content.subkeys[1].values.push_back(
        {i == 19 ? u"V3" : u"v" + std::u16string(1, char16_t(u'0' + i % 10)), REG_DWORD, {BYTE(i), 0, 0, 0}});
  content.subkeys[2].values.push_back({u"FROM", REG_DWORD, {7, 0, 0, 0}});
  Restore(HKEY_CURRENT_USER, content);

  StoredKey now = Snapshot(HKEY_CURRENT_USER);
  std::vector<std::u16string> names;
  for (const StoredKey& key : now.subkeys) names.push_back(key.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"B", u"C", u"_", u"\u00e9"}));
  // The later "B" replaced "b" whole.
  ASSERT_EQ(now.subkeys[1].values.size(), 1u);
  EXPECT_EQ(now.subkeys[1].values[0].data, (std::vector<BYTE>{'B', 0, 0, 0}));
  // "FROM" took the place and name of "from", with its own data.
  ASSERT_EQ(now.subkeys[0].values.size(), 1u);
  EXPECT_EQ(now.subkeys[0].values[0].name, u"from");
  EXPECT_EQ(now.subkeys[0].values[0].data, (std::vector<BYTE>{7, 0, 0, 0}));
  EXPECT_EQ(now.subkeys[0].values[0].type, static_cast<DWORD>(REG_DWORD));
  // Many values: "v0".."v9" twice and "V3" last: ten values, the later data in each place.
  HKEY c = CreateKey(HKEY_CURRENT_USER, "c");
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyA(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 11u);  // "from" and v0..v9
  DWORD data = 0, bytes = sizeof data;
  ASSERT_EQ(RegQueryValueExA(c, "v3", nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &bytes), ERROR_SUCCESS);
  EXPECT_EQ(data, 19u);
  ASSERT_EQ(RegQueryValueExA(c, "v4", nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &bytes), ERROR_SUCCESS);
  EXPECT_EQ(data, 14u);
  RegCloseKey(c);
}

TEST_F(Store, RestoreLeavesOutWhatTheRegistryCannotHold) {
  StoredKey chain;
  chain.name = u"k";
  for (int level = 1; level < 600; ++level) {
    StoredKey parent;
    parent.name = u"k";
    parent.subkeys.push_back(std::move(chain));
    chain = std::move(parent);
  }
  const uint64_t written = 0x01D0000000000000ull;
  chain.lastWriteTime = written;
  StoredKey empty;
  empty.values = {{u"v", REG_DWORD, {1, 0, 0, 0}}};
  StoredKey content;
  content.subkeys.push_back(std::move(empty));
  content.subkeys.push_back(std::move(chain));
  Restore(HKEY_CURRENT_USER, content);

  StoredKey now = Snapshot(HKEY_CURRENT_USER);
  ASSERT_EQ(now.subkeys.size(), 1u);
  EXPECT_EQ(now.subkeys[0].name, u"k");
  EXPECT_EQ(now.subkeys[0].lastWriteTime, written);
  int depth = 0;
  for (const StoredKey* key = &now; !key->subkeys.empty(); key = &key->subkeys[0]) ++depth;
  EXPECT_EQ(depth, 512);
}

}  // namespace
}  // namespace velmor::test
