// The Windows registry hive format (REGF) in memory: a writer that lays a whole tree out in
// one pass and a reader that walks a hive's cells once. Neither touches files; hive_store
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

#include "platform/host/registry/registry_store.h"

namespace velmor::host::hive {

using registry::StoredKey;
using registry::StoredValue;

// Windows keeps keys no deeper than this many levels below a predefined key.
constexpr size_t kMaxKeyDepth = 512;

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
  virtual bool Complete(std::string& why) const {
    (void)why;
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
bool WriteHive(const StoredKey& top, uint64_t now, size_t maxDepth, std::vector<unsigned char>& out,
               std::string& error);
// The same for a tree seen through a view.
bool WriteHive(const HiveTree& tree, uint64_t now, size_t maxDepth, std::vector<unsigned char>& out,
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
bool ReadHive(const unsigned char* bytes, size_t size, size_t maxDepth, StoredKey& top, std::string& error,
              std::string* defect = nullptr);

// Where the keys and values of a tree read from a hive sit in it, in the tree's shape.
struct KeyCells {
  uint32_t nk = 0xFFFFFFFF;
  std::vector<uint32_t> values;   // vk cells, in the order of StoredKey::values
  std::vector<KeyCells> subkeys;  // in the order of StoredKey::subkeys
};
// ReadHive, also saying where each key and value sits.
bool ReadHive(const unsigned char* bytes, size_t size, size_t maxDepth, StoredKey& top, KeyCells& cells,
              std::string& error);

// Checks a whole hive as ReadHive does, keeping nothing: `root` is its root key's node.
bool CheckHive(const unsigned char* bytes, size_t size, size_t maxDepth, uint32_t& root, std::string& error,
               std::string* defect = nullptr);

// One key of a hive already checked whole: its name and last-write time and, when `whole`
// is set, its values (with their cells) and its subkeys' nodes in index order. Offsets are
// still kept inside the bins, so a damaged record is an error, never a stray read.
struct KeyRecord {
  StoredKey key;   // without subkeys
  KeyCells cells;  // without subkeys
  std::vector<uint32_t> subkeys;
};
bool ReadKeyRecord(const unsigned char* bytes, size_t size, uint32_t nk, bool whole, KeyRecord& record,
                   std::string& error);

// Names compare as Windows compares them: each UTF-16 unit upper-cased, then by value.
int CompareNames(std::u16string_view a, std::u16string_view b);
// Orders the subkeys of `top` and of every key below it as a hive's index lists them.
void SortSubkeysAsIndexed(StoredKey& top);
// The hash an "lh" leaf keeps for a name: hash * 37 + upper-cased unit, over the name.
uint32_t NameHash(std::u16string_view name);

}  // namespace velmor::host::hive
