// What changed in the registry between two snapshots, as lines a person reads:
//   + KEY                      a key that appeared
//   - KEY                      a key that went away
//   + KEY: NAME = VALUE        a value that appeared (NAME "(default)" for the unnamed one)
//   - KEY: NAME = VALUE        a value that went away
//   ~ KEY: NAME = OLD -> NEW   a value whose type or data changed
// Keys are matched without regard to letter case, as the registry names them.
#pragma once

#include <string>
#include <vector>

#include "platform/host/registry/registry_store.h"

namespace velmor::tools {

// `before` and `after` are whole-registry trees (SnapshotRegistry): the top has one subkey per
// root. Lines come in the order of the keys' enumeration, parents before their subkeys.
std::vector<std::string> DiffRegistry(const host::registry::StoredKey& before,
                                      const host::registry::StoredKey& after);

// A value's data as text: a string in quotes, dword:0x..., or hex bytes.
std::string FormatStoredValue(const host::registry::StoredValue& value);

}  // namespace velmor::tools
