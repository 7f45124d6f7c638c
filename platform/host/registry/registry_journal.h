// The changes the registry calls make, recorded as they are made while a command asks for
// them (velmor's --changes, the offline registration's report). Host-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace velmor::host::registry {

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

struct Key;
class Value;
struct RegistryState;
// Record a change about to be made, while RecordChanges is on; the caller holds the state's
// mutex and the key is still in its place. A key made or deleted (`exists` what it is after);
// a value set (`after` its new type and data) or deleted (`after` null), `before` what the
// key held under that name or null.
void JournalKey(RegistryState& state, const Key& key, bool exists);
void JournalValue(RegistryState& state, const Key& key, std::u16string_view name, const Value* before,
                  const ChangedData* after);

}  // namespace velmor::host::registry
