// A reader's walk over the registry, reading keys never filled from their hive straight from
// its image. Host-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/registry/registry_snapshot.h"
#include "platform/platform.h"

namespace velmor::host::registry {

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

}  // namespace velmor::host::registry
