// Mounted hives: each keeps its file's image, which the mounted key is filled from on first
// use and which a save edits in place and writes back whole.
#include "platform/host/registry/hive_mount.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/host/registry/hive_commit.h"
#include "platform/host/registry/hive_edit.h"
#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/registry/hive_source.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_state.h"
#include "platform/host/registry/registry_tree.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::hive {
namespace {

using registry::Key;
using registry::KeyRef;

// A key name as Windows limits it.
constexpr size_t kMaxNameChars = 255;

struct Mount {
  std::string path;
  std::shared_ptr<HiveSource> source;
  uint32_t root = 0;  // the hive's root key node
  KeyRef key;         // the mounted key in the registry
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
  if (parent != HKEY_LOCAL_MACHINE && parent != HKEY_USERS) {
    error = "hives can be mounted only directly below HKEY_LOCAL_MACHINE or HKEY_USERS";
    return -1;
  }
  return registry::StoredRootIndex(parent);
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

bool MountHive(HKEY parent, std::u16string_view name, const std::string& path, std::string& error,
               HiveOpening* opening) {
  const int root = MountRoot(parent, error);
  if (root < 0 || !ValidName(name, error)) return false;
  auto mount = std::make_unique<Mount>();
  mount->path = path;
  mount->source = std::make_shared<HiveSource>();
  // A hive to be written is rewritten whole, so it is checked whole first, at the cost of
  // reading it once; a reader reads only the keys it reaches. The mounted key sits one level
  // below a root: the hive's keys may go one level less deep than the registry allows.
  HiveOpening plain;
  HiveOpening& how = opening != nullptr ? *opening : plain;
  if (!OpenHiveSource(path, *mount->source, how, how.forChange, registry::kMaxKeyDepth - 1, error)) return false;
  mount->root = mount->source->root;
  std::string reason;

  registry::EnsurePopulated();
  std::lock_guard<std::mutex> mountsGuard(mountsMutex);
  std::string unused;
  const std::u16string folded = text::UpperName(name);
  Find(root, name, unused);  // drops a stale mount of that name
  registry::RegistryState& state = registry::State();
  std::lock_guard<std::mutex> guard(state.mutex);
  Key& top = registry::Filled(*state.roots[root]);
  if (top.children.Find(name) != nullptr) {
    error = "cannot mount " + path + " as '" + Utf8(name) + "': a key of that name exists";
    return false;
  }
  KeyRef key = Key::Make(name);
  key->parent = &top;
  key->depth = 1;
  key->mountPoint = true;
  if (!MakeLazy(*key, mount->source, mount->root, reason)) {
    error = path + ": " + reason;
    return false;
  }
  top.children.Insert(key);
  registry::NoteChange(state);
  mount->key = key;
  Mounts()[{root, folded}] = std::move(mount);
  return true;
}

bool SaveMountedHive(HKEY parent, std::u16string_view name, std::string& error, bool* changed,
                     HiveCommit* commit) {
  if (changed) *changed = false;
  const int root = MountRoot(parent, error);
  if (root < 0) return false;
  std::lock_guard<std::mutex> mountsGuard(mountsMutex);
  Mount* mount = Find(root, name, error);
  if (!mount) return false;
  bool edited = false;
  {
    registry::RegistryState& state = registry::State();
    std::lock_guard<std::mutex> guard(state.mutex);
    std::string reason;
    if (!EditInPlace(*mount->source, *mount->key, mount->root, registry::CurrentFileTime(), edited, reason)) {
      error = mount->path + ": " + reason;
      return false;
    }
  }
  if (!edited && !mount->source->unwritten) return true;
  if (const std::string why = mount->source->Unwritable(); !why.empty()) {
    error = why;
    return false;
  }
  if (mount->source->stale) {
    error = mount->path + ": " + StaleRefusal(mount->source->recovery);
    return false;
  }
  // Saves are serialized by the mounts' lock, so the image does not change while written.
  mount->source->unwritten = true;
  mount->source->image.LoadAll();
  if (changed) *changed = true;
  if (commit) {
    std::shared_ptr<HiveSource> source = mount->source;
    commit->Add(mount->path, source->image.data(), source->image.size(), source,
                [source] { source->unwritten = false; });
    return true;
  }
  if (!ReplaceHiveFile(mount->path, mount->source->image.data(), mount->source->image.size(), error)) {
    if (changed) *changed = false;
    return false;
  }
  mount->source->unwritten = false;
  return true;
}

bool SaveMountedHiveAs(HKEY parent, std::u16string_view name, const std::string& path, std::string& error) {
  const int root = MountRoot(parent, error);
  if (root < 0) return false;
  std::lock_guard<std::mutex> mountsGuard(mountsMutex);
  Mount* mount = Find(root, name, error);
  if (!mount) return false;
  HiveSource& source = *mount->source;
  if (source.stale) {
    error = mount->path + ": " + StaleRefusal(source.recovery);
    return false;
  }
  {
    registry::RegistryState& state = registry::State();
    std::lock_guard<std::mutex> guard(state.mutex);
    std::string reason;
    bool edited = false;
    if (!EditInPlace(source, *mount->key, mount->root, registry::CurrentFileTime(), edited, reason)) {
      error = mount->path + ": " + reason;
      return false;
    }
  }
  source.image.LoadAll();
  std::string reason;
  uint32_t checkedRoot = 0;
  if (!CheckHive(source.image.data(), source.image.size(), registry::kMaxKeyDepth - 1, checkedRoot, reason)) {
    error = mount->path + ": not a registry hive, or a damaged one: " + reason;
    return false;
  }
  return ReplaceHiveFile(path, source.image.data(), source.image.size(), error);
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
    top.children.Erase(name);
    registry::MarkDeletedTree(*mount->key);
    registry::NoteChange(state);
  }
  Mounts().erase({root, text::UpperName(name)});
  return true;
}

}  // namespace velmor::host::hive
