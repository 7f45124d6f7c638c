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

// Windows keeps keys no deeper than this below a root: creating a deeper one fails, and
// content deeper than that is neither restored, read from a hive nor written to one.
inline constexpr size_t kMaxKeyDepth = 512;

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

// A deep copy of everything under the key behind an open handle (itself named as created),
// mounted hives below it left out as Snapshot leaves them out; {} for a handle that does not
// resolve. Opened on a mounted hive's own key, it copies that hive.
StoredKey SnapshotKey(HKEY key);

// The name the key behind an open handle has as stored (the letter case it was made with);
// u"" for a root or a handle that does not resolve.
std::u16string StoredName(HKEY key);

struct Key;
// Sets `key`'s values to `values`, as a restore or a key filled from a hive takes them: the
// same name twice keeps the later one in the place of the first.
void SetValues(Key& key, const std::vector<StoredValue>& values);
// What is below `key` as plain data (mount points below it left out), for the hive layer's
// saves; the caller holds the registry state's mutex.
StoredKey CopyKey(const Key& key);

}  // namespace velmor::host::registry
