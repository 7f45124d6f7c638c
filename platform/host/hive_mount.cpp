// Mounted hives: each keeps its file's image and what was read from it, so that a save can
// edit the image in place and write it back whole.
#include "platform/host/hive_mount.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/host/hive_format.h"
#include "platform/host/hive_store.h"
#include "platform/host/registry_store.h"
#include "platform/host/registry_tree.h"
#include "platform/host/text_unicode.h"

namespace velmor::host::hive {
namespace {

using registry::Key;
using registry::KeyRef;

// A key name as Windows limits it.
constexpr size_t kMaxNameChars = 255;

struct Mount {
  std::string path;
  std::vector<unsigned char> image;  // the file as last read or written
  StoredKey was;                     // what the image holds
  KeyCells cells;                    // where it holds it
  KeyRef key;                        // the mounted key in the registry
};

std::mutex mountsMutex;
// By root index and upper-cased name.
std::map<std::pair<int, std::u16string>, std::unique_ptr<Mount>>& Mounts() {
  static auto* mounts = new std::map<std::pair<int, std::u16string>, std::unique_ptr<Mount>>;
  return *mounts;
}

std::string Utf8(std::u16string_view name) { return text::Utf16ToUtf8Lossy(name); }

// The root index for a mount's parent; -1 (with `error`) for any key but the two roots
// Windows mounts hives under.
int MountRoot(HKEY parent, std::string& error) {
  const int index = registry::StoredRootIndex(parent);
  if (parent != HKEY_LOCAL_MACHINE && parent != HKEY_USERS) {
    error = "hives can be mounted only directly below HKEY_LOCAL_MACHINE or HKEY_USERS";
    return -1;
  }
  return index;
}

bool ValidName(std::u16string_view name, std::string& error) {
  if (name.empty()) {
    error = "a mounted hive needs a key name";
    return false;
  }
  if (name.size() > kMaxNameChars) {
    error = "key name '" + Utf8(name) + "' longer than " + std::to_string(kMaxNameChars) + " characters";
    return false;
  }
  if (name.find(u'\\') != std::u16string_view::npos) {
    error = "key name '" + Utf8(name) + "' holds a backslash; a hive is mounted one level below its root";
    return false;
  }
  return true;
}

// The mount `name` names, or null with `error`. A mount whose key the registry dropped (a
// test reset it) is forgotten here too.
Mount* Find(int root, std::u16string_view name, std::string& error) {
  auto& mounts = Mounts();
  auto found = mounts.find({root, text::UpperName(name)});
  if (found != mounts.end() && found->second->key->deleted) {
    mounts.erase(found);
    found = mounts.end();
  }
  if (found == mounts.end()) {
    error = "no hive is mounted as '" + Utf8(name) + "'";
    return nullptr;
  }
  return found->second.get();
}

}  // namespace

bool MountHive(HKEY parent, std::u16string_view name, const std::string& path, std::string& error) {
  const int root = MountRoot(parent, error);
  if (root < 0 || !ValidName(name, error)) return false;
  auto mount = std::make_unique<Mount>();
  mount->path = path;
  if (!ReadHiveBytes(path, mount->image, error)) return false;
  // The mounted key sits one level below a root, so the hive's keys may go one level less
  // deep than the registry allows.
  std::string reason;
  if (!ReadHive(mount->image.data(), mount->image.size(), registry::kMaxKeyDepth - 1, mount->was, mount->cells,
                reason)) {
    error = path + ": not a registry hive, or a damaged one: " + reason;
    return false;
  }

  registry::EnsurePopulated();
  std::lock_guard<std::mutex> mountsGuard(mountsMutex);
  std::string unused;
  const std::u16string folded = text::UpperName(name);
  Find(root, name, unused);  // drops a stale mount of that name
  registry::RegistryState& state = registry::State();
  std::lock_guard<std::mutex> guard(state.mutex);
  Key& top = *state.roots[root];
  if (top.children.count(folded)) {
    error = "cannot mount " + path + " as '" + Utf8(name) + "': a key of that name exists";
    return false;
  }
  auto key = std::make_shared<Key>();
  key->parent = &top;
  key->depth = 1;
  key->mountPoint = true;
  registry::FillKey(*key, mount->was);
  key->name = std::u16string(name);
  top.children[folded] = key;
  ++top.childrenVersion;
  mount->key = key;
  Mounts()[{root, folded}] = std::move(mount);
  return true;
}

bool SaveMountedHive(HKEY parent, std::u16string_view name, std::string& error, bool* changed) {
  if (changed) *changed = false;
  const int root = MountRoot(parent, error);
  if (root < 0) return false;
  std::lock_guard<std::mutex> mountsGuard(mountsMutex);
  Mount* mount = Find(root, name, error);
  if (!mount) return false;
  StoredKey now;
  {
    registry::RegistryState& state = registry::State();
    std::lock_guard<std::mutex> guard(state.mutex);
    now = registry::CopyKey(*mount->key);
  }
  // The edit works on a copy, so a refusal leaves the mount as it was.
  std::vector<unsigned char> image = mount->image;
  bool edited = false;
  std::string reason;
  if (!EditHive(image, mount->was, mount->cells, now, registry::CurrentFileTime(), edited, reason)) {
    error = mount->path + ": " + reason;
    return false;
  }
  if (!edited) return true;
  if (!ReplaceHiveFile(mount->path, image, error)) return false;
  if (changed) *changed = true;
  // What the file holds now, and where, for the next save.
  StoredKey was;
  KeyCells cells;
  if (!ReadHive(image.data(), image.size(), registry::kMaxKeyDepth - 1, was, cells, reason)) {
    error = mount->path + ": the edited hive does not read back: " + reason;
    return false;
  }
  mount->image = std::move(image);
  mount->was = std::move(was);
  mount->cells = std::move(cells);
  return true;
}

bool UnmountHive(HKEY parent, std::u16string_view name, std::string& error) {
  const int root = MountRoot(parent, error);
  if (root < 0) return false;
  std::lock_guard<std::mutex> mountsGuard(mountsMutex);
  Mount* mount = Find(root, name, error);
  if (!mount) return false;
  {
    registry::RegistryState& state = registry::State();
    std::lock_guard<std::mutex> guard(state.mutex);
    Key& top = *state.roots[root];
    top.children.erase(text::UpperName(name));
    ++top.childrenVersion;
    registry::MarkDeletedTree(*mount->key);
  }
  Mounts().erase({root, text::UpperName(name)});
  return true;
}

}  // namespace velmor::host::hive
