// What changed in the registry, as records (key, value name, old data, new data) and as lines
// a person reads:
//   + KEY                      a key that appeared
//   - KEY                      a key that went away
//   + KEY: NAME = VALUE        a value that appeared (NAME "(default)" for the unnamed one)
//   - KEY: NAME = VALUE        a value that went away
//   ~ KEY: NAME = OLD -> NEW   a value whose type or data changed
//   = KEY, = KEY: NAME = VALUE a key or value the same on both sides (only when asked for)
// VALUE is a string's text in quotes, other data as a .reg file writes it after its '='. The
// records come from the changes a command made, recorded as it made them
// (host::registry::RecordChanges), or from comparing two snapshots. Keys are matched without
// regard to letter case, as the registry names them.
#pragma once

#include <string>
#include <vector>

#include "platform/host/registry/registry_journal.h"
#include "platform/host/registry/registry_snapshot.h"

namespace velmor::tools {

using host::registry::RegistryChange;
using host::registry::StoredKey;
using host::registry::StoredValue;

// What differs from `before` to `after`, two whole-registry trees (SnapshotRegistry: the top
// has one subkey per root), in the order of the keys' enumeration, a key before its values
// and its subkeys; a key that appeared or went brings its values and subkeys with it. With
// `withSame`, the keys and values the same on both sides too, each with `before` and `after`
// alike.
std::vector<RegistryChange> DiffRegistry(const StoredKey& before, const StoredKey& after, bool withSame = false);

// The change's sign: '+' appeared, '-' went away, '~' changed, '=' the same on both sides.
char ChangeKind(const RegistryChange& change);
// A change's key as text: its names joined by backslashes, each shown as name_text shows it.
std::string ChangeKeyText(const RegistryChange& change);
// The change as the line above shows it, its sign first.
std::string ChangeLine(const RegistryChange& change);
// The lines, one a change.
std::vector<std::string> ChangeLines(const std::vector<RegistryChange>& changes);
// The change as a JSON object: {"change": "+", "key": ...} for a key; for a value also
// "name", "type" (the type it has now, or had when it went away), "oldType" when a change
// gave it another, "old" and "new" data (DataJson), each where there is one.
std::string ChangeJson(const RegistryChange& change);

// A value's data as text: a string's text in quotes, other data in the form a .reg file
// gives it after its '=' (dword:0000000a, hex(b):...).
std::string FormatStoredValue(const StoredValue& value);

}  // namespace velmor::tools
