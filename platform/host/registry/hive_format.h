// The Windows registry hive format (REGF) in memory: a writer that lays a whole tree out in
// one pass and a reader that walks a hive's cells once. Neither touches files; hive_persistence
// does that. Host-internal.
//
// A hive is a 4 KiB base block followed by bins ("hbin", multiples of 4 KiB) of cells. A
// cell starts with its size as a signed 32-bit number (negative while in use) and is
// addressed by its offset from the first bin. Keys are "nk" cells, values "vk" cells, the
// subkeys of a key are listed in index cells ("lh"/"lf"/"li" leaves, an "ri" root over
// leaves), sorted by upper-cased name; "sk" cells hold security descriptors; values over
// 16344 bytes are split into segments listed by a "db" cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/registry/registry_snapshot.h"

namespace velmor::host::hive {

using registry::StoredKey;
using registry::StoredValue;

// A tree as the writer walks it: opaque keys handed out by the view, so that a tree held
// in another form (the live registry) is written without first being copied.
class HiveTree {
 public:
  using Node = const void*;
  struct ValueView {
    std::u16string_view name;
    DWORD type;
    const BYTE* data;
    size_t size;
  };
  virtual Node Top() const = 0;
  virtual std::u16string_view Name(Node key) const = 0;
  virtual uint64_t LastWriteTime(Node key) const = 0;
  virtual size_t ValueCount(Node key) const = 0;
  virtual ValueView ValueAt(Node key, size_t index) const = 0;
  virtual size_t SubkeyCount(Node key) const = 0;
  virtual Node SubkeyAt(Node key, size_t index) const = 0;
  // After the walk: whether every key shown was whole. A view that reads its keys from
  // elsewhere as they are reached (a hive image) says here what it could not read, so that
  // a half-read key is never written as if it were whole.
  [[nodiscard]] virtual bool Complete(std::string& error) const {
    (void)error;
    return true;
  }

 protected:
  ~HiveTree() = default;
};

// Lays `top` out as a hive: `top` is the hive's root key (named "ROOT" when its name is
// empty) and its subkeys are stored below it. Keys keep the last-write time they carry; a
// key carrying none gets `now`. Keys deeper than `maxDepth` levels below the root, an empty
// or repeated (ignoring case) key name, and names or data too long for the format are
// refused: false with `error` saying which key and why.
[[nodiscard]] bool WriteHive(const StoredKey& top, uint64_t now, size_t maxDepth, std::vector<unsigned char>& out,
                             std::string& error);
// The same for a tree seen through a view.
[[nodiscard]] bool WriteHive(const HiveTree& tree, uint64_t now, size_t maxDepth, std::vector<unsigned char>& out,
                             std::string& error);

// Reads the hive in `bytes` into `top` (the root key, with its name). Subkeys come in the
// order of their index, values in the order of their list. Every offset and size is checked;
// a damaged hive, one with keys deeper than `maxDepth` below the root, a key reached twice or
// a key with an empty name (Windows cannot hold one, and it would stand for its own parent)
// is refused: false with `error` naming the structure and its offset.
//
// Some damage does not keep the hive from being read but makes a strict reader (libhivex)
// refuse it: a bin whose offset field is not its offset, a key whose parent field does not
// name the key that lists it, a cell that starts inside another as the bin's cells follow
// each other. Without `defect` such a hive is refused like any damaged one; with it, it is
// read and `defect` names the first such damage ("" when there is none), for a caller that
// reads on, warns, and never writes the hive back.
[[nodiscard]] bool ReadHive(const unsigned char* bytes, size_t size, size_t maxDepth, StoredKey& top,
                            std::string& error, std::string* defect = nullptr);

// Where the keys and values of a tree read from a hive sit in it, in the tree's shape.
struct KeyCells {
  uint32_t nk = 0xFFFFFFFF;
  std::vector<uint32_t> values;   // vk cells, in the order of StoredKey::values
  std::vector<KeyCells> subkeys;  // in the order of StoredKey::subkeys
};
// ReadHive, also saying where each key and value sits.
[[nodiscard]] bool ReadHive(const unsigned char* bytes, size_t size, size_t maxDepth, StoredKey& top,
                            KeyCells& cells, std::string& error);

// Checks a hive's base block as ReadHive does, but for its checksum (a wrong one makes the
// hive dirty, which its logs may mend): a hive signature, a known version, a primary file,
// bins of whole pages that the file holds.
[[nodiscard]] bool CheckBaseBlock(const unsigned char* bytes, size_t size, std::string& error);
// Checks a whole hive as ReadHive does, keeping nothing: `root` is its root key's node.
[[nodiscard]] bool CheckHive(const unsigned char* bytes, size_t size, size_t maxDepth, uint32_t& root,
                             std::string& error, std::string* defect = nullptr);

// Where a hive's bytes come from when not all of them are in memory: Load brings in the bytes
// at [at, at + bytes) of the file before they are looked at.
class PageSource {
 public:
  virtual void Load(size_t at, size_t bytes) const = 0;

 protected:
  ~PageSource() = default;
};

// Where a hive read a record at a time tells of damage a strict reader refuses but that keeps
// nothing from being read (see ReadHive's `defect`): "bin at 0x1000: its offset field says
// 0x0". The hive is read on as it stands and never written.
class DefectSink {
 public:
  virtual void Defect(const std::string& what) = 0;

 protected:
  ~DefectSink() = default;
};

// Which bin each page of a hive lies in, learnt a page at a time as records there are read:
// a hive read a key at a time has the bin of every record it reads checked, without a walk
// over every bin of the file. Bins are only ever added (at the end), so what is learnt stays
// true while the image is edited.
class BinMap {
 public:
  // The bin holding the cell at `offset` (from the first bin): its start and size, found by
  // looking back from the cell's page for the nearest bin header. False when that bin is not
  // sound: `start` is then where its header should be and `error` says what is wrong. A
  // bin whose offset field is not its own is read, and told to `defects` as it is learnt.
  [[nodiscard]] bool Find(const unsigned char* bins, size_t binsSize, uint32_t offset, uint32_t& start,
                          uint32_t& bytes, std::string& error, const PageSource* pages = nullptr,
                          DefectSink* defects = nullptr);

 private:
  std::vector<uint32_t> start_;  // by page: the start of its bin + 1, or 0 while not known
};

// How a record is read from a hive read a key at a time: `pages` brings in the bytes of each
// cell as it is reached, with `bins` each cell must lie inside a sound bin, and with `salvage`
// a damaged value, index leaf or list is left out and described there (one line each)
// instead of refusing the key (a damaged key record itself is still refused); `defects`
// hears of the defects met on the way.
struct RecordReading {
  const PageSource* pages = nullptr;
  BinMap* bins = nullptr;
  std::vector<std::string>* salvage = nullptr;
  DefectSink* defects = nullptr;
};

// One key of a hive: its name, last-write time and the offset of the parent its record
// names, and, when `whole` is set, its values (with their cells) and its subkeys' nodes in
// index order. Every offset is kept inside the bins, so a damaged record is an error, never
// a stray read.
struct KeyRecord {
  StoredKey key;   // without subkeys
  KeyCells cells;  // without subkeys
  uint32_t parent = 0xFFFFFFFF;
  std::vector<uint32_t> subkeys;
};
[[nodiscard]] bool ReadKeyRecord(const unsigned char* bytes, size_t size, uint32_t nk, bool whole,
                                 KeyRecord& record, std::string& error, const RecordReading& how = {});

// The nodes a key's subkey index lists for subkeys that may be named `name`, in index order:
// those whose hash ("lh" leaves) or first characters ("lf") match it, every one of an "li"
// leaf. A lookup reads those nodes alone, not one for every subkey. False (with `error`) when
// the key or its index cannot be read.
[[nodiscard]] bool FindSubkeyCandidates(const unsigned char* bytes, size_t size, uint32_t nk,
                                        std::u16string_view name, std::vector<uint32_t>& nodes, std::string& error,
                                        const RecordReading& how = {});

// Names compare as Windows compares them: each UTF-16 unit upper-cased, then by value.
int CompareNames(std::u16string_view a, std::u16string_view b);
// Orders the subkeys of `top` and of every key below it as a hive's index lists them.
void SortSubkeysAsIndexed(StoredKey& top);
// The hash an "lh" leaf keeps for a name: hash * 37 + upper-cased unit, over the name.
uint32_t NameHash(std::u16string_view name);

}  // namespace velmor::host::hive
