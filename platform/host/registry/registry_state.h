// The host registry's one state: its roots, the table of open handles, the roots that stand
// for other keys for now, and the switches tests turn (read-only keys, injected failures),
// guarded by one mutex; and its life: made on first use, filled with the fresh content once.
// Host-internal.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/host/registry/registry_tree.h"
#include "platform/platform.h"

namespace velmor::host::registry {

// One entry of the handle table.
struct OpenKey {
  KeyRef key;
  REGSAM access = 0;
};

struct Fault {
  long countdown = 0;  // calls still to pass before the failing one
  LONG code = 0;
};

// The changes being recorded (RecordChanges).
struct ChangeJournal;

// Everything behind the registry calls, guarded by one mutex.
struct RegistryState {
  std::mutex mutex;
  // Moved on, with the mutex held, by everything that changes what a call can read (see
  // registry_changes.h): a reader that finds it unmoved needs no lock.
  std::atomic<uint64_t> changes{0};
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
  // Set while changes are recorded.
  std::shared_ptr<ChangeJournal> journal;
};

RegistryState& State();
// The state with the fresh content in place (EnsurePopulated), as every call begins.
RegistryState& PopulatedState();

// Notes a change to what the calls can read; the caller holds the state's mutex.
inline void NoteChange(RegistryState& state) { state.changes.fetch_add(1, std::memory_order_release); }

// Makes sure the fresh content has been written once (on first use); safe to call from the
// code that writes it.
void EnsurePopulated();
// Marks that the content is in place, so the first use does not add the fresh content on
// top of what was restored.
void MarkPopulated();

// True on the thread that is writing the fresh content; its calls bypass injected faults
// and read-only marks.
bool Populating();

// Empties every root and writes what a fresh registry holds, as a registry is before any
// file has been loaded into it; handles open on keys that disappear report ERROR_KEY_DELETED.
void ResetToFresh();

// Index 0..5 of a stored root handle, -1 for any other handle.
int StoredRootIndex(HKEY key);

uint64_t CurrentFileTime();
// Empties a root: every key below it is deleted, its values removed.
void ClearRoot(Key& root);

}  // namespace velmor::host::registry
