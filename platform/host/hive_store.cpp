// The platform registry and the hive file: the registry as one tree to save, a tree read
// from a hive put in its place.
#include "platform/host/hive_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/host/text_unicode.h"

namespace velmor::host::hive {

StoredRegistry SnapshotRegistry() {
  StoredRegistry top;
  top.subkeys.reserve(registry::StoredRoots().size());
  for (const registry::StoredRoot& root : registry::StoredRoots()) {
    top.subkeys.push_back(registry::Snapshot(root.key));
    top.subkeys.back().name.assign(root.name, root.name + std::strlen(root.name));
  }
  return top;
}

void RestoreRegistry(const StoredRegistry& registry) {
  static const StoredKey kEmpty;
  for (const registry::StoredRoot& root : registry::StoredRoots()) {
    const std::u16string name(root.name, root.name + std::strlen(root.name));
    // The root's own name is not restored; its content is taken as it stands, uncopied.
    const StoredKey* content = &kEmpty;
    for (const StoredKey& child : registry.subkeys)
      if (text::SameName(child.name, name)) content = &child;
    registry::Restore(root.key, *content);
  }
}

bool LoadRegistry(const std::string& path, std::string& error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    registry::ResetToFresh();
    return true;
  }
  StoredRegistry stored;
  if (!ReadHiveFile(path, stored, error)) return false;
  RestoreRegistry(stored);
  return true;
}

bool ReadRegistry(const std::string& path, StoredRegistry& registry, std::string& error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    registry::ResetToFresh();
    registry = SnapshotRegistry();
    return true;
  }
  StoredRegistry stored;
  if (!ReadHiveFile(path, stored, error)) return false;
  registry = StoredRegistry{};
  registry.subkeys.resize(registry::StoredRoots().size());
  for (size_t i = 0; i < registry::StoredRoots().size(); ++i) {
    const char* name = registry::StoredRoots()[i].name;
    StoredKey& root = registry.subkeys[i];
    // A root the hive holds twice: the later one, as RestoreRegistry takes it.
    for (StoredKey& child : stored.subkeys)
      if (child.name.size() == std::strlen(name) && std::equal(child.name.begin(), child.name.end(), name))
        root = std::move(child);
    root.name.assign(name, name + std::strlen(name));
  }
  return true;
}

bool SaveRegistry(const std::string& path, std::string& error) {
  return WriteHiveFile(path, SnapshotRegistry(), error);
}

}  // namespace velmor::host::hive
