// Inner workings of the host registry: the in-memory tree of keys and values, the table of
// open handles, and the switches tests turn (read-only keys, injected failures). Shared by
// the registry calls, the plain-data store and the test hooks. Host-internal.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

#ifndef ERROR_BAD_PATHNAME
#define ERROR_BAD_PATHNAME 161L
#endif

namespace velmor::host::hive {
struct HiveSource;
}

namespace velmor::host::registry {

// Names are UTF-16 as the wide functions see them; the 8-bit functions convert at their
// boundary through the active code page. Data is kept exactly as set through the wide
// functions (string types as UTF-16LE, an odd length included).
struct Value {
  // As set (case preserved); u"" for the default value. Keys hold few values, so look-ups
  // compare names in place rather than keep an upper-cased copy of each.
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key;
struct StoredKey;
// Children live as long as a handle holds them, so that a handle to a deleted key stays
// safe to use and answers ERROR_KEY_DELETED.
using KeyRef = std::shared_ptr<Key>;

// Windows keeps keys no deeper than this below a root; creating a deeper one fails.
constexpr int kMaxKeyDepth = 512;

struct Key {
  std::u16string name;  // as created (case preserved); u"" for a root
  Key* parent = nullptr;
  int depth = 0;  // levels below the root: 0 for a root, 1 for its subkeys
  bool deleted = false;
  // The performance-data root: it can be read (it holds nothing) but nothing below it can
  // be opened or created and nothing in it written.
  bool pseudo = false;
  uint64_t lastWriteTime = 0;  // FILETIME units
  // The top of a hive file mounted into the registry: its content belongs to that file, so
  // saving or loading the registry's own hive passes it by.
  bool mountPoint = false;
  // A key read from a hive file is filled from the file's image on first use: until then
  // `lazy` is set, its children and values are not in place, and `cell` is its node in
  // `source`. A command that touches one key so reads one path of a large hive, and a save
  // knows a key never filled has not changed.
  bool lazy = false;
  uint32_t cell = 0xFFFFFFFF;
  std::shared_ptr<hive::HiveSource> source;
  // Sorted by upper-cased name, which is the order subkeys are enumerated in.
  std::map<std::u16string, KeyRef> children;
  // In the order they were first set, which is the order values are enumerated in.
  std::vector<Value> values;

  // Sequential enumeration by index walks the map; remembering where the last call stopped
  // keeps a full enumeration linear. Any change to `children` resets it.
  uint64_t childrenVersion = 0;
  uint64_t cursorVersion = ~0ull;
  DWORD cursorIndex = 0;
  std::map<std::u16string, KeyRef>::iterator cursor;
};

// One entry of the handle table.
struct OpenKey {
  KeyRef key;
  REGSAM access = 0;
};

struct Fault {
  long countdown = 0;  // calls still to pass before the failing one
  LONG code = 0;
};

// Everything behind the registry calls, guarded by one mutex.
struct RegistryState {
  std::mutex mutex;
  // The stored roots, indexed by the low bits of their predefined handles.
  KeyRef roots[6];
  // A root that stands for another key for now (see RedirectRoot); null where it does not.
  KeyRef redirects[6];
  // Subkeys of a root that stand for other keys for now, by upper-cased name
  // (see RedirectRootSubkey).
  std::map<std::u16string, KeyRef> subkeyRedirects[6];
  std::unordered_map<uintptr_t, OpenKey> handles;
  uintptr_t nextHandle = 0x10000;
  // Upper-cased full paths ("<root index>\\A\\B") of keys that are read-only for this process.
  std::set<std::u16string> readOnlyPaths;
  std::map<std::string, Fault> faults;
};

RegistryState& State();

// Makes sure the fresh content has been written once (on first use); safe to call from the
// code that writes it.
void EnsurePopulated();
// Marks that the content is in place, so the first use does not add the fresh content on
// top of what was restored.
void MarkPopulated();

// True on the thread that is writing the fresh content; its calls bypass injected faults
// and read-only marks.
bool Populating();

// Index 0..5 of a stored root handle, -1 for any other handle.
int StoredRootIndex(HKEY key);

uint64_t CurrentFileTime();
// A key and every key below it become deleted and leave their parents. Works without
// recursion, so a tree of any depth is safe.
void MarkDeletedTree(Key& key);
// Empties a root: every key below it is deleted, its values removed.
void ClearRoot(Key& root);

// What is below `key` as plain data (mount points below it left out), for the hive layer's
// saves; the caller holds the state's mutex.
StoredKey CopyKey(const Key& key);

// Fills a lazy key's children and values from its hive image (the hive layer does it).
void ExpandKey(Key& key);
// A key's children and values in place: every look at them goes through here first.
inline Key& Filled(Key& key) {
  if (key.lazy) ExpandKey(key);
  return key;
}
// Drops what a key would have been filled with: its content is being replaced or deleted.
inline void ForgetSource(Key& key) {
  key.lazy = false;
  key.source.reset();
}

}  // namespace velmor::host::registry
