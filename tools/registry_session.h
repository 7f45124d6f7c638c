// The registry a command works on: the hive file, locked for the command's whole run and
// loaded into the platform registry, with the hives `velmor reg load` mounted into it, and
// saved back (each mounted hive into its own file) when the command changed it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/host/registry/hive_store.h"
#include "tools/command.h"
#include "tools/hive_mounts.h"

namespace velmor::tools {

// The hive named by a command's --registry option: "" when the option is absent (the
// default hive, or the demo's temporary one). An empty file name given with the option is a
// usage error: false with `error`, rather than quietly meaning the default hive.
bool HivePathOption(const Arguments& parsed, std::string& path, std::string& error);

// Prints a warning line for each hive read with damage a strict reader refuses
// (host::hive::TakeHiveDefects), for commands that read hives without a session.
void WarnOfHiveDefects();

class RegistrySession {
 public:
  RegistrySession();
  ~RegistrySession();
  RegistrySession(const RegistrySession&) = delete;
  RegistrySession& operator=(const RegistrySession&) = delete;

  // Locks the hive (`hivePath`, or the default one when empty) exclusively when the command
  // will change the registry, shared when it only reads, loads it and mounts the hives of its
  // mount table, each locked the same way. False with `error` when a hive cannot be locked
  // or is refused; nothing is written then.
  bool Open(const std::string& hivePath, bool forChange, std::string& error);
  // Locks the hive (as Open does) for reading and reads it as it is with its mounts.
  bool Read(const std::string& hivePath, host::hive::StoredRegistry& registry, std::string& error);
  // Works on one hive file of any root alone, without velmor's own hive: the platform
  // registry is emptied and `file` (locked as Open locks) is mounted as `name` under `parent`.
  // For a change, a missing `file` is made first, as an empty hive.
  bool OpenHiveFile(const std::string& file, HKEY parent, const std::u16string& name, bool forChange,
                    std::string& error);
  // The platform registry as one tree, as SnapshotRegistry gives it, with the mounted hives
  // in their places (SnapshotRegistry leaves them out: they are not velmor's hive).
  host::hive::StoredRegistry Snapshot() const;
  // Writes the mounted hives that changed back into their files, then (unless the session
  // works on a hive file alone) the platform registry to velmor's hive. Ends the mounts.
  bool Save(std::string& error);
  const std::string& Path() const { return path; }
  // Before Open: read the mount table but mount nothing, for the commands that edit the table
  // (a mount whose file went away must not keep `reg unload` from forgetting it).
  void LeaveMountsAlone() { mountTableOnly = true; }
  // Hives read with damage a strict reader refuses (host::hive::TakeHiveDefects): a warning
  // each, or for a command that will write the registry, a refusal (false with `error`).
  bool TakeDefects(bool forChange, std::string& error);
  // The mounts in place (or, after LeaveMountsAlone, the table as read).
  const std::vector<HiveMount>& Mounts() const { return mounts; }

 private:
  // Locks velmor's hive and rolls back or finishes a change a stopped command left.
  bool Lock(bool forChange, std::string& error);
  bool MountAll(bool forChange, std::string& error);

  void UnmountAll();

  host::hive::HiveLock lock;
  std::string path;
  bool ownHive = true;  // false for a session on a hive file alone
  bool mountTableOnly = false;
  std::vector<HiveMount> mounts;  // mounted now
  std::vector<std::unique_ptr<host::hive::HiveLock>> mountLocks;
};

}  // namespace velmor::tools
