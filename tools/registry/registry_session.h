// The registry a command works on: the hive file, locked for the command's whole run and
// loaded into the platform registry, with the hives `velmor reg load` mounted into it, and
// saved back (each mounted hive into its own file) when the command changed it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_persistence.h"
#include "tools/common/command.h"
#include "tools/registry/hive_mounts.h"

namespace velmor::tools {

// The hive named by a command's --registry option: "" when the option is absent (the
// default hive, or the demo's temporary one). An empty file name given with the option is a
// usage error: false with `error`, rather than quietly meaning the default hive.
[[nodiscard]] bool HivePathOption(const Arguments& parsed, std::string& path, std::string& error);

// The line a command shows for what opening `hive` found about its transaction logs:
// "note: ..." when they were applied, "warning: ..." when it is dirty and they could not be;
// "" for a hive Windows had finished writing.
std::string RecoveryNote(const std::string& hive, const host::hive::HiveRecovery& recovery);

class RegistrySession {
 public:
  RegistrySession();
  ~RegistrySession();
  RegistrySession(const RegistrySession&) = delete;
  RegistrySession& operator=(const RegistrySession&) = delete;

  // Before Open: a damaged hive is read as far as it can be, each damaged place recorded
  // (host::hive::TakeHiveDamage); such a session is never saved.
  void Salvage() { salvage = true; }
  bool Salvaging() const { return salvage; }
  // Before Open: what is read will be written out elsewhere (velmor reg save), so the hives
  // are opened as for a change, though locked as for a read: one Windows had not finished
  // writing is refused unless its logs mend it, and one of another system is checked whole.
  void ForCopying() { copying = true; }
  // Locks the hive (`hivePath`, or the default one when empty) exclusively when the command
  // will change the registry, shared when it only reads, loads it and mounts the hives of its
  // mount table, each locked the same way, their logs applied when they are dirty (Notes).
  // False with `error` when a hive cannot be locked or is refused; nothing is written then.
  [[nodiscard]] bool Open(const std::string& hivePath, bool forChange, std::string& error);
  // Works on one hive file of any root alone, without velmor's own hive: the platform
  // registry is emptied and `file` (locked as Open locks) is mounted as `name` under `parent`.
  // For a change, a missing `file` is made first, as an empty hive.
  [[nodiscard]] bool OpenHiveFile(const std::string& file, HKEY parent, const std::u16string& name, bool forChange,
                                  std::string& error);
  // What opening found about the hives' transaction logs (RecoveryNote), a line each.
  const std::vector<std::string>& Notes() const { return notes; }
  // Writes the mounted hives that changed back into their files, then (unless the session
  // works on a hive file alone) the platform registry to velmor's hive. Ends the mounts.
  [[nodiscard]] bool Save(std::string& error);
  const std::string& Path() const { return path; }
  // Before Open: read the mount table but mount nothing, for the commands that edit the table
  // (a mount whose file went away must not keep `reg unload` from forgetting it).
  void LeaveMountsAlone() { mountTableOnly = true; }
  // Whether the session was opened to write hives, or a copy of one (and not only the mount
  // table).
  bool Writes() const { return writes; }
  // The mounts in place (or, after LeaveMountsAlone, the table as read).
  const std::vector<HiveMount>& Mounts() const { return mounts; }

 private:
  // Locks velmor's hive and rolls back or finishes a change a stopped command left.
  [[nodiscard]] bool Lock(bool forChange, std::string& error);
  // For a session that changes hives: false with `error` when a hive it opened was found
  // damaged (a strict reader's defect included), since it could not be written back.
  [[nodiscard]] bool RefuseDamage(std::string& error);
  [[nodiscard]] bool MountAll(bool forChange, std::string& error);

  void UnmountAll();

  host::hive::HiveLock lock;
  std::string path;
  bool ownHive = true;  // false for a session on a hive file alone
  bool mountTableOnly = false;
  bool writes = false;
  bool salvage = false;
  bool copying = false;
  std::vector<std::string> notes;
  std::vector<HiveMount> mounts;  // mounted now
  std::vector<std::unique_ptr<host::hive::HiveLock>> mountLocks;
};

}  // namespace velmor::tools
