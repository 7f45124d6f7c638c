// The hive file: what is saved comes back byte for byte, an outside reader sees the same
// keys and values, and files that are not our hives are refused untouched.
#include "platform/host/hive_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/host/testing.h"
#include "platform/host/text_unicode.h"
#include "tests/cli/scratch_folder.h"

namespace {

using velmor::host::hive::ReadHiveFile;
using velmor::host::hive::StoredRegistry;
using velmor::host::hive::WriteHiveFile;
using velmor::host::registry::StoredKey;
using velmor::host::registry::StoredValue;
using velmor::testing::ReadBytes;
using velmor::testing::ScratchFolder;
using velmor::testing::WriteBytes;

// String data as the registry keeps it: UTF-16LE.
std::vector<BYTE> Wide(const std::u16string& text) {
  std::vector<BYTE> bytes;
  // Each UTF-16 unit goes in low byte first, so u"ab" becomes {0x61, 0, 0x62, 0}. No terminator is
  // added: a value that should end in a zero character says so through the string's length, as
  // std::u16string(u"default", 8) does.
  for (char16_t unit : text) bytes.insert(bytes.end(), {BYTE(unit & 0xFF), BYTE(unit >> 8)});
  return bytes;
}
// Used only to name keys and values in failure messages, so a name that cannot be converted still
// gives a readable message.
std::string Utf8(const std::u16string& name) { return velmor::host::text::Utf16ToUtf8Lossy(name); }

// Values and subkeys default to empty, so Key(u"Empty") is a key holding nothing.
StoredKey Key(std::u16string name, std::vector<StoredValue> values = {}, std::vector<StoredKey> subkeys = {}) {
  StoredKey key;
  key.name = std::move(name);
  key.values = std::move(values);
  key.subkeys = std::move(subkeys);
  return key;
}

// Every kind of value the registry can hold, under names with case and accented letters.
StoredRegistry SampleRegistry() {
  std::vector<BYTE> big(20000);
  // The byte is i * 7 cut to its low eight bits, so i = 40 gives 280 - 256 = 24. The data is never
  // all one byte.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
  StoredKey deep = Key(u"Level3");
  // The chain is built from the inside out: Level3 is wrapped in Level2, then Level1, then Level0.
  // That yields the path Level0\Level1\Level2\Level3 that the outside reader test looks for.
  for (int level = 2; level >= 0; --level) deep = Key(u"Level" + std::u16string(1, char16_t(u'0' + level)), {}, {deep});
  StoredRegistry top;
  // The returned registry itself has no name and stands for the hive's root; the three HKEY_ keys
  // are its children.
  top.subkeys = {
      Key(u"HKEY_CLASSES_ROOT", {},
          {deep,
           Key(u"MixedCase.Name",
               {{u"", REG_SZ, Wide(std::u16string(u"default", 8))},
                {u"Caf\u00e9 \u20ac", REG_SZ, Wide(std::u16string(u"\u00e9t\u00e9 \u20ac\u0178", 7))},
                {u"no terminator", REG_SZ, Wide(u"abc")},
                {u"inner nul", REG_SZ, Wide(std::u16string(u"a\0b\0", 4))},
                {u"expand", REG_EXPAND_SZ, Wide(std::u16string(u"%PATH%", 7))},
                {u"multi", REG_MULTI_SZ, Wide(std::u16string(u"one\0two\0\0", 9))},
                {u"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
                {u"short dword", REG_DWORD, {1, 2}},
                {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
                {u"binary", REG_BINARY, {0x00, 0xFF, 0x10}},
                {u"empty binary", REG_BINARY, {}},
                {u"none", REG_NONE, {9}},
                {u"private type", 0x12345678, {1, 2, 3}},
                {u"big", REG_BINARY, big}},
               {Key(u"Empty"), Key(u"\u00c9l\u00e8ve")})}),
      Key(u"HKEY_CURRENT_USER", {}, {Key(u"Software", {{u"x", REG_DWORD, {1, 0, 0, 0}}})}),
      Key(u"HKEY_LOCAL_MACHINE"),
  };
  return top;
}

// Values and subkeys are compared by position, so the reader must give them back in the order they
// were written. The ASSERT on each size returns from this function before a shorter list could be
// indexed past its end.
void ExpectSameKey(const StoredKey& expected, const StoredKey& actual, const std::string& path) {
  EXPECT_EQ(expected.name, actual.name) << path;
  ASSERT_EQ(expected.values.size(), actual.values.size()) << path;
  for (size_t i = 0; i < expected.values.size(); ++i) {
    EXPECT_EQ(expected.values[i].name, actual.values[i].name) << path;
    EXPECT_EQ(expected.values[i].type, actual.values[i].type) << path << " " << Utf8(expected.values[i].name);
    EXPECT_EQ(expected.values[i].data, actual.values[i].data) << path << " " << Utf8(expected.values[i].name);
  }
  ASSERT_EQ(expected.subkeys.size(), actual.subkeys.size()) << path;
  for (size_t i = 0; i < expected.subkeys.size(); ++i)
    ExpectSameKey(expected.subkeys[i], actual.subkeys[i], path + "\\" + Utf8(expected.subkeys[i].name));
}

TEST(HiveStore, WhatIsWrittenIsReadBackByteForByte) {
  ScratchFolder folder;
  // None of the folders on this path exist yet, so the write must create them.
  std::string path = folder / "nested/folders/registry.hiv";
  std::string error;
  StoredRegistry written = SampleRegistry();
  ASSERT_TRUE(WriteHiveFile(path, written, error)) << error;
  StoredRegistry read;
  ASSERT_TRUE(ReadHiveFile(path, read, error)) << error;
  ExpectSameKey(written, read, "");

  // Rewriting replaces the whole file and leaves no temporary file behind.
  ASSERT_TRUE(WriteHiveFile(path, StoredRegistry{}, error)) << error;
  ASSERT_TRUE(ReadHiveFile(path, read, error)) << error;
  EXPECT_TRUE(read.subkeys.empty());
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(folder / "nested/folders"),
                             std::filesystem::directory_iterator()));
}

TEST(HiveStore, PlatformRegistrySurvivesSaveAndLoad) {
  ScratchFolder folder;
  std::string path = folder / "registry.hiv";
  std::string error;
  // Resetting first makes the snapshot the registry's fresh state, whatever an earlier test left
  // behind.
  velmor::host::testing::ResetRegistry();
  StoredRegistry fresh = velmor::host::hive::SnapshotRegistry();

  // A missing hive is the fresh registry.
  velmor::host::hive::RestoreRegistry(SampleRegistry());
  ASSERT_TRUE(velmor::host::hive::LoadRegistry(path, error)) << error;
  ExpectSameKey(fresh, velmor::host::hive::SnapshotRegistry(), "");

  velmor::host::hive::RestoreRegistry(SampleRegistry());
  StoredRegistry saved = velmor::host::hive::SnapshotRegistry();
  ASSERT_TRUE(velmor::host::hive::SaveRegistry(path, error)) << error;
  // The reset before loading means anything that matches afterwards can only have come from the
  // file.
  velmor::host::testing::ResetRegistry();
  ASSERT_TRUE(velmor::host::hive::LoadRegistry(path, error)) << error;
  ExpectSameKey(saved, velmor::host::hive::SnapshotRegistry(), "");
  // The platform registry is shared by every test in the process, so it is reset again before
  // leaving.
  velmor::host::testing::ResetRegistry();
}

// libhivex's Python binding, written by others, reads what we wrote.
TEST(HiveStore, OutsideReaderSeesOurKeysAndValues) {
  ScratchFolder folder;
  std::string path = folder / "registry.hiv";
  std::string error;
  ASSERT_TRUE(WriteHiveFile(path, SampleRegistry(), error)) << error;
  WriteBytes(folder / "dump.py",
             "import hivex, sys\n"
             "h = hivex.Hivex(sys.argv[1])\n"
             "def walk(node, path):\n"
             "    for v in h.node_values(node):\n"
             "        t, data = h.value_value(v)\n"
             "        text = h.value_string(v) if t in (1, 2) else ''\n"
             "        print('%s|%s|%d|%s|%s' % (path, h.value_key(v), t, data[:16].hex(), text))\n"
             "    for c in h.node_children(node):\n"
             "        print(path + '\\\\' + h.node_name(c))\n"
             "        walk(c, path + '\\\\' + h.node_name(c))\n"
             "walk(h.root(), '')\n");
  std::string command = std::string(VELMOR_PYTHON) + " " + (folder / "dump.py") + " " + path +
                        " > " + (folder / "dump.txt") + " 2>&1";
  // Both of the script's streams go into dump.txt, so a failing script shows why.
  ASSERT_EQ(0, std::system(command.c_str())) << ReadBytes(folder / "dump.txt");
  std::string dump = ReadBytes(folder / "dump.txt");
  // Lines that start with '|' match any path before them, and lines without a trailing newline
  // allow more text after them. In the private type line, 305419896 is 0x12345678 written in
  // decimal.
  const char* expected[] = {
      "\\HKEY_CLASSES_ROOT\\MixedCase.Name\n",
      "\\HKEY_CLASSES_ROOT\\MixedCase.Name\\\xc3\x89l\xc3\xa8ve\n",
      "\\HKEY_CLASSES_ROOT\\Level0\\Level1\\Level2\\Level3\n",
      "\\HKEY_CLASSES_ROOT\\MixedCase.Name||1|640065006600610075006c0074000000|default",
      "|Caf\xc3\xa9 \xe2\x82\xac|1|e9007400e9002000ac2078010000|\xc3\xa9t\xc3\xa9 \xe2\x82\xac\xc5\xb8",
      "|dword|4|78563412|\n",
      "|private type|305419896|010203|\n",
      "\\HKEY_CURRENT_USER\\Software|x|4|01000000|\n",
      "\\HKEY_LOCAL_MACHINE\n",
  };
  // Each expected line is searched for anywhere in the dump, so the order of keys and values is
  // not checked.
  for (const char* line : expected) EXPECT_NE(std::string::npos, dump.find(line)) << line << "\n" << dump;
}

// Files that are not our hives are refused with a message naming them, and left alone.
TEST(HiveStore, RefusesFilesThatAreNotOurHives) {
  ScratchFolder folder;
  std::string good = folder / "good.hiv";
  std::string error;
  ASSERT_TRUE(WriteHiveFile(good, SampleRegistry(), error)) << error;
  const std::string hive = ReadBytes(good);
  auto flipped = [&](const std::string& marker, size_t occurrence) {
    std::string bytes = hive;
    size_t at = std::string::npos;
    // With at starting at npos, at + 1 wraps to 0, so the first search starts at the beginning.
    // Occurrence 0 is the first match, 2 the third.
    for (size_t k = 0; k <= occurrence; ++k) at = bytes.find(marker, at + 1);
    // XOR with 0x20 switches an ASCII letter's case, so "regf" becomes "Regf". If the marker is
    // not found, the copy is returned unchanged.
    if (at != std::string::npos) bytes[at] ^= 0x20;
    return bytes;
  };
  StoredRegistry foreign;
  // This file is a well-formed hive, but its root holds SOFTWARE instead of the layout
  // SampleRegistry has. The last case below expects ReadHiveFile to refuse it all the same.
  foreign.subkeys = {Key(u"SOFTWARE")};
  ASSERT_TRUE(WriteHiveFile(folder / "foreign.hiv", foreign, error)) << error;

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"text", "Windows Registry Editor Version 5.00\n"},
      {"truncated in the header", hive.substr(0, 100)},
      {"truncated in the bins", hive.substr(0, hive.size() - 0x800)},
      {"signature flipped", flipped("regf", 0)},
      {"checksummed header byte flipped", [&] { std::string b = hive; b[0x28] ^= 1; return b; }()},
      {"bin signature flipped", flipped("hbin", 0)},
      {"root key record flipped", flipped("nk", 0)},
      {"child key record flipped", flipped("nk", 2)},
      {"value record flipped", flipped("vk", 1)},
      {"someone else's hive", ReadBytes(folder / "foreign.hiv")},
  };
  // Every case reuses bad.hiv. The error must contain that path, and the file's bytes must be the
  // same after the failed read, so reading never repairs, truncates or removes a file.
  for (const Case& c : cases) {
    std::string path = folder / "bad.hiv";
    WriteBytes(path, c.bytes);
    StoredRegistry read;
    EXPECT_FALSE(ReadHiveFile(path, read, error)) << c.name;
    EXPECT_NE(std::string::npos, error.find(path)) << c.name << ": " << error;
    EXPECT_EQ(c.bytes, ReadBytes(path)) << c.name;
  }
  StoredRegistry read;
  // A folder is refused. So is a missing file here, whereas LoadRegistry above treats a missing
  // hive as the fresh registry.
  EXPECT_FALSE(ReadHiveFile(folder.Path(), read, error));
  EXPECT_FALSE(ReadHiveFile(folder / "missing.hiv", read, error));
}

}  // namespace
