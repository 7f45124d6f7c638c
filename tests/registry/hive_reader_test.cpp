// Damaged hives are refused with the structure that is wrong and the offset it sits at (a
// cell offset for cells and bins, a file offset for the base block), read by the same rules
// on every host: a count that asks for more than its cell holds is refused, never followed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_layout.h"

namespace {

namespace hive = velmor::host::hive;
namespace layout = velmor::host::hive::layout;
using velmor::host::registry::StoredKey;
using velmor::host::registry::StoredValue;

// Formats a value as the refusal messages print offsets and sizes: uppercase hex after "0x", so
// 4096 gives "0x1000". Sixteen chars hold "0x", eight digits and the terminator.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// Writes a small hive and reads it back. ROOT holds "Key", which has a 4-byte DWORD, a 40000-byte
// binary value that the cases below find through a big data (db) cell, and subkeys A and B. The
// read fills `cells` with the cell offset of each node and value, so the cases can aim at them.
struct Sample {
  Sample() {
    StoredKey top;
    top.name = u"ROOT";
    StoredKey key;
    key.name = u"Key";
    key.values.push_back({u"Small", REG_DWORD, {1, 2, 3, 4}});
    key.values.push_back({u"Large", REG_BINARY, std::vector<BYTE>(40000, 7)});
    key.subkeys.resize(2);
    key.subkeys[0].name = u"A";
    key.subkeys[1].name = u"B";
    top.subkeys.push_back(std::move(key));
    std::string error;
    EXPECT_TRUE(hive::WriteHive(top, 1, 512, bytes, error)) << error;
    StoredKey read;
    EXPECT_TRUE(hive::ReadHive(bytes.data(), bytes.size(), 512, read, cells, error)) << error;
  }
  // Cell offsets count from the first bin, which starts at file offset 0x1000, right after the 4
  // KiB base block. So `field` is a byte offset inside the cell at `cell`.
  uint32_t Get(uint32_t cell, size_t field) const { return layout::Get32(&bytes[0x1000 + cell + field]); }
  void Put(uint32_t cell, size_t field, uint32_t value) { layout::Put32(&bytes[0x1000 + cell + field], value); }
  void Put16(uint32_t cell, size_t field, uint16_t value) { layout::Put16(&bytes[0x1000 + cell + field], value); }

  // The hive as written. Cases copy the sample and damage `bytes`; `cells` still holds the offsets
  // of the undamaged read.
  std::vector<unsigned char> bytes;
  hive::KeyCells cells;
};

// Each case damages its own copy. ReadHive and CheckHive must then both refuse it, and each must
// give exactly the message in `says`.
TEST(HiveReader, RefusalsNameTheStructureAndItsOffset) {
  const Sample sample;
  const uint32_t key = sample.cells.subkeys.at(0).nk;
  const uint32_t small = sample.cells.subkeys.at(0).values.at(0);
  const uint32_t large = sample.cells.subkeys.at(0).values.at(1);
  // The value list, subkey index and db offsets are read from the intact node fields, so the
  // messages the cases expect name the cells being damaged.
  const uint32_t valueList = sample.Get(key, layout::kNkValueList);
  const uint32_t index = sample.Get(key, layout::kNkSubkeyList);
  const uint32_t db = sample.Get(large, layout::kVkData);
  struct Case {
    const char* name;
    std::function<void(Sample&)> damage;
    std::string says;
  } cases[] = {
      {"a file shorter than a base block", [](Sample& s) { s.bytes.resize(100); },
       "base block at 0x0: the file is shorter than a hive's base block (4 KiB)"},
      {"a changed base block", [](Sample& s) { s.bytes[0x30] ^= 1; }, "base block at 0x0: checksum does not match"},
      {"bins cut off",
       [](Sample& s) { s.bytes.resize(s.bytes.size() - 0x1000); },
       "base block at 0x0: bins size " + Hex(static_cast<uint32_t>(sample.bytes.size() - 0x1000)) +
           " runs past the end of the file (truncated)"},
      {"a bin without its signature", [](Sample& s) { s.bytes[0x1000] = 'X'; }, "bin at 0x0: no signature (hbin)"},
      {"a key node without its signature", [&](Sample& s) { s.Put16(key, 4, 0x4B4E); },
       "key (nk) at " + Hex(key) + ": no signature"},
      {"a value name longer than its cell", [&](Sample& s) { s.Put16(small, layout::kVkNameLength, 0x4000); },
       "value (vk) at " + Hex(small) + ": name runs past its cell"},
      // 4 bytes an entry: a count whose size wraps a 32-bit size_t must still be too large.
      {"a value count past 2^30", [&](Sample& s) { s.Put(key, layout::kNkValueCount, 0x40000001); },
       "value list at " + Hex(valueList) + ": cell too small"},
      {"a value list pointing outside the bins", [&](Sample& s) { s.Put(valueList, 4, 0x7FFFFFF0); },
       "value (vk) at 0x7FFFFFF0: offset out of bounds"},
      {"one subkey more than listed", [&](Sample& s) { s.Put(key, layout::kNkSubkeyCount, 3); },
       "subkey index at " + Hex(index) + ": 2 entries for the key's 3 subkeys"},
      {"big data one segment short", [&](Sample& s) { s.Put16(db, layout::kDbCount, 2); },
       "big data (db) at " + Hex(db) + ": segments hold less than the value's 40000 bytes"},
      {"a key reached twice", [&](Sample& s) { s.Put(index, layout::kIndexEntries + 8, sample.cells.subkeys[0].subkeys[0].nk); },
       "key (nk) at " + Hex(sample.cells.subkeys[0].subkeys[0].nk) + ": reached twice"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so damage from one case never carries into the next.
    Sample damaged = sample;
    c.damage(damaged);
    std::string error;
    StoredKey read;
    EXPECT_FALSE(hive::ReadHive(damaged.bytes.data(), damaged.bytes.size(), 512, read, error)) << c.name;
    EXPECT_EQ(c.says, error) << c.name;
    uint32_t root = 0;
    EXPECT_FALSE(hive::CheckHive(damaged.bytes.data(), damaged.bytes.size(), 512, root, error)) << c.name;
    EXPECT_EQ(c.says, error) << c.name;
  }
}

// Cells as a bin's walk finds them: each starting where the one before ends.
std::vector<uint32_t> CellsOfFirstBin(const Sample& sample) {
  // Walks the first bin from the end of its header up to the bin size stored in that header. Each
  // cell starts with a signed 32-bit size; the walk drops the sign so that it can step over cells
  // whichever sign they carry.
  std::vector<uint32_t> cells;
  const uint32_t binBytes = sample.Get(0, layout::kBinSize);
  for (uint32_t at = layout::kBinHeaderBytes; at < binBytes;) {
    cells.push_back(at);
    const int32_t size = static_cast<int32_t>(sample.Get(at, 0));
    at += static_cast<uint32_t>(size < 0 ? -size : size);
  }
  return cells;
}

// Whether libhivex reads the hive whole (tests/registry/hive_listing.py walks it).
bool HivexReads(const std::vector<unsigned char>& bytes) {
  // mkstemp replaces the XXXXXX in the template to make a unique file. A failed or short write
  // counts as not read, and the file is unlinked once it has been written.
  char path[] = "/tmp/velmor-hive-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  // The script's output is thrown away; only a zero exit status counts as libhivex reading the
  // hive.
  const std::string command = std::string(VELMOR_PYTHON) + " " VELMOR_SOURCE_DIR "/tests/registry/hive_listing.py " +
                              path + " > /dev/null 2>&1";
  const bool read = written && std::system(command.c_str()) == 0;
  unlink(path);
  return read;
}

// Damage a strict reader (libhivex) refuses but that keeps nothing from being read: refused
// by default, read with the damage named when the caller asks to read on.
TEST(HiveReader, DamageAStrictReaderRefusesIsNamedOrRefused) {
  const Sample sample;
  StoredKey intact;
  std::string error;
  // The undamaged read gives the value and subkey counts that every read of a damaged copy must
  // match.
  ASSERT_TRUE(hive::ReadHive(sample.bytes.data(), sample.bytes.size(), 512, intact, error)) << error;
  const uint32_t key = sample.cells.subkeys.at(0).nk;
  const uint32_t child = sample.cells.subkeys.at(0).subkeys.at(0).nk;
  const std::vector<uint32_t> walk = CellsOfFirstBin(sample);
  ASSERT_GE(walk.size(), 3u);
  // The first two cells the walk finds. The "no multiple of 4" case takes 2 from the first cell's
  // raw size. If that size is stored as -0x20 (0xFFFFFFE0), it becomes 0xFFFFFFDE, and the message
  // gives 2u - 0xFFFFFFE0, which wraps to 0x22.
  const uint32_t first = walk[0], second = walk[1];
  struct Case {
    const char* name;
    std::function<void(Sample&)> damage;
    std::string says;
    bool hivexRefuses;
  } cases[] = {
      {"a bin whose offset field is wrong", [](Sample& s) { s.Put(0, layout::kBinOffset, 0x1000); },
       "bin at 0x0: its offset field says 0x1000", true},
      {"a key whose parent field names another key", [&](Sample& s) { s.Put(child, layout::kNkParent, key + 8); },
       "key (nk) at " + Hex(child) + ": its parent field says " + Hex(key + 8) + ", but the key listing it is at " +
           Hex(key),
       false},
      // The first cell made to span the second, which is still in use.
      {"a cell that starts inside another",
       [&](Sample& s) {
         // Both sizes are added with their signs kept, so the first cell keeps the sign it had
         // while its size now covers the second cell as well.
         const int32_t both = static_cast<int32_t>(s.Get(first, 0)) + static_cast<int32_t>(s.Get(second, 0));
         s.Put(first, 0, static_cast<uint32_t>(both));
       },
       "at " + Hex(second) + ": starts inside another cell", true},
      // The walk cannot go on past it; the cell itself is still read.
      {"a cell size that is no multiple of 4", [&](Sample& s) { s.Put(first, 0, s.Get(first, 0) - 2); },
       "cell at " + Hex(first) + ": size " + Hex(2u - sample.Get(first, 0)) + " is not a cell's size", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample damaged = sample;
    c.damage(damaged);
    StoredKey read;
    uint32_t root = 0;
    // With no defect argument the read refuses. Only part of the message is checked, with find,
    // because the error may say more than `says`.
    EXPECT_FALSE(hive::ReadHive(damaged.bytes.data(), damaged.bytes.size(), 512, read, error));
    EXPECT_NE(std::string::npos, error.find(c.says)) << error;
    EXPECT_FALSE(hive::CheckHive(damaged.bytes.data(), damaged.bytes.size(), 512, root, error));
    std::string defect;
    // Passing `defect` asks the reader to read on. The read must succeed and report the damage in
    // `defect` instead of `error`, and the Key's values and subkeys must all still be there.
    ASSERT_TRUE(hive::ReadHive(damaged.bytes.data(), damaged.bytes.size(), 512, read, error, &defect)) << error;
    EXPECT_NE(std::string::npos, defect.find(c.says)) << defect;
    EXPECT_EQ(intact.subkeys.at(0).values.size(), read.subkeys.at(0).values.size());
    EXPECT_EQ(intact.subkeys.at(0).subkeys.size(), read.subkeys.at(0).subkeys.size());
    ASSERT_TRUE(hive::CheckHive(damaged.bytes.data(), damaged.bytes.size(), 512, root, error, &defect)) << error;
    EXPECT_NE(std::string::npos, defect.find(c.says)) << defect;
    // Only cases that libhivex is shown to refuse are checked against it; the parent-field case is
    // not one of them.
    if (c.hivexRefuses) {
      EXPECT_FALSE(HivexReads(damaged.bytes));
    }
  }
  // "stale" is set first so that the check shows an intact read clears `defect`, not just that it
  // leaves it alone.
  std::string defect = "stale";
  StoredKey read;
  ASSERT_TRUE(hive::ReadHive(sample.bytes.data(), sample.bytes.size(), 512, read, error, &defect));
  EXPECT_EQ("", defect);
  // The intact hive must be read by libhivex, so a refusal of a damaged copy comes from the
  // damage.
  EXPECT_TRUE(HivexReads(sample.bytes));
}

}  // namespace
