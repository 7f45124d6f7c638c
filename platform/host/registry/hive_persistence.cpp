// The platform registry and the hive file: the registry as one tree to save, a tree read
// from a hive put in its place.
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/registry/hive_edit.h"
#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_live_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/host/registry/hive_commit.h"
#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_location.h"
#include "platform/host/registry/hive_source.h"
#include "platform/host/registry/registry_handles.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_state.h"
#include "platform/host/registry/registry_tree.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::hive {
namespace {

std::mutex damageMutex;
std::vector<HiveDamage>& DamageMet() {
  static auto* met = new std::vector<HiveDamage>;
  return *met;
}

// The hive's root key, then one key per stored root, then keys as deep as Windows allows.
constexpr size_t kHiveDepth = 1 + registry::kMaxKeyDepth;
constexpr uint32_t kNoNode = 0xFFFFFFFF;

// The registry's own hive as last loaded: its image, which the stored roots are filled from
// on first use and which a save to the same path edits in place.
struct OwnHive {
  std::string path;
  std::shared_ptr<HiveSource> source;
  uint32_t rootNodes[6] = {kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode};  // by root index
};
std::mutex ownMutex;
std::unique_ptr<OwnHive>& Own() {
  static auto* own = new std::unique_ptr<OwnHive>;
  return *own;
}

// Opens the registry's own hive at `path` and finds the node of each stored root it holds.
bool OpenOwnHive(const std::string& path, OwnHive& own, HiveOpening& opening, std::string& error) {
  own.path = path;
  own.source = std::make_shared<HiveSource>();
  HiveSource& source = *own.source;
  if (!OpenHiveSource(path, source, opening, false, kHiveDepth, error)) return false;
  std::string reason;
  KeyRecord top, child;
  if (!ReadKeyRecord(source.image.data(), source.image.size(), source.root, true, top, reason, source.Reading())) {
    error = path + ": not a registry hive, or a damaged one: " + reason;
    return false;
  }
  if (!top.key.values.empty()) {
    error = path + ": not a velmor registry hive (values at its root)";
    return false;
  }
  for (uint32_t nk : top.subkeys) {
    if (!ReadKeyRecord(source.image.data(), source.image.size(), nk, false, child, reason, source.Reading()) ||
        !source.Adopts(source.root, nk, child.parent, reason)) {
      error = path + ": not a registry hive, or a damaged one: " + reason;
      return false;
    }
    const registry::StoredRoot* found = nullptr;
    for (const registry::StoredRoot& stored : registry::StoredRoots())
      if (text::SameName(child.key.name, std::u16string(stored.name, stored.name + std::strlen(stored.name))))
        found = &stored;
    if (!found) {
      error = path + ": not a velmor registry hive (unknown root key '" + text::Utf16ToUtf8Lossy(child.key.name) +
              "')";
      return false;
    }
    // A root the hive holds twice: the later one, as a restore takes it.
    own.rootNodes[registry::StoredRootIndex(found->key)] = nk;
  }
  return true;
}

// Whether there is a hive at `path`; false with `error` left empty when there is none, set
// when the path cannot be followed.
bool HiveExists(const std::string& path, std::string& error) {
  error.clear();
  FileLocation location;
  return LocateFile(path, false, location, error) && location.exists;
}

}  // namespace

void NoteHiveDamage(HiveDamage damage) {
  std::lock_guard<std::mutex> guard(damageMutex);
  DamageMet().push_back(std::move(damage));
}

std::vector<HiveDamage> TakeHiveDamage() {
  std::lock_guard<std::mutex> guard(damageMutex);
  return std::exchange(DamageMet(), {});
}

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

bool LoadRegistry(const std::string& path, std::string& error, HiveOpening* opening) {
  std::lock_guard<std::mutex> ownGuard(ownMutex);
  Own().reset();
  if (!HiveExists(path, error)) {
    if (!error.empty()) return false;
    registry::ResetToFresh();
    return true;
  }
  auto own = std::make_unique<OwnHive>();
  HiveOpening plain;
  if (!OpenOwnHive(path, *own, opening != nullptr ? *opening : plain, error)) return false;
  // What is loaded is the registry now; the fresh content is not added on top of it.
  registry::MarkPopulated();
  registry::RegistryState& state = registry::State();
  std::lock_guard<std::mutex> guard(state.mutex);
  registry::NoteChange(state);  // held while the roots are replaced, so readers wait for all of it
  for (const registry::StoredRoot& stored : registry::StoredRoots()) {
    const int index = registry::StoredRootIndex(stored.key);
    registry::Key& root = *state.roots[index];
    // Mounted hives stay; everything else the root held is replaced by the hive's content.
    std::vector<registry::KeyRef> mounts;
    for (registry::KeyRef& child : root.children.TakeAll()) {
      if (child->mountPoint)
        mounts.push_back(std::move(child));
      else
        registry::MarkDeletedTree(*child);
    }
    std::sort(mounts.begin(), mounts.end(), [](const registry::KeyRef& a, const registry::KeyRef& b) {
      return registry::CompareFolded(a->Name(), b->Name()) < 0;
    });
    root.children.Assign(std::move(mounts));
    root.values.clear();
    registry::ForgetSource(root);
    const uint32_t nk = own->rootNodes[index];
    if (nk == kNoNode) {
      root.lastWriteTime = registry::CurrentFileTime();
      continue;
    }
    KeyRecord record;
    std::string reason;
    if (!ReadKeyRecord(own->source->image.data(), own->source->image.size(), nk, false, record, reason,
                       own->source->Reading())) {
      error = path + ": " + reason;
      return false;
    }
    root.lastWriteTime = record.key.lastWriteTime;
    root.source = own->source;
    root.cell = nk;
    root.lazy = true;
  }
  Own() = std::move(own);
  return true;
}

bool ReadRegistry(const std::string& path, StoredRegistry& registry, std::string& error) {
  if (!HiveExists(path, error)) {
    if (!error.empty()) return false;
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

bool SaveKeyAsHive(HKEY handle, const std::string& path, std::string& error) {
  registry::EnsurePopulated();
  registry::RegistryState& state = registry::State();
  std::lock_guard<std::mutex> guard(state.mutex);
  registry::KeyRef key = registry::KeyBehind(state, handle);
  if (!key || key->deleted || key->pseudo) {
    error = "the key cannot be read";
    return false;
  }
  return WriteHiveFile(path, LiveTree(*key), error);
}

bool SaveRegistry(const std::string& path, std::string& error, HiveCommit* commit) {
  std::lock_guard<std::mutex> ownGuard(ownMutex);
  std::unique_ptr<OwnHive>& own = Own();
  // The hive this registry was loaded from is edited in place: what was never read from it
  // is not looked at, and a registry with no change leaves the file as it is.
  if (own && !own->source->Unwritable().empty()) {
    // Part of the hive could not be read, and writing the registry now would drop it; or a
    // strict reader refuses it, and a hive damaged so is not written.
    error = own->source->Unwritable();
    return false;
  }
  if (own && own->source->stale) {
    error = own->path + ": " + StaleRefusal(own->source->recovery);
    return false;
  }
  if (own && own->path == path && !own->source->editFailed) {
    bool edited = false, inPlace = true;
    {
      registry::RegistryState& state = registry::State();
      std::lock_guard<std::mutex> guard(state.mutex);
      const uint64_t now = registry::CurrentFileTime();
      for (const registry::StoredRoot& stored : registry::StoredRoots()) {
        const int index = registry::StoredRootIndex(stored.key);
        registry::Key& root = *state.roots[index];
        const uint32_t nk = own->rootNodes[index];
        if (nk == kNoNode) {
          // A root the hive lacks gets a node only from a whole write.
          registry::Filled(root).children.ForEach(
              [&inPlace](const registry::KeyRef& child) { inPlace = inPlace && child->mountPoint; });
          inPlace = inPlace && root.values.empty();
          continue;
        }
        bool changed = false;
        std::string reason;
        if (!EditInPlace(*own->source, root, nk, now, changed, reason)) {
          inPlace = false;
          break;
        }
        edited = edited || changed;
      }
    }
    if (inPlace) {
      if (!edited && !own->source->unwritten) return true;
      own->source->unwritten = true;
      if (commit) return WriteHiveInPlace(path, own->source, error, commit);
      if (!WriteHiveInPlace(path, own->source, error)) return false;
      own->source->unwritten = false;
      return true;
    }
  }
  // Written whole, straight from the live registry: a copy would double the memory a large
  // registry takes while it is saved. The registry no longer matches any image.
  own.reset();
  registry::EnsurePopulated();
  registry::RegistryState& state = registry::State();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (!commit) return WriteHiveFile(path, LiveTree(state), error);
  std::vector<unsigned char> bytes;
  if (!LayOutHive(path, LiveTree(state), bytes, error)) return false;
  commit->Add(path, std::move(bytes));
  return true;
}

}  // namespace velmor::host::hive
