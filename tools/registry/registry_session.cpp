#include "tools/registry/registry_session.h"

#include <filesystem>

#include "platform/host/registry/hive_commit.h"
#include "platform/host/registry/hive_location.h"
#include "platform/host/registry/hive_mount.h"
#include "platform/host/text/text_unicode.h"
#include "tools/common/out_of_memory.h"

namespace velmor::tools {

bool HivePathOption(const Arguments& parsed, std::string& path, std::string& error) {
  path = parsed.Value("registry");
  if (parsed.Has("registry") && path.empty()) {
    error = "--registry needs a file name";
    return false;
  }
  return true;
}

std::string RecoveryNote(const std::string& hive, const host::hive::HiveRecovery& recovery) {
  if (!recovery.dirty) return "";
  if (recovery.recovered)
    return "note: " + hive + ": Windows had not finished writing this hive; applied " + recovery.applied +
           ", as Windows does when it loads it";
  return "warning: " + hive +
         ": Windows had not finished writing this hive, and its transaction logs are missing or unusable (" +
         recovery.looked + "): its newest changes may be missing";
}

RegistrySession::RegistrySession() = default;
RegistrySession::~RegistrySession() { UnmountAll(); }

std::string CommitRecordPath(const std::string& hivePath) { return hivePath + ".commit"; }

bool RegistrySession::Lock(bool forChange, std::string& error) {
  if (!lock.Acquire(path, forChange, error)) return false;
  const std::string record = CommitRecordPath(path);
  if (!host::hive::CommitPending(record)) return true;
  // A command was stopped while it changed several hives: its change is rolled back or
  // finished first, so that every command sees all of it or none. A reader takes the lock
  // as a writer for that while; one that may not write reads the hives as they stand.
  std::string why;
  std::vector<std::string> warnings;
  const bool finished = (forChange || lock.Acquire(path, true, why)) &&
                        host::hive::FinishInterruptedCommit(record, path, warnings, why);
  for (const std::string& warning : warnings) PrintLine("velmor: warning: " + warning);
  if (!finished) {
    if (forChange) {
      error = why;
      return false;
    }
    PrintLine("velmor: warning: " + why + "; reading the registry as it stands");
  }
  // Finishing may have put a new file in the hive's place: the lock is taken on what is
  // there now.
  return lock.Acquire(path, forChange, error);
}

bool RegistrySession::Open(const std::string& hivePath, bool forChange, std::string& error) {
  path = hivePath.empty() ? host::hive::DefaultHivePath() : hivePath;
  writes = (forChange || copying) && !mountTableOnly;
  Activity loading("load the registry " + path);
  if (!Lock(forChange, error)) return false;
  host::hive::HiveOpening opening;
  opening.forChange = forChange;
  opening.refuseStale = forChange || copying;
  opening.salvage = salvage;
  if (!host::hive::LoadRegistry(path, error, &opening)) return false;
  if (std::string note = RecoveryNote(path, opening.recovery); !note.empty()) notes.push_back(note);
  std::vector<HiveMount> table;
  std::vector<std::string> damaged;
  if (!ReadMountTable(path, table, damaged, error)) return false;
  for (const std::string& line : damaged) PrintLine("velmor: warning: " + line);
  mounts = std::move(table);
  return (mountTableOnly || MountAll(forChange, error)) && RefuseDamage(error);
}

bool RegistrySession::RefuseDamage(std::string& error) {
  if (!writes) return true;
  // A command that changes the registry would have to write back a hive found damaged; it
  // does not start. A reader is told what it met (CheckDamage).
  const std::vector<host::hive::HiveDamage> damage = host::hive::TakeHiveDamage();
  if (damage.empty()) return true;
  const host::hive::HiveDamage& first = damage.front();
  error = first.readable ? first.hive + ": " + first.what + " (" + host::hive::kDefectRefusal + ")"
                         : first.hive + ": not a registry hive, or a damaged one: " + first.what;
  return false;
}

bool RegistrySession::OpenHiveFile(const std::string& file, HKEY parent, const std::u16string& name,
                                   bool forChange, std::string& error) {
  path = file;
  ownHive = false;
  writes = forChange || copying;
  Activity loading("load the hive " + file);
  host::hive::RestoreRegistry(host::hive::StoredRegistry{});
  if (forChange) {
    // A writer given a file that does not exist starts it as an empty hive, as a writer
    // given --registry does; the file is made under the lock the mount then takes again.
    host::hive::HiveLock creating;
    if (!creating.Acquire(file, true, error)) return false;
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored) &&
        !host::hive::WriteHiveFile(file, host::hive::StoredRegistry{}, error))
      return false;
  }
  mounts = {HiveMount{parent, name, file}};
  return MountAll(forChange, error) && RefuseDamage(error);
}

bool RegistrySession::MountAll(bool forChange, std::string& error) {
  std::vector<HiveMount> wanted = std::move(mounts);
  mounts.clear();
  for (const HiveMount& mount : wanted) {
    Activity loading("load the hive " + mount.file + " mounted as " + MountKeyText(mount));
    // A mounted hive on a disk that is not attached now must not stop every command: it is
    // left out, said once, and comes back with its file.
    host::hive::FileLocation location;
    std::string unused;
    if (ownHive && host::hive::LocateFile(mount.file, false, location, unused) && !location.exists) {
      PrintLine("velmor: warning: " + MountKeyText(mount) + ": " + mount.file +
                " does not exist; going on without it (velmor reg unload " + MountKeyText(mount) + " forgets it)");
      continue;
    }
    auto fileLock = std::make_unique<host::hive::HiveLock>();
    if (!fileLock->Acquire(mount.file, forChange, error)) return false;
    // On a hive file alone, a command that is to write it does not start on one it could not
    // write; a hive mounted into velmor's registry is refused only if the command changes it.
    host::hive::HiveOpening opening;
    opening.forChange = forChange || copying;
    opening.refuseStale = ownHive ? copying : forChange || copying;
    opening.salvage = salvage;
    std::string reason;
    if (!host::hive::MountHive(mount.parent, mount.name, mount.file, reason, &opening)) {
      // On a hive file alone, the file is the subject; a mount of velmor's registry says how
      // to forget it.
      error = ownHive ? MountKeyText(mount) + ": " + reason + " (velmor reg unload " + MountKeyText(mount) +
                            " forgets it)"
                      : reason;
      return false;
    }
    if (std::string note = RecoveryNote(mount.file, opening.recovery); !note.empty()) notes.push_back(note);
    mounts.push_back(mount);
    mountLocks.push_back(std::move(fileLock));
  }
  return true;
}

void RegistrySession::UnmountAll() {
  if (mountTableOnly) return;
  std::string ignored;
  for (const HiveMount& mount : mounts) host::hive::UnmountHive(mount.parent, mount.name, ignored);
  mounts.clear();
  mountLocks.clear();
}

bool RegistrySession::Save(std::string& error) {
  Activity saving("save the registry " + path);
  // Every hive that changed is written in one go, so that a change spanning several lands
  // in all of them or in none.
  host::hive::HiveCommit commit(CommitRecordPath(path));
  for (const HiveMount& mount : mounts) {
    std::string reason;
    if (!host::hive::SaveMountedHive(mount.parent, mount.name, reason, nullptr, &commit)) {
      error = ownHive ? MountKeyText(mount) + ": " + reason : reason;
      return false;
    }
  }
  // Velmor's own hive never holds the mounted keys: they belong to their files.
  UnmountAll();
  if (ownHive && !host::hive::SaveRegistry(path, error, &commit)) return false;
  return commit.Run(error);
}

}  // namespace velmor::tools
