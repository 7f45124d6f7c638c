#include "tools/registry_session.h"

#include <filesystem>

#include "platform/host/hive_mount.h"

namespace velmor::tools {

bool HivePathOption(const Arguments& parsed, std::string& path, std::string& error) {
  path = parsed.Value("registry");
  if (parsed.Has("registry") && path.empty()) {
    error = "--registry needs a file name";
    return false;
  }
  return true;
}

RegistrySession::RegistrySession() = default;
RegistrySession::~RegistrySession() { UnmountAll(); }

bool RegistrySession::Open(const std::string& hivePath, bool forChange, std::string& error) {
  path = hivePath.empty() ? host::hive::DefaultHivePath() : hivePath;
  if (!lock.Acquire(path, forChange, error)) return false;
  if (!host::hive::LoadRegistry(path, error)) return false;
  std::vector<HiveMount> table;
  if (!ReadMountTable(path, table, error)) return false;
  mounts = std::move(table);
  return mountTableOnly || MountAll(forChange, error);
}

bool RegistrySession::Read(const std::string& hivePath, host::hive::StoredRegistry& registry,
                           std::string& error) {
  path = hivePath.empty() ? host::hive::DefaultHivePath() : hivePath;
  std::vector<HiveMount> table;
  if (!ReadMountTable(path, table, error)) return false;
  if (table.empty())
    return lock.Acquire(path, false, error) && host::hive::ReadRegistry(path, registry, error);
  // With mounts the registry is put together in the platform registry, as a command sees it.
  if (!Open(hivePath, false, error)) return false;
  registry = host::hive::SnapshotRegistry();
  return true;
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
    auto fileLock = std::make_unique<host::hive::HiveLock>();
    if (!fileLock->Acquire(mount.file, forChange, error)) return false;
    std::string reason;
    if (!host::hive::MountHive(mount.parent, mount.name, mount.file, reason)) {
      error = MountKeyText(mount) + ": " + reason +
              (ownHive ? " (velmor reg unload " + MountKeyText(mount) + " forgets it)" : "");
      return false;
    }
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
      error = MountKeyText(mount) + ": " + reason;
      return false;
    }
  }
  // Velmor's own hive never holds the mounted keys: they belong to their files.
  UnmountAll();
  if (!ownHive) return true;
  return host::hive::SaveRegistry(path, error);
}

}  // namespace velmor::tools
