// The host registry's in-memory tree of keys and values: a key and its name in one
// allocation, a value's name and data in one, the subkeys of a key in a sorted list, and the
// walks that take a tree apart. A key read from a hive is filled on first use (hive_source.h);
// the registry's one state is registry_state.h's. Host-internal.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace velmor::host::hive {
struct HiveSource;
}

namespace velmor::host::registry {

// Names are UTF-16 as the wide functions see them; the 8-bit functions convert at their
// boundary through the active code page. Data is kept exactly as set through the wide
// functions (string types as UTF-16LE, an odd length included).
//
// The tree is built to hold millions of keys: a key is one allocation with its name after
// it, a value one allocation holding its name and its data, and subkeys a sorted vector of
// pointers.

// A value: its name (as set, case preserved; empty for the default value) and its data in
// one block. Keys hold few values, so look-ups compare names in place rather than keep an
// upper-cased copy of each.
class Value {
 public:
  Value(std::u16string_view name, DWORD type, const BYTE* data, size_t bytes) : type(type) {
    Fill(name, data, bytes);
  }
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;

  std::u16string_view Name() const { return {reinterpret_cast<const char16_t*>(storage.get()), nameChars}; }
  const BYTE* Data() const { return storage.get() + 2 * size_t{nameChars}; }
  size_t Size() const { return dataBytes; }
  DWORD Type() const { return type; }

  // New type and data under the same name.
  void Set(DWORD newType, const BYTE* data, size_t bytes) {
    std::u16string name(Name());
    type = newType;
    Fill(name, data, bytes);
  }

 private:
  void Fill(std::u16string_view name, const BYTE* data, size_t bytes) {
    nameChars = static_cast<uint32_t>(name.size());
    dataBytes = static_cast<uint32_t>(bytes);
    storage.reset(new BYTE[2 * name.size() + bytes]);
    if (!name.empty()) std::memcpy(storage.get(), name.data(), 2 * name.size());
    if (bytes != 0) std::memcpy(storage.get() + 2 * name.size(), data, bytes);
  }

  std::unique_ptr<BYTE[]> storage;  // the name's units, then the data
  uint32_t nameChars = 0;
  uint32_t dataBytes = 0;
  DWORD type = REG_NONE;
};

struct Key;

// A counted reference to a key. Children live as long as a handle holds them, so that a
// handle to a deleted key stays safe to use and answers ERROR_KEY_DELETED.
class KeyRef {
 public:
  KeyRef() = default;
  KeyRef(std::nullptr_t) {}
  explicit KeyRef(Key* key);
  KeyRef(const KeyRef& other) : KeyRef(other.key) {}
  KeyRef(KeyRef&& other) noexcept : key(other.key) { other.key = nullptr; }
  KeyRef& operator=(KeyRef other) noexcept {
    std::swap(key, other.key);
    return *this;
  }
  ~KeyRef();

  Key* get() const { return key; }
  Key& operator*() const { return *key; }
  Key* operator->() const { return key; }
  explicit operator bool() const { return key != nullptr; }
  friend bool operator==(const KeyRef& a, const KeyRef& b) { return a.key == b.key; }
  friend bool operator==(const KeyRef& a, std::nullptr_t) { return a.key == nullptr; }

 private:
  Key* key = nullptr;
};

// Names compared as the registry orders keys: upper-cased unit by unit, then by value.
int CompareFolded(std::u16string_view a, std::u16string_view b);

// Where `name` is or belongs in `sorted` (ordered by upper-cased name); `found` says whether
// it is there.
size_t ChildPosition(const std::vector<KeyRef>& sorted, std::u16string_view name, bool* found);

// A key's subkeys, sorted by upper-cased name, which is the order they are enumerated in.
// Keys that arrive in order (hives, exported text) are appended. Keys that arrive out of
// order wait in a short sorted side list, merged into the main one when it outgrows a few
// times the square root of the main one or when the subkeys are read in order: adding n keys
// in random order costs about n·√n rather than n².
class ChildList {
 public:
  size_t size() const { return main.size() + side.size(); }
  bool empty() const { return main.empty() && side.empty(); }
  // The child named `name` (letter case aside), or null.
  Key* Find(std::u16string_view name) const;
  // Adds a child whose name is not there yet.
  void Insert(KeyRef child);
  // Takes out the child named `name`; false when there is none.
  bool Erase(std::u16string_view name);
  // The children in order. Merges the side list in: callers hold the registry's lock.
  const std::vector<KeyRef>& Sorted() const;
  // Replaces the children with `sorted`, which is in order.
  void Assign(std::vector<KeyRef> sorted) {
    main = std::move(sorted);
    side.clear();
  }
  // Takes every child out, in no particular order.
  std::vector<KeyRef> TakeAll();
  // Calls `use` with each child, in no particular order.
  template <typename Use>
  void ForEach(Use use) const {
    for (const KeyRef& child : main) use(child);
    for (const KeyRef& child : side) use(child);
  }

 private:
  mutable std::vector<KeyRef> main;
  mutable std::vector<KeyRef> side;
};

struct Key {
  // A key named `name` (as created, case preserved; empty for a root), its name stored
  // after it in the same allocation.
  static KeyRef Make(std::u16string_view name);

  std::u16string_view Name() const { return {reinterpret_cast<const char16_t*>(this + 1), nameChars}; }
  // The same name in another letter case (the only renaming a key sees): same length.
  void Rename(std::u16string_view name) {
    std::memcpy(reinterpret_cast<char16_t*>(this + 1), name.data(), 2 * nameChars);
  }

  std::atomic<uint32_t> references{0};
  uint16_t nameChars = 0;
  uint16_t depth = 0;  // levels below the root: 0 for a root, 1 for its subkeys
  bool deleted = false;
  // The performance-data root: it can be read (it holds nothing) but nothing below it can
  // be opened or created and nothing in it written.
  bool pseudo = false;
  // The top of a hive file mounted into the registry: its content belongs to that file, so
  // saving or loading the registry's own hive passes it by.
  bool mountPoint = false;
  // A key read from a hive file is filled from the file's image on first use: until then
  // `lazy` is set, its values and its children are not in place (but for those a lookup by
  // name made, FindUnfilledChild), and `cell` is its node in `source`. A command that touches one key so reads one
  // path of a large hive, and a save knows a key never filled has not changed.
  bool lazy = false;
  uint32_t cell = 0xFFFFFFFF;
  Key* parent = nullptr;
  uint64_t lastWriteTime = 0;  // FILETIME units
  std::shared_ptr<hive::HiveSource> source;
  ChildList children;
  // In the order they were first set, which is the order values are enumerated in.
  std::vector<Value> values;
};

inline KeyRef::KeyRef(Key* key) : key(key) {
  if (key != nullptr) key->references.fetch_add(1, std::memory_order_relaxed);
}

inline KeyRef::~KeyRef() {
  if (key != nullptr && key->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    key->~Key();
    ::operator delete(key);
  }
}

inline KeyRef Key::Make(std::u16string_view name) {
  void* block = ::operator new(sizeof(Key) + 2 * name.size());
  Key* key = new (block) Key;
  key->nameChars = static_cast<uint16_t>(name.size());
  if (!name.empty()) std::memcpy(reinterpret_cast<char16_t*>(key + 1), name.data(), 2 * name.size());
  return KeyRef(key);
}

// Drops what a key would have been filled with: its content is being replaced or deleted.
inline void ForgetSource(Key& key) {
  key.lazy = false;
  key.source.reset();
}

// A key and every key below it become deleted and leave their parents. Works without
// recursion, so a tree of any depth is safe.
void MarkDeletedTree(Key& key);

}  // namespace velmor::host::registry
