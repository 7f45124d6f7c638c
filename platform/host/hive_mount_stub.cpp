// Temporary stand-in for hive mounting, replaced by the hive layer's own.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/host/hive_format.h"
#include "platform/host/hive_mount.h"
#include "platform/host/hive_store.h"
#include "platform/host/text_unicode.h"

namespace velmor::host::hive {
namespace {

// One mounted hive: the path it was read from, the name its root key had in that file, and the
// tree as read at mount time.
struct Mount {
  std::string path;
  std::u16string rootName;
  StoredKey loaded;
};

std::map<std::u16string, Mount>& Mounts() {
  static std::map<std::u16string, Mount> mounts;
  return mounts;
}

// Mounts are keyed by "U\" for HKEY_USERS or "M\" for any other parent, followed by the name with
// only ASCII a to z upper-cased: "Soft" under HKEY_LOCAL_MACHINE gives M\SOFT.
std::u16string Id(HKEY parent, std::u16string_view name) {
  std::u16string id = parent == HKEY_USERS ? u"U\\" : u"M\\";
  for (char16_t c : name) id += (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  return id;
}

bool SameText(const std::u16string& a, std::u16string_view b) {
  return text::SameName(a, std::u16string(b));
}

}  // namespace

// Reads and parses the whole file, refuses when the parent already has a subkey of that name, then
// restores the parent's whole snapshot with the hive's tree added as `name`, sorted as an index
// orders subkeys.
bool MountHive(HKEY parent, std::u16string_view name, const std::string& path, std::string& error) {
  const std::u16string id = Id(parent, name);
  if (Mounts().count(id)) {
    error = "already mounted";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  StoredKey top;
  std::string reason;
  if (!ReadHive(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 1 + kMaxKeyDepth, top, reason)) {
    error = path + ": not a registry hive, or a damaged one: " + reason;
    return false;
  }
  StoredKey root = registry::Snapshot(parent);
  for (const StoredKey& sub : root.subkeys)
    if (SameText(sub.name, name)) {
      error = "a key of that name exists";
      return false;
    }
  // The mount keeps the file's root name so a save can write it back, while the tree in the
  // registry carries `name`.
  Mount mount{path, top.name, top};
  top.name = std::u16string(name);
  root.subkeys.push_back(top);
  SortSubkeysAsIndexed(root);
  registry::Restore(parent, root);
  Mounts()[id] = std::move(mount);
  return true;
}

// Finds the mounted subkey in a fresh snapshot of the parent and gives it back its root name from
// the file. It writes that subkey whole to path + ".tmp", which is then renamed over path.
bool SaveMountedHive(HKEY parent, std::u16string_view name, std::string& error, bool* changed) {
  auto found = Mounts().find(Id(parent, name));
  if (found == Mounts().end()) {
    error = "not mounted";
    return false;
  }
  StoredKey root = registry::Snapshot(parent);
  for (StoredKey& sub : root.subkeys) {
    if (!SameText(sub.name, name)) continue;
    sub.name = found->second.rootName;
    std::vector<unsigned char> out;
    std::string reason;
    if (!WriteHive(sub, 0, 1 + kMaxKeyDepth, out, reason)) {
      error = reason;
      return false;
    }
    const std::string temp = found->second.path + ".tmp";
    std::ofstream file(temp, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    file.close();
    std::rename(temp.c_str(), found->second.path.c_str());
    if (changed) *changed = true;
    return true;
  }
  error = "mount vanished";
  return false;
}

bool UnmountHive(HKEY parent, std::u16string_view name, std::string& error) {
  auto found = Mounts().find(Id(parent, name));
  if (found == Mounts().end()) {
    error = "not mounted";
    return false;
  }
  // Drops the subkey matching `name` from the parent's snapshot and restores the parent without it
  // before forgetting the mount.
  StoredKey root = registry::Snapshot(parent);
  for (size_t i = 0; i < root.subkeys.size(); ++i)
    if (SameText(root.subkeys[i].name, name)) root.subkeys.erase(root.subkeys.begin() + i);
  registry::Restore(parent, root);
  Mounts().erase(found);
  return true;
}

}  // namespace velmor::host::hive
