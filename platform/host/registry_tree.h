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

namespace velmor::host::registry {

struct Value {
  std::string name;    // as set (case preserved); "" for the default value
  std::string folded;  // the name folded for case-insensitive look-up
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key;
// Children live as long as a handle holds them, so that a handle to a deleted key stays
// safe to use and answers ERROR_KEY_DELETED.
using KeyRef = std::shared_ptr<Key>;

struct Key {
  std::string name;  // as created (case preserved); "" for a root
  Key* parent = nullptr;
  bool deleted = false;
  // The performance-data root: it can be read (it holds nothing) but nothing below it can
  // be opened or created and nothing in it written.
  bool pseudo = false;
  uint64_t lastWriteTime = 0;  // FILETIME units
  // Sorted by folded name, which is the order subkeys are enumerated in.
  std::map<std::string, KeyRef> children;
  // In the order they were first set, which is the order values are enumerated in.
  std::vector<Value> values;

  // Sequential enumeration by index walks the map; remembering where the last call stopped
  // keeps a full enumeration linear. Any change to `children` resets it.
  uint64_t childrenVersion = 0;
  uint64_t cursorVersion = ~0ull;
  DWORD cursorIndex = 0;
  std::map<std::string, KeyRef>::iterator cursor;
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
  std::unordered_map<uintptr_t, OpenKey> handles;
  uintptr_t nextHandle = 0x10000;
  // Folded full paths ("<root index>\\A\\B") of keys that are read-only for this process.
  std::set<std::string> readOnlyPaths;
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
// A key and every key below it become deleted and leave their parents.
void MarkDeletedTree(Key& key);
// Empties a root: every key below it is deleted, its values removed.
void ClearRoot(Key& root);

}  // namespace velmor::host::registry
