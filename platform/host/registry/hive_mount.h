// Hive files mounted into the platform registry, as reg.exe's load and unload do: any
// registry hive (a Windows SOFTWARE or SYSTEM hive, a user's NTUSER.DAT, one another tool
// wrote) appears as a key directly below HKEY_LOCAL_MACHINE or HKEY_USERS, and what changes
// under that key is written back into that file in the file's own layout. Host-only.
//
// Mounts live beside the registry's own hive: saving that hive leaves mounted keys out, and
// loading it leaves mounts in place (a mount's name then hides a key of the same name in the
// registry's own hive). Commands load the registry's own hive first, then mount. Locking is
// the caller's: hold a HiveLock on each mounted file from mount to save.
#pragma once

#include <string>
#include <string_view>

#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/platform.h"

namespace velmor::host::hive {

class HiveCommit;

// Mounts the hive file at `path` (a REGF file of any root) as the key `name` directly below `parent`
// (HKEY_LOCAL_MACHINE or HKEY_USERS) of the platform registry, as reg.exe's load does, its transaction
// logs applied when it is dirty. `opening` (optional) says how (for a change, for a salvaging read) and
// reports what was found. False with `error` when the file is refused, `name` is taken or invalid, or
// `parent` is another key.
[[nodiscard]] bool MountHive(HKEY parent, std::u16string_view name, const std::string& path, std::string& error,
                             HiveOpening* opening = nullptr);
// Writes what changed under a mounted key back into its file: atomically (as velmor's own hive is saved:
// temp file, fsync, rename; through a symlink the target; mode and owner kept), in the file's own layout
// (root name, root security and every unchanged key's and value's bytes and last-write times kept). A mount
// with no change leaves the file untouched. `changed` (optional) says whether the file was written, or
// with `commit` given, handed to it to be written together with other files.
[[nodiscard]] bool SaveMountedHive(HKEY parent, std::u16string_view name, std::string& error,
                                   bool* changed = nullptr, HiveCommit* commit = nullptr);
// Writes the mounted hive's image, its logs applied and what changed under the key brought in,
// to `path` as a hive whole again (sequence numbers equal, above any its logs hold), replacing
// that file atomically: the hive in its own layout, as Windows would load it. Refused for a
// hive Windows had not finished writing whose logs could not be applied, and for a damaged one
// (the whole hive is checked first).
[[nodiscard]] bool SaveMountedHiveAs(HKEY parent, std::u16string_view name, const std::string& path,
                                     std::string& error);
// Forgets the mount: the key and everything below it leave the platform registry (open handles on them then
// answer ERROR_KEY_DELETED); unsaved changes are dropped. Callers undoing a mount on their way out may
// ignore the result: there is nothing left for them to do about a mount that is already gone.
bool UnmountHive(HKEY parent, std::u16string_view name, std::string& error);

}  // namespace velmor::host::hive
