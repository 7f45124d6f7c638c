// What changed in the registry between two snapshots, as records and as lines a person reads:
//   + KEY                      a key that appeared
//   - KEY                      a key that went away
//   + KEY: NAME = VALUE        a value that appeared (NAME "(default)" for the unnamed one)
//   - KEY: NAME = VALUE        a value that went away
//   ~ KEY: NAME = OLD -> NEW   a value whose type or data changed
//   = KEY, = KEY: NAME = VALUE a key or value the same on both sides (only when asked for)
// VALUE is a string's text in quotes, other data as a .reg file writes it after its '='. Keys are matched without
// regard to letter case, as the registry names them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/host/registry/registry_store.h"

namespace velmor::tools {

using host::registry::StoredKey;
using host::registry::StoredValue;

// One change: a key's or a value's. `before` is the value as it was (absent for one that
// appeared), `after` as it is now (absent for one that went away); both absent for a key.
struct RegistryChange {
  char kind = '+';  // '+', '-', '~', or '=' for the same on both sides
  std::string key;  // the key's full name, as the commands show it
  std::optional<StoredValue> before, after;

  bool IsValue() const { return before || after; }
};

// `before` and `after` are whole-registry trees (SnapshotRegistry): the top has one subkey per
// root. Changes come in the order of the keys' enumeration, parents before their subkeys;
// with `withSame`, keys and values the same on both sides too (kind '=').
std::vector<RegistryChange> DiffRegistryChanges(const StoredKey& before, const StoredKey& after,
                                                bool withSame = false);
// The same as lines, one per change.
std::vector<std::string> DiffRegistry(const StoredKey& before, const StoredKey& after);

// The change as the line above shows it, its sign first.
std::string ChangeLine(const RegistryChange& change);
// The change as a JSON object: {"change": "+", "key": ...} for a key; for a value also
// "name", "type" (the type it has now, or had when it went away), "oldType" when a change
// gave it another, "old" and "new" data (DataJson), each where there is one.
std::string ChangeJson(const RegistryChange& change);

// A value's data as text: a string's text in quotes, other data in the form a .reg file
// gives it after its '=' (dword:0000000a, hex(b):...).
std::string FormatStoredValue(const StoredValue& value);

}  // namespace velmor::tools
