// The host registry's contents as plain data, for saving to and loading from a hive file
// and for tools that print or compare the registry. Host-only; not part of the seam.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace velmor::host::registry {

// Names are UTF-16 exactly as the registry keeps them; data is the raw bytes exactly as set,
// which for string types is UTF-16LE as the wide functions see it (an odd length included).
struct StoredValue {
  std::u16string name;  // u"" is the key's default value
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  friend bool operator==(const StoredValue&, const StoredValue&) = default;
};

struct StoredKey {
  std::u16string name;              // as created (case preserved); u"" for a root
  uint64_t lastWriteTime = 0;       // FILETIME units; 0 when unknown (a restore stamps it now)
  std::vector<StoredValue> values;  // in the registry's enumeration order
  std::vector<StoredKey> subkeys;   // sorted as the registry enumerates them
  friend bool operator==(const StoredKey&, const StoredKey&) = default;
};

// The roots that are stored, with the names a hive file gives them.
struct StoredRoot {
  HKEY key;
  const char* name;  // "HKEY_CLASSES_ROOT", ...
};
const std::vector<StoredRoot>& StoredRoots();

// A deep copy of everything under a root.
StoredKey Snapshot(HKEY root);
// Replace everything under a root with `content`; handles open on keys that disappear
// report ERROR_KEY_DELETED afterwards.
void Restore(HKEY root, const StoredKey& content);

// Empties every root and writes what a fresh registry holds, as a registry is before any
// file has been loaded into it; handles open on keys that disappear report ERROR_KEY_DELETED.
void ResetToFresh();

// A deep copy of everything under the key behind an open handle (itself named as created),
// mounted hives below it left out as Snapshot leaves them out; {} for a handle that does not
// resolve. Opened on a mounted hive's own key, it copies that hive.
StoredKey SnapshotKey(HKEY key);

// What a change did, as the registry calls made it: a key that appeared or went (`isValue`
// false), or a value set or removed (`value` its name, u"" for the default one). `before`
// and `after` are absent where there was nothing (a key or value that did not exist), and
// for a key carry no data.
struct ChangedData {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  friend bool operator==(const ChangedData&, const ChangedData&) = default;
};
struct RegistryChange {
  std::vector<std::u16string> key;  // the root's long name ("HKEY_CLASSES_ROOT"), then each name as stored
  bool isValue = false;
  std::u16string value;
  std::optional<ChangedData> before, after;
};

// Starts recording the changes the registry calls make (keys created and deleted, values set
// and deleted), dropping what was recorded before. Restores and loads are not changes.
void RecordChanges();
// Stops recording and gives what changed since RecordChanges, net: a key made and deleted
// again, or a value set back to what it held, is no change. In the registry's order: roots
// as StoredRoots lists them, a key before its values (in the order they were first changed)
// and its subkeys, subkeys sorted as they are enumerated.
std::vector<RegistryChange> RecordedChanges();

// The name the key behind an open handle has as stored (the letter case it was made with);
// u"" for a root or a handle that does not resolve.
std::u16string StoredName(HKEY key);

// One key as a walk over the registry hands it over.
struct WalkedKey {
  std::u16string_view name;  // as stored; the key the walk started at has its own name
  size_t depth;              // below the key the walk started at
  uint64_t lastWriteTime;
  const std::vector<StoredValue>& values;      // in enumeration order
  const std::vector<std::u16string>& subkeys;  // names, in enumeration order
};
// Walks the key behind `key` and, as far as `visit` asks, the keys below it in enumeration
// order, each key before its subkeys: `visit` returns whether to go into the key's subkeys.
// Keys not yet filled from their hive are read from its image as they are reached and not
// kept, so that a walk over a large hive holds one path of it at a time; damage met there is
// left out and recorded (hive::TakeHiveDamage). ERROR_SUCCESS, or what the handle gives
// (ERROR_INVALID_HANDLE, ERROR_KEY_DELETED).
LONG WalkKeys(HKEY key, const std::function<bool(const WalkedKey&)>& visit);

// Makes the predefined `root` stand for the key behind `target` (an open handle, or another
// root) for every call that names the root, until it is called with a null `target`: an
// offline registration points HKEY_CLASSES_ROOT at the Classes key of a mounted hive this
// way. Snapshot and Restore keep working on the root's own content. False when `root` is not
// a stored root or `target` does not resolve.
bool RedirectRoot(HKEY root, HKEY target);
// Makes the subkey `name` of the predefined `root` stand for the key behind `target` when a
// call names it through the root ("CLSID\\{...}" below HKEY_CLASSES_ROOT), until RedirectRoot
// is called with a null target: the view a 32-bit process has of a 64-bit Windows registry,
// where some keys of Classes live under Classes\\WOW6432Node. Enumerating the root itself still
// lists its own subkeys. False when `root` is not a stored root or `target` does not resolve.
bool RedirectRootSubkey(HKEY root, std::u16string_view name, HKEY target);

}  // namespace velmor::host::registry
