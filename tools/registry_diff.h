// What changed in the registry, as records (key, value name, old data, new data) and as lines
// a person reads:
//   + KEY                      a key that appeared
//   - KEY                      a key that went away
//   + KEY: NAME = VALUE        a value that appeared (NAME "(default)" for the unnamed one)
//   - KEY: NAME = VALUE        a value that went away
//   ~ KEY: NAME = OLD -> NEW   a value whose type or data changed
// The records come from the changes a command made, recorded as it made them
// (host::registry::RecordChanges), or from comparing two snapshots. Keys are matched without
// regard to letter case, as the registry names them.
#pragma once

#include <string>
#include <vector>

#include "platform/host/registry/registry_store.h"

namespace velmor::tools {

using host::registry::RegistryChange;

// What differs from `before` to `after`, two whole-registry trees (SnapshotRegistry: the top
// has one subkey per root), in the order of the keys' enumeration, a key before its values
// and its subkeys; a key that appeared or went brings its values and subkeys with it.
std::vector<RegistryChange> DiffRegistry(const host::registry::StoredKey& before,
                                         const host::registry::StoredKey& after);

// A change's key as text: its names joined by backslashes, each shown as name_text shows it.
std::string ChangeKeyText(const RegistryChange& change);
// The lines above, one a change.
std::vector<std::string> ChangeLines(const std::vector<RegistryChange>& changes);

// A value's data as text: a string in quotes, dword:0x..., or hex bytes.
std::string FormatStoredValue(const host::registry::StoredValue& value);

}  // namespace velmor::tools
