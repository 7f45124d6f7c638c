#include "tools/registry_session.h"

#include <filesystem>

#include "platform/host/registry/hive_commit.h"
#include "platform/host/registry/hive_mount.h"
#include "platform/host/text/text_unicode.h"
#include "tools/out_of_memory.h"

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

std::string CommitRecordPath(const std::string& hivePath) { return hivePath + ".commit"; }

bool RegistrySession::Lock(bool forChange, std::string& error) {
  if (!lock.Acquire(path, forChange, error)) return false;
  const std::string record = CommitRecordPath(path);
  const bool pending = host::hive::CommitPending(record);
  // A command was stopped while it changed several hives: its change is rolled back or
  // finished first, so that every command sees all of it or none. A reader takes the lock
  // as a writer for that while; one that may not write reads the hives as they stand.
  std::string why;
  bool finished = forChange || !pending || lock.Acquire(path, true, why);
  std::vector<std::string> warnings;
  finished = finished && host::hive::FinishInterruptedCommit(record, path, warnings, why);
  for (const std::string& warning : warnings) PrintLine("velmor: warning: " + warning);
  if (!finished) {
    if (forChange) {
      error = why;
      return false;
    }
    PrintLine("velmor: warning: " + why + "; reading the registry as it stands");
  }
  return forChange || !pending || lock.Acquire(path, false, error);
}

bool RegistrySession::Open(const std::string& hivePath, bool forChange, std::string& error) {
  path = hivePath.empty() ? host::hive::DefaultHivePath() : hivePath;
  Activity loading("load the registry " + path);
  if (!Lock(forChange, error)) return false;
  if (!host::hive::LoadRegistry(path, error)) return false;
  std::vector<HiveMount> table;
  std::vector<std::string> damaged;
  if (!ReadMountTable(path, table, damaged, error)) return false;
  for (const std::string& line : damaged) PrintLine("velmor: warning: " + line);
  mounts = std::move(table);
  return (mountTableOnly || MountAll(forChange, error)) && TakeDefects(forChange, error);
}

namespace {

void Warn(const std::vector<std::string>& defects) {
  for (const std::string& defect : defects)
    PrintLine("velmor: warning: " + defect + " (read as it is; velmor does not write a hive damaged so)");
}

}  // namespace

void WarnOfHiveDefects() { Warn(host::hive::TakeHiveDefects()); }

bool RegistrySession::TakeDefects(bool forChange, std::string& error) {
  const std::vector<std::string> defects = host::hive::TakeHiveDefects();
  // A command that changes the registry would have to write them back; it does not start.
  // The mount table's own commands write no hive.
  if (forChange && !mountTableOnly && !defects.empty()) {
    error = defects.front() + " (a hive damaged so is read, never written)";
    return false;
  }
  Warn(defects);
  return true;
}

bool RegistrySession::Read(const std::string& hivePath, host::hive::StoredRegistry& registry, std::string& error) {
  path = hivePath.empty() ? host::hive::DefaultHivePath() : hivePath;
  Activity reading("read the registry " + path);
  std::vector<HiveMount> table;
  std::vector<std::string> damaged;
  if (!ReadMountTable(path, table, damaged, error)) return false;
  if (table.empty() && !damaged.empty()) {
    for (const std::string& line : damaged) PrintLine("velmor: warning: " + line);
  }
  if (table.empty())
    return Lock(false, error) && host::hive::ReadRegistry(path, registry, error) && TakeDefects(false, error);
  // With mounts the registry is put together in the platform registry, as a command sees it.
  if (!Open(hivePath, false, error)) return false;
  registry = Snapshot();
  return true;
}

bool RegistrySession::OpenHiveFile(const std::string& file, HKEY parent, const std::u16string& name,
                                   bool forChange, std::string& error) {
  path = file;
  ownHive = false;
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
  return MountAll(forChange, error) && TakeDefects(forChange, error);
}

bool RegistrySession::MountAll(bool forChange, std::string& error) {
  std::vector<HiveMount> wanted = std::move(mounts);
  mounts.clear();
  for (const HiveMount& mount : wanted) {
    Activity loading("load the hive " + mount.file + " mounted as " + MountKeyText(mount));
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

host::hive::StoredRegistry RegistrySession::Snapshot() const {
  host::hive::StoredRegistry registry = host::hive::SnapshotRegistry();
  for (const HiveMount& mount : mounts) {
    const char* rootName = mount.parent == HKEY_USERS ? "HKEY_USERS" : "HKEY_LOCAL_MACHINE";
    HKEY key = nullptr;
    if (RegOpenKeyExW(mount.parent, mount.name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    host::registry::StoredKey content = host::registry::SnapshotKey(key);
    RegCloseKey(key);
    for (host::registry::StoredKey& root : registry.subkeys) {
      if (host::text::Utf16ToUtf8Lossy(root.name) != rootName) continue;
      // In the registry's enumeration order: by upper-cased name.
      const std::u16string folded = host::text::UpperName(content.name);
      auto at = root.subkeys.begin();
      while (at != root.subkeys.end() && host::text::UpperName(at->name) < folded) ++at;
      root.subkeys.insert(at, std::move(content));
      break;
    }
  }
  return registry;
}

bool RegistrySession::Save(std::string& error) {
  Activity saving("save the registry " + path);
  // Every hive that changed is written in one go, so that a change spanning several lands
  // in all of them or in none.
  host::hive::HiveCommit commit(CommitRecordPath(path));
  for (const HiveMount& mount : mounts) {
    std::string reason;
    if (!host::hive::SaveMountedHive(mount.parent, mount.name, reason, nullptr, &commit)) {
      error = MountKeyText(mount) + ": " + reason;
      return false;
    }
  }
  // Velmor's own hive never holds the mounted keys: they belong to their files.
  UnmountAll();
  if (ownHive && !host::hive::SaveRegistry(path, error, &commit)) return false;
  return commit.Run(error);
}

}  // namespace velmor::tools
