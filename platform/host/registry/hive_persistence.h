// The host registry's home on disk: a Windows registry hive file (REGF) whose root holds one
// key per stored root (HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, ...), and the platform registry
// loaded from it and saved to it. Host-only; the velmor command and tests use it, the server
// never does. The hive file itself (read, replaced, updated in place, locked) is hive_file.h's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/registry/registry_snapshot.h"
#include "platform/platform.h"

namespace velmor::host::hive {

using registry::StoredKey;

// The whole registry as one tree: the top key has no name and one subkey per stored root,
// named as StoredRoots() names it.
using StoredRegistry = StoredKey;

// What opening a hive found about its transaction logs. Windows writes a hive's changes to
// a log beside it (NAME.LOG1 and NAME.LOG2, or NAME.LOG on older systems) before it brings
// the file itself up to date; a hive copied before that happened is dirty (its two sequence
// numbers differ, or its checksum is wrong) and its newest changes are in the logs alone.
// Opening a dirty hive applies its logs to the image in memory, as Windows does when it
// loads the hive, and a save writes the hive so recovered.
struct HiveRecovery {
  bool dirty = false;
  bool recovered = false;  // the logs were applied: the image is the hive as Windows loads it
  // What was applied: "23 log entries (566 to 588) from NTUSER.DAT.LOG1".
  std::string applied;
  // The logs looked for, each with why it was of no use: "NTUSER.DAT.LOG1 (missing),
  // NTUSER.DAT.LOG2 (base block checksum does not match), NTUSER.DAT.LOG (missing)".
  std::string looked;
  // The highest sequence number found in the logs, which a write of the hive must exceed so
  // that no old log entry ever applies to what it wrote.
  uint32_t highestSequence = 0;
};

// How a command opens a hive, and what opening it found. However it was opened, a dirty hive
// whose logs could not be applied is never written: its save is refused (writing it would
// make the changes only its logs hold unrecoverable).
struct HiveOpening {
  // The hive may be written: a hive of another system, which is rewritten whole, is checked
  // whole first.
  bool forChange = false;
  // A dirty hive whose logs cannot be applied is refused right away, for a command that is
  // to write it (or a copy of it) and should not run at all.
  bool refuseStale = false;
  // A damaged hive is read as far as it can be: what is damaged is left out and each damaged
  // place is described (SalvageDamages). Such a hive is never written.
  bool salvage = false;
  HiveRecovery recovery;  // filled when the hive is opened
};

// The platform registry as a tree, and back. Roots absent from `registry` are emptied.
StoredRegistry SnapshotRegistry();
void RestoreRegistry(const StoredRegistry& registry);

// Loads the platform registry from the hive at `path`; a missing file gives the fresh
// registry. Keys are filled from the hive as they are used. `opening` (optional) says how
// and reports what was found.
[[nodiscard]] bool LoadRegistry(const std::string& path, std::string& error, HiveOpening* opening = nullptr);
// The registry the hive at `path` holds, as SnapshotRegistry would give it after
// LoadRegistry (every stored root, in that order), without loading it.
[[nodiscard]] bool ReadRegistry(const std::string& path, StoredRegistry& registry, std::string& error);
// Saves the platform registry to `path`. The hive it was loaded from is brought up to date in
// place: the pages that changed are written to a log beside it first (`path`.LOG1, removed
// once the hive is whole again), so that a save cut short is recovered from the log the next
// time the hive is opened, as Windows recovers its own hives. Another path, or a registry
// loaded from nowhere, is written whole. With `commit` given, the hive's new bytes or its log
// are handed to it, to be written together with other files, instead of being written here.
class HiveCommit;
[[nodiscard]] bool SaveRegistry(const std::string& path, std::string& error, HiveCommit* commit = nullptr);

// The damage reading hives has met since the last call, one a damaged place: the hive's file
// and what is wrong where ("key (nk) at 0x1F20: no signature"). A reader that met any must
// not pass what it read off as whole; a salvaging reader lists them. Damage a strict reader
// refuses but that keeps nothing from being read (`readable`: a bin whose offset field is not
// its own, a key whose parent field names another key, a cell inside another; see ReadHive's
// `defect`) comes once a hive: such a hive is read as it stands, and never written.
struct HiveDamage {
  std::string hive;
  std::string what;
  bool readable = false;
};
std::vector<HiveDamage> TakeHiveDamage();
void NoteHiveDamage(HiveDamage damage);
// Why a hive with a readable defect is not written, said after the defect.
inline constexpr const char kDefectRefusal[] = "a hive damaged so is read, never written";

// Writes the key behind `key` and everything below it as a new hive at `path`, its root
// named as the key, replacing that file atomically, as reg.exe's save does. Refused when a
// key on the way cannot be read whole.
[[nodiscard]] bool SaveKeyAsHive(HKEY key, const std::string& path, std::string& error);

}  // namespace velmor::host::hive
