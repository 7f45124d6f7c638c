#include "tools/registry_session.h"

#include <cstdio>
#include <filesystem>

#include "platform/host/registry/hive_mount.h"
#include "platform/host/text/text_unicode.h"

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

bool RegistrySession::Open(const std::string& hivePath, bool forChange, std::string& error) {
  path = hivePath.empty() ? host::hive::DefaultHivePath() : hivePath;
  if (!lock.Acquire(path, forChange, error)) return false;
  host::hive::HiveOpening opening;
  opening.forChange = forChange;
  opening.refuseStale = forChange || copying;
  opening.salvage = salvage;
  if (!host::hive::LoadRegistry(path, error, &opening)) return false;
  if (std::string note = RecoveryNote(path, opening.recovery); !note.empty()) notes.push_back(note);
  std::vector<HiveMount> table;
  if (!ReadMountTable(path, table, error)) return false;
  mounts = std::move(table);
  return mountTableOnly || MountAll(forChange, error);
}

bool RegistrySession::OpenHiveFile(const std::string& file, HKEY parent, const std::u16string& name,
                                   bool forChange, std::string& error) {
  path = file;
  ownHive = false;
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
  return MountAll(forChange, error);
}

bool RegistrySession::MountAll(bool forChange, std::string& error) {
  std::vector<HiveMount> wanted = std::move(mounts);
  mounts.clear();
  for (const HiveMount& mount : wanted) {
    // A mounted hive on a disk that is not attached now must not stop every command: it is
    // left out, said once, and comes back with its file.
    std::error_code missing;
    if (ownHive && !std::filesystem::exists(mount.file, missing) && !missing) {
      std::fprintf(
          stderr,
          "velmor: warning: %s: %s does not exist; going on without it (velmor reg unload %s forgets it)\n",
          MountKeyText(mount).c_str(), mount.file.c_str(), MountKeyText(mount).c_str());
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
  for (const HiveMount& mount : mounts) {
    std::string reason;
    if (!host::hive::SaveMountedHive(mount.parent, mount.name, reason)) {
      error = ownHive ? MountKeyText(mount) + ": " + reason : reason;
      return false;
    }
  }
  // Velmor's own hive never holds the mounted keys: they belong to their files.
  UnmountAll();
  if (!ownHive) return true;
  return host::hive::SaveRegistry(path, error);
}

}  // namespace velmor::tools
