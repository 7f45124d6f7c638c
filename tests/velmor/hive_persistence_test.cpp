// The hive file: what is saved comes back byte for byte, an outside reader sees the same
// keys and values, and files that are not our hives are refused untouched.
#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_persistence.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/testing.h"
#include "platform/host/text/text_unicode.h"
#include "tests/support/command_runner.h"
#include "tests/support/files.h"
#include "tests/support/text.h"

namespace velmor::test {
namespace {

using velmor::host::hive::ReadHiveFile;
using velmor::host::hive::StoredRegistry;
using velmor::host::hive::WriteHiveFile;
using velmor::host::registry::StoredKey;
using velmor::host::registry::StoredValue;

const std::string kReaders = std::string(VELMOR_SOURCE_DIR) + "/tests/velmor/hive_readers.py";
const std::string kPerlDumper = std::string(VELMOR_SOURCE_DIR) + "/tests/velmor/hive_dump.pl";

StoredKey Key(std::u16string name, std::vector<StoredValue> values = {}, std::vector<StoredKey> subkeys = {}) {
  StoredKey key;
  key.name = std::move(name);
  key.values = std::move(values);
  key.subkeys = std::move(subkeys);
  return key;
}

std::u16string Numbered(const std::u16string& prefix, size_t n, int digits) {
  std::u16string name = prefix;
  std::string number = std::to_string(n);
  name.append(digits > static_cast<int>(number.size()) ? digits - number.size() : 0, u'0');
  return name + std::u16string(number.begin(), number.end());
}

// A key `levels` deep below `root`, one level a key.
StoredKey Chain(const std::u16string& root, size_t levels) {
  StoredKey top = Key(root);
  StoredKey* at = &top;
  for (size_t level = 1; level <= levels; ++level) {
    at->subkeys.push_back(Key(Numbered(u"L", level, 3)));
    at = &at->subkeys.back();
  }
  return top;
}

// The names and data that matter: every kind of value, ASCII, Latin-1 and CJK names, names
// that sort one way as they are and another upper-cased, string data of odd length, values
// on either side of the size where data goes into segments, keys as deep as Windows allows,
// and, for outside readers, 20,000 subkeys under one key (past what one index leaf holds).
// reglookup walks no deeper than 512 levels below a hive's root, and our hives put the stored
// roots one level down: its keys stop one level short of the deepest.
StoredRegistry SampleRegistry(bool forOutsideReaders = false) {
  const bool wide = forOutsideReaders;
  const size_t deepest = velmor::host::registry::kMaxKeyDepth - (forOutsideReaders ? 1 : 0);
  std::vector<BYTE> big(40000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
  StoredRegistry top;
  top.subkeys = {
      Key(u"HKEY_CLASSES_ROOT", {},
          {Chain(u"Deep", deepest - 1),
           Key(u"MixedCase.Name",
               {{u"", REG_SZ, Utf16LeBytes(std::u16string(u"default", 8))},
                {u"Caf\u00e9 \u20ac", REG_SZ, Utf16LeBytes(std::u16string(u"\u00e9t\u00e9 \u20ac\u0178", 7))},
                {u"\u65e5\u672c\u8a9e", REG_SZ, Utf16LeBytes(std::u16string(u"\u6587\u5b57", 3))},
                {u"no terminator", REG_SZ, Utf16LeBytes(u"abc")},
                {u"odd length", REG_SZ, {'a', 0, 'b'}},
                {u"empty", REG_SZ, {}},
                {u"inner nul", REG_SZ, Utf16LeBytes(std::u16string(u"a\0b\0", 4))},
                {u"expand", REG_EXPAND_SZ, Utf16LeBytes(std::u16string(u"%PATH%", 7))},
                {u"multi", REG_MULTI_SZ, Utf16LeBytes(std::u16string(u"one\0two\0\0", 9))},
                {u"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
                {u"short dword", REG_DWORD, {1, 2}},
                {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
                {u"binary", REG_BINARY, {0x00, 0xFF, 0x10}},
                {u"five bytes", REG_BINARY, {1, 2, 3, 4, 5}},
                {u"empty binary", REG_BINARY, {}},
                {u"none", REG_NONE, {9}},
                {u"private type", 0x12345678, {1, 2, 3}},
                {u"one segment", REG_BINARY, std::vector<BYTE>(big.begin(), big.begin() + 16344)},
                {u"two segments", REG_BINARY, std::vector<BYTE>(big.begin(), big.begin() + 16345)},
                {u"big", REG_BINARY, big}},
               {Key(u"Empty"), Key(u"\u00c9l\u00e8ve"), Key(u"\u00e9cole"), Key(u"\u4e2d\u6587"), Key(u"_under"),
                Key(u"b"), Key(u"Z"), Key(u"[bracket"), Key(u"\u0101macron")})}),
      Key(u"HKEY_CURRENT_USER", {}, {Key(u"Software", {{u"x", REG_DWORD, {1, 0, 0, 0}}})}),
      Key(u"HKEY_LOCAL_MACHINE"),
  };
  top.subkeys[1].subkeys[0].lastWriteTime = 132000000000000000ull;
  if (wide) {
    StoredKey many = Key(u"Many");
    for (size_t i = 0; i < 20000; ++i) many.subkeys.push_back(Key(Numbered(u"Key", 19999 - i, 5)));
    top.subkeys[1].subkeys.push_back(std::move(many));
  }
  return top;
}

// The tree as a hive lists it: subkeys in the order of their index, by upper-cased name.
StoredKey Sorted(StoredKey top) {
  velmor::host::hive::SortSubkeysAsIndexed(top);
  return top;
}

// The keys and values below the top, one line each, as tests/velmor/hive_readers.py prints
// them: names as UTF-16LE hex, paths joined by backslashes, data as hex, depth first.
std::string Listing(const StoredKey& top) {
  std::string out;
  std::vector<std::pair<const StoredKey*, std::string>> pending;
  for (size_t i = top.subkeys.size(); i-- > 0;) pending.push_back({&top.subkeys[i], HexName(top.subkeys[i].name)});
  while (!pending.empty()) {
    auto [key, path] = pending.back();
    pending.pop_back();
    out += "K\t" + path + "\n";
    for (const StoredValue& value : key->values)
      out += "V\t" + path + "\t" + HexName(value.name) + "\t" + std::to_string(value.type) + "\t" +
             Hex(value.data.data(), value.data.size()) + "\n";
    for (size_t i = key->subkeys.size(); i-- > 0;)
      pending.push_back({&key->subkeys[i], path + "\\" + HexName(key->subkeys[i].name)});
  }
  return out;
}

// What libhivex, Parse::Win32Registry and reglookup read from a hive (they must agree).
std::string OutsideListing(const ScratchFolder& folder, const std::string& hive) {
  std::string command = std::string(VELMOR_PYTHON) + " " + kReaders + " " + hive + " " + kPerlDumper + " > " +
                        (folder / "listing.txt") + " 2> " + (folder / "readers.txt");
  EXPECT_EQ(0, std::system(command.c_str())) << ReadBytes(folder / "readers.txt");
  return ReadBytes(folder / "listing.txt");
}

// Listings compared line by line: a difference shows where it is, not twenty thousand lines.
void ExpectSameListing(const std::string& expected, const std::string& actual) {
  size_t e = 0, a = 0;
  for (size_t line = 1; e < expected.size() || a < actual.size(); ++line) {
    size_t eEnd = expected.find('\n', e), aEnd = actual.find('\n', a);
    std::string_view eLine = std::string_view(expected).substr(e, eEnd == std::string::npos ? eEnd : eEnd - e);
    std::string_view aLine = std::string_view(actual).substr(a, aEnd == std::string::npos ? aEnd : aEnd - a);
    if (eLine != aLine || (eEnd == std::string::npos) != (aEnd == std::string::npos)) {
      ADD_FAILURE() << "line " << line << ":\nexpected " << eLine.substr(0, 400) << "\nactual   " << aLine.substr(0, 400);
      return;
    }
    e = eEnd == std::string::npos ? expected.size() : eEnd + 1;
    a = aEnd == std::string::npos ? actual.size() : aEnd + 1;
  }
}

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
  std::string path = folder / "nested/folders/registry.hiv";
  std::string error;
  StoredRegistry written = SampleRegistry();
  ASSERT_TRUE(WriteHiveFile(path, written, error)) << error;
  StoredRegistry read;
  ASSERT_TRUE(ReadHiveFile(path, read, error)) << error;
  ExpectSameListing(Listing(Sorted(written)), Listing(read));
  // A key keeps the time it carries; one without gets the time of the save.
  EXPECT_EQ(132000000000000000ull, read.subkeys[1].subkeys[0].lastWriteTime);
  EXPECT_GT(read.subkeys[0].lastWriteTime, 132000000000000000ull);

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
  velmor::host::test_hooks::ResetRegistry();
  StoredRegistry fresh = velmor::host::hive::SnapshotRegistry();

  // A missing hive is the fresh registry.
  velmor::host::hive::RestoreRegistry(SampleRegistry());
  ASSERT_TRUE(velmor::host::hive::LoadRegistry(path, error)) << error;
  ExpectSameKey(fresh, velmor::host::hive::SnapshotRegistry(), "");

  velmor::host::hive::RestoreRegistry(SampleRegistry());
  StoredRegistry saved = velmor::host::hive::SnapshotRegistry();
  ASSERT_TRUE(velmor::host::hive::SaveRegistry(path, error)) << error;
  velmor::host::test_hooks::ResetRegistry();
  ASSERT_TRUE(velmor::host::hive::LoadRegistry(path, error)) << error;
  ExpectSameKey(saved, velmor::host::hive::SnapshotRegistry(), "");
  velmor::host::test_hooks::ResetRegistry();
}

// Readers written by others see in our hives exactly the keys, names, types and bytes we
// wrote, with subkeys in the order Windows sorts them.
TEST(HiveStore, OutsideReadersSeeWhatWasWritten) {
  ScratchFolder folder;
  std::string path = folder / "registry.hiv";
  std::string error;
  const StoredRegistry written = SampleRegistry(true);
  ASSERT_TRUE(WriteHiveFile(path, written, error)) << error;
  ExpectSameListing(Listing(Sorted(written)), OutsideListing(folder, path));
  // The keys under one parent take room in proportion to their number.
  EXPECT_LT(std::filesystem::file_size(path), 4u << 20);
}

// Hives that libhivex's hivexregedit writes are read as it reads them.
TEST(HiveStore, HivesWrittenByHivexAreReadAsHivexReadsThem) {
  ScratchFolder folder;
  std::string path = folder / "merged.hiv";
  std::string error;
  ASSERT_TRUE(WriteHiveFile(path, StoredRegistry{}, error)) << error;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += (i ? "," : "") + std::string(i % 2 ? "a5" : "3c");
  std::string text =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\HKEY_CURRENT_USER]\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\HKEY_CURRENT_USER\\Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac]\n"
      "@=dword:00000005\n"
      "\"na\xc3\xafve\"=\"text\"\n"
      "\"odd\"=hex(1):41,00,42\n"
      "\"empty\"=\"\"\n"
      "\"big\"=hex:" +
      big + "\n\n";
  for (int i = 0; i < 600; ++i)
    text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\HKEY_CURRENT_USER\\Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\\" +
            std::to_string(i * 7919 % 1000) + "]\n\"v\"=dword:0000000" + std::to_string(i % 10) + "\n\n";
  WriteBytes(folder / "merge.reg", text);
  std::string command = "hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SOFTWARE' " + path + " " +
                        (folder / "merge.reg") + " 2> " + (folder / "merge.txt");
  ASSERT_EQ(0, std::system(command.c_str())) << ReadBytes(folder / "merge.txt");

  StoredRegistry read;
  ASSERT_TRUE(ReadHiveFile(path, read, error)) << error;
  ExpectSameListing(OutsideListing(folder, path), Listing(read));
}

// A small hive whose records tests damage one at a time, found by their names.
class Specimen {
 public:
  Specimen() {
    StoredRegistry top;
    top.subkeys = {Key(u"HKEY_CURRENT_USER", {},
                       {Key(u"Outer", {}, {Key(u"Middle", {}, {Key(u"Inner")})}),
                        Key(u"Valued", {{u"v1", REG_DWORD, {1, 0, 0, 0}}, {u"Large", REG_BINARY, std::vector<BYTE>(40000, 3)}}),
                        Key(u"Named")})};
    std::vector<unsigned char> image;
    std::string error;
    EXPECT_TRUE(velmor::host::hive::WriteHive(top, 1, 600, image, error)) << error;
    bytes.assign(image.begin(), image.end());
  }
  // The offset (from the first bin) of the key or value record whose name is `name`.
  uint32_t Record(const std::string& name, size_t nameAt) const {
    size_t at = bytes.find(name);
    EXPECT_NE(std::string::npos, at) << name;
    return static_cast<uint32_t>(at - nameAt - 0x1000);
  }
  uint32_t KeyAt(const std::string& name) const { return Record(name, 0x50); }
  uint32_t ValueAt(const std::string& name) const { return Record(name, 0x18); }
  uint32_t Get(uint32_t cell, size_t field) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[0x1000 + cell + field + i]);
    return v;
  }
  Specimen& Put(uint32_t cell, size_t field, uint32_t value, int width = 4) {
    for (int i = 0; i < width; ++i) bytes[0x1000 + cell + field + i] = static_cast<char>(value >> (8 * i));
    return *this;
  }
  std::string bytes;
};

// Files that are not our hives, or are damaged, are refused with a message naming them and
// what is wrong, and left alone.
TEST(HiveStore, RefusesFilesThatAreNotOurHives) {
  ScratchFolder folder;
  std::string good = folder / "good.hiv";
  std::string error;
  ASSERT_TRUE(WriteHiveFile(good, SampleRegistry(), error)) << error;
  const std::string hive = ReadBytes(good);
  auto flipped = [&](const std::string& marker, size_t occurrence) {
    std::string bytes = hive;
    size_t at = std::string::npos;
    for (size_t k = 0; k <= occurrence; ++k) at = bytes.find(marker, at + 1);
    if (at != std::string::npos) bytes[at] ^= 0x20;
    return bytes;
  };
  StoredRegistry foreign;
  foreign.subkeys = {Key(u"SOFTWARE")};
  ASSERT_TRUE(WriteHiveFile(folder / "foreign.hiv", foreign, error)) << error;

  // Keys deeper than Windows allows, written by a writer that was not told the limit.
  StoredRegistry deep;
  deep.subkeys = {Chain(u"HKEY_CURRENT_USER", velmor::host::registry::kMaxKeyDepth + 1)};
  std::vector<unsigned char> deepImage;
  ASSERT_TRUE(velmor::host::hive::WriteHive(deep, 1, 1000, deepImage, error)) << error;

  const Specimen s;
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"empty file", "", "shorter than"},
      {"text", "Windows Registry Editor Version 5.00\n", "shorter than"},
      {"truncated in the header", hive.substr(0, 100), "shorter than"},
      {"truncated in the bins", hive.substr(0, hive.size() - 0x800), "truncated"},
      {"signature flipped", flipped("regf", 0), "signature"},
      {"checksummed header byte flipped", [&] { std::string b = hive; b[0x28] ^= 1; return b; }(), "checksum"},
      {"bin signature flipped", flipped("hbin", 0), "bin at 0x0"},
      {"root key record flipped", flipped("nk", 0), "key (nk) at 0x"},
      {"child key record flipped", flipped("nk", 2), "key (nk) at 0x"},
      {"value record flipped", flipped("vk", 1), "value (vk) at 0x"},
      {"someone else's hive", ReadBytes(folder / "foreign.hiv"), "unknown root key 'SOFTWARE'"},
      {"keys too deep", std::string(deepImage.begin(), deepImage.end()), "nested deeper than 513"},
      {"a key with an empty name", Specimen(s).Put(s.KeyAt("Named"), 0x4C, 0, 2).bytes, "empty name"},
      {"a subkey that is its own ancestor",
       Specimen(s).Put(s.Get(s.KeyAt("Middle"), 0x20), 8, s.KeyAt("Outer")).bytes, "reached twice"},
      {"more subkeys counted than listed", Specimen(s).Put(s.KeyAt("Middle"), 0x18, 2).bytes, "subkey index at 0x"},
      {"more values counted than listed", Specimen(s).Put(s.KeyAt("Valued"), 0x28, 100000).bytes, "value list at 0x"},
      {"a value list out of the file", Specimen(s).Put(s.KeyAt("Valued"), 0x2C, 0x7FFFFFF0).bytes, "out of bounds"},
      {"big data missing a segment",
       Specimen(s).Put(s.Get(s.ValueAt("Large"), 0x0C), 0x06, 2, 2).bytes, "segments hold less"},
      {"inline data longer than its field", Specimen(s).Put(s.ValueAt("v1"), 0x08, 0x80000008).bytes, "inline data"},
  };
  for (const Case& c : cases) {
    std::string path = folder / "bad.hiv";
    WriteBytes(path, c.bytes);
    StoredRegistry read;
    EXPECT_FALSE(ReadHiveFile(path, read, error)) << c.name;
    EXPECT_NE(std::string::npos, error.find(path)) << c.name << ": " << error;
    EXPECT_NE(std::string::npos, error.find(c.says)) << c.name << ": " << error;
    EXPECT_EQ(c.bytes, ReadBytes(path)) << c.name;
  }
  // The specimen itself is read.
  WriteBytes(folder / "specimen.hiv", s.bytes);
  StoredRegistry read;
  EXPECT_TRUE(ReadHiveFile(folder / "specimen.hiv", read, error)) << error;
  EXPECT_FALSE(ReadHiveFile(folder.Path(), read, error));
  EXPECT_FALSE(ReadHiveFile(folder / "missing.hiv", read, error));

  // What the hive could not give back is not written: keys too deep, an empty key name.
  EXPECT_FALSE(WriteHiveFile(folder / "deep.hiv", deep, error));
  EXPECT_NE(std::string::npos, error.find("nested deeper")) << error;
  StoredRegistry unnamed;
  unnamed.subkeys = {Key(u"HKEY_CURRENT_USER", {}, {Key(u"")})};
  EXPECT_FALSE(WriteHiveFile(folder / "unnamed.hiv", unnamed, error));
  EXPECT_NE(std::string::npos, error.find("empty name")) << error;
  EXPECT_FALSE(std::filesystem::exists(folder / "deep.hiv"));
}

// A save replaces the file a hive path leads to and keeps its mode and owner; the lock is
// taken on the hive itself, so nothing is added beside it, and it stays held across a save
// that replaces the file; a writer that gets the lock clears what killed writers left.
TEST(HiveStore, SavingKeepsTheHiveFileItsLinksAndItsPermissions) {
  namespace fs = std::filesystem;
  ScratchFolder folder;
  std::string error;
  fs::create_directories(folder / "real");
  const std::string target = folder / "real/registry.hiv";
  const std::string link = folder / "registry.hiv";
  ASSERT_TRUE(WriteHiveFile(target, StoredRegistry{}, error)) << error;
  ASSERT_EQ(0, chmod(target.c_str(), 0600));
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, chown(target.c_str(), 4321, 4321));
  }
  fs::create_symlink("real/registry.hiv", link);

  ASSERT_TRUE(WriteHiveFile(link, SampleRegistry(), error)) << error;
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  if (root) {
    EXPECT_EQ(4321u, st.st_uid);
  }
  StoredRegistry read;
  ASSERT_TRUE(ReadHiveFile(target, read, error)) << error;
  EXPECT_EQ(3u, read.subkeys.size());

  // A link that leads nowhere yet gets its file.
  fs::create_symlink("real/new.hiv", folder / "new.hiv");
  ASSERT_TRUE(WriteHiveFile(folder / "new.hiv", StoredRegistry{}, error)) << error;
  EXPECT_TRUE(fs::is_symlink(folder / "new.hiv"));
  EXPECT_TRUE(fs::is_regular_file(folder / "real/new.hiv"));

  // A writer holding the lock removes killed writers' files (new hives, new logs) and adds none
  // of its own.
  WriteBytes(folder / "real/.registry.hiv.k1ll3d", "partial");
  WriteBytes(folder / "real/.registry.hiv.LOG1.k1ll3d", "a log half written");
  WriteBytes(folder / "real/.registry.hiv.keep", "not ours");
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder / "real")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string othersLock = "flock -n " + ShellQuote(target) + " true";
  {
    velmor::host::hive::HiveLock lock;
    ASSERT_TRUE(lock.Acquire(link, true, error)) << error;
    EXPECT_EQ((std::vector<std::string>{".registry.hiv.keep", "new.hiv", "registry.hiv"}), listing());
    EXPECT_NE(0, std::system(othersLock.c_str()));
    // A save that puts a new file in the hive's place keeps it locked.
    ASSERT_TRUE(WriteHiveFile(link, StoredRegistry{}, error)) << error;
    EXPECT_NE(0, std::system(othersLock.c_str()));
  }
  EXPECT_EQ(0, std::system(othersLock.c_str()));
}

// A command that waits for another's lock says so once, naming the hive.
TEST(HiveStore, WaitingForTheLockIsAnnouncedOnce) {
  ScratchFolder folder;
  std::string error;
  const std::string hive = folder / "registry.hiv";
  // A reader refuses a hive that does not exist, so there is one to wait for.
  ASSERT_TRUE(velmor::host::hive::SaveRegistry(hive, error)) << error;
  velmor::host::hive::HiveLock held;
  ASSERT_TRUE(held.Acquire(hive, true, error)) << error;
  const std::string line = "XDG_DATA_HOME=" + folder.Path() + " " + std::string(VELMOR_COMMAND) +
                           " reg export --registry " + hive + " > " + (folder / "out.txt") + " 2> " +
                           (folder / "err.txt");
  int status = -1;
  std::thread waiter([&] { status = std::system(line.c_str()); });
  // The command says it waits after about a second; then it is let go.
  for (int tenths = 0; tenths < 300 && ReadBytes(folder / "err.txt").find("waiting") == std::string::npos; ++tenths)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  held.Release();
  waiter.join();
  EXPECT_EQ(0, status);
  const std::string err = ReadBytes(folder / "err.txt");
  EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
  EXPECT_NE(std::string::npos, err.find("waiting for " + hive)) << err;
}

// A key keeps its last-write time through load and save unless it changed.
TEST(HiveStore, OnlyChangedKeysGetANewLastWriteTime) {
  ScratchFolder folder;
  const std::string path = folder / "registry.hiv";
  std::string error;
  constexpr uint64_t kThen = 125000000000000000ull;  // in 1997
  StoredRegistry stored;
  stored.subkeys = {Key(u"HKEY_CURRENT_USER", {}, {Key(u"Same", {{u"v", REG_DWORD, {1, 0, 0, 0}}}), Key(u"Changed")})};
  stored.subkeys[0].lastWriteTime = kThen;
  for (StoredKey& key : stored.subkeys[0].subkeys) key.lastWriteTime = kThen;
  ASSERT_TRUE(WriteHiveFile(path, stored, error)) << error;

  ASSERT_TRUE(velmor::host::hive::LoadRegistry(path, error)) << error;
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Changed", 0, KEY_SET_VALUE, &key));
  const BYTE one[4] = {1, 0, 0, 0};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "new", 0, REG_DWORD, one, sizeof one));
  RegCloseKey(key);
  ASSERT_TRUE(velmor::host::hive::SaveRegistry(path, error)) << error;
  velmor::host::test_hooks::ResetRegistry();

  StoredRegistry read;
  ASSERT_TRUE(ReadHiveFile(path, read, error)) << error;
  const StoredKey* user = nullptr;
  for (const StoredKey& root : read.subkeys)
    if (root.name == u"HKEY_CURRENT_USER") user = &root;
  ASSERT_TRUE(user && user->subkeys.size() == 2);
  EXPECT_GT(user->subkeys[0].lastWriteTime, kThen);  // "Changed"
  EXPECT_EQ(kThen, user->subkeys[1].lastWriteTime);  // "Same"
  EXPECT_EQ(kThen, user->lastWriteTime);
}

// A tree the hive cannot hold is refused with the path of the key at fault, named once.
TEST(HiveStore, RefusalNamesTheKeyAtFaultOnce) {
  StoredRegistry top;
  top.subkeys = {Key(u"HKEY_CURRENT_USER", {}, {Key(u"Outer", {}, {Key(u"Twin"), Key(u"TWIN")})})};
  std::vector<unsigned char> image;
  std::string error;
  EXPECT_FALSE(velmor::host::hive::WriteHive(top, 1, 600, image, error));
  EXPECT_EQ(0u, error.rfind("cannot store key 'HKEY_CURRENT_USER\\Outer': ", 0)) << error;
}

}  // namespace
}  // namespace velmor::test
