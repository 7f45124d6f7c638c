// The registry's contents as plain data: a deep copy of a root or of one key for saving, and
// putting a saved copy back in place, so that keys that stay keep their open handles.
#include "platform/host/registry/registry_snapshot.h"

#include <algorithm>
#include <unordered_map>

#include "platform/host/registry/hive_source.h"
#include "platform/host/registry/registry_handles.h"
#include "platform/host/registry/registry_state.h"
#include "platform/host/registry/registry_tree.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::registry {
namespace {

// Both walks below recurse once per level; the tree is never deeper than kMaxKeyDepth, and
// content deeper than that is not restored.
StoredKey Copy(const Key& constKey) {
  // Copying reads the whole key: one not yet filled from its hive is filled now.
  const Key& key = Filled(const_cast<Key&>(constKey));
  StoredKey stored;
  stored.name = key.Name();
  stored.lastWriteTime = key.lastWriteTime;
  stored.values.reserve(key.values.size());
  for (const Value& value : key.values)
    stored.values.push_back({std::u16string(value.Name()), value.Type(),
                             std::vector<BYTE>(value.Data(), value.Data() + value.Size())});
  stored.subkeys.reserve(key.children.size());
  for (const KeyRef& child : key.children.Sorted())
    if (!child->mountPoint) stored.subkeys.push_back(Copy(*child));
  return stored;
}

// The subkeys of `content` that `key` can hold, in the registry's order; of two with the
// same name the later one wins, so only the last of a run of equal names is taken.
std::vector<const StoredKey*> WantedSubkeys(const Key& key, const StoredKey& content) {
  std::vector<const StoredKey*> wanted;
  wanted.reserve(content.subkeys.size());
  if (key.depth < kMaxKeyDepth)
    for (const StoredKey& stored : content.subkeys)
      if (!stored.name.empty()) wanted.push_back(&stored);
  auto before = [](const StoredKey* a, const StoredKey* b) { return CompareFolded(a->name, b->name) < 0; };
  if (!std::is_sorted(wanted.begin(), wanted.end(), before))
    std::stable_sort(wanted.begin(), wanted.end(), before);
  return wanted;
}

// The child of `key` that is to hold `stored`: the existing one of that name, kept with its
// open handles, else a new one. Marks the existing one kept.
KeyRef ChildFor(Key& key, const std::vector<KeyRef>& existing, bool exists, size_t at, std::vector<bool>& kept,
                const StoredKey& stored) {
  KeyRef child;
  if (exists) {
    child = existing[at];
    kept[at] = true;
    child->Rename(stored.name);
  } else {
    child = Key::Make(stored.name);
    child->parent = &key;
  }
  child->depth = static_cast<uint16_t>(key.depth + 1);
  return child;
}

// The existing children not kept: mounted hives the content does not name stay, in their
// place in the order; the others are deleted.
void KeepMountsDropRest(const std::vector<KeyRef>& existing, const std::vector<bool>& kept,
                        std::vector<KeyRef>& children) {
  const size_t placed = children.size();
  for (size_t i = 0; i < existing.size(); ++i) {
    if (kept[i]) continue;
    if (existing[i]->mountPoint)
      children.push_back(existing[i]);
    else
      MarkDeletedTree(*existing[i]);
  }
  if (children.size() != placed)
    std::inplace_merge(children.begin(), children.begin() + static_cast<long>(placed), children.end(),
                       [](const KeyRef& a, const KeyRef& b) { return CompareFolded(a->Name(), b->Name()) < 0; });
}

// Makes `key` hold exactly `content`: children with the same name (ignoring case) are kept
// and refilled, the others deleted or created. Names the registry cannot hold (an empty key
// name, which would stand for its parent) and keys below the deepest level are left out.
void Merge(Key& key, const StoredKey& content) {
  // `content` replaces whatever the key would have been filled with; children never filled
  // have no handles to keep.
  ForgetSource(key);
  SetValues(key, content.values);

  const std::vector<const StoredKey*> wanted = WantedSubkeys(key, content);
  const std::vector<KeyRef>& existing = key.children.Sorted();
  std::vector<KeyRef> children;
  children.reserve(wanted.size());
  std::vector<bool> kept(existing.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (i + 1 < wanted.size() && CompareFolded(wanted[i]->name, wanted[i + 1]->name) == 0) continue;
    const StoredKey& stored = *wanted[i];
    bool exists;
    size_t at = ChildPosition(existing, stored.name, &exists);
    if (exists && existing[at]->mountPoint) {
      kept[at] = true;  // a mounted hive stays as it is
      children.push_back(existing[at]);
      continue;
    }
    KeyRef child = ChildFor(key, existing, exists, at, kept, stored);
    Merge(*child, stored);
    children.push_back(std::move(child));
  }
  KeepMountsDropRest(existing, kept, children);
  key.children.Assign(std::move(children));
  key.lastWriteTime = content.lastWriteTime != 0 ? content.lastWriteTime : CurrentFileTime();
}

}  // namespace

// Sets `key`'s values to `values`. The same value name twice: the later one wins, in the
// place of the first. Few values are compared in place; many through an index of their
// upper-cased names.
void SetValues(Key& key, const std::vector<StoredValue>& values) {
  key.values.clear();
  key.values.reserve(values.size());
  std::unordered_map<std::u16string, size_t> valueAt;
  const bool indexed = values.size() > 16;
  for (const StoredValue& stored : values) {
    Value* same = nullptr;
    if (indexed) {
      auto [at, added] = valueAt.emplace(text::UpperName(stored.name), key.values.size());
      if (!added) same = &key.values[at->second];
    } else {
      for (Value& value : key.values)
        if (text::SameName(value.Name(), stored.name)) same = &value;
    }
    if (same != nullptr)
      same->Set(stored.type, stored.data.data(), stored.data.size());
    else
      key.values.emplace_back(stored.name, stored.type, stored.data.data(), stored.data.size());
  }
}

StoredKey CopyKey(const Key& key) { return Copy(key); }

const std::vector<StoredRoot>& StoredRoots() {
  static const std::vector<StoredRoot> roots = {
      {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},     {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
      {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},   {HKEY_USERS, "HKEY_USERS"},
      {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
  };
  return roots;
}

StoredKey Snapshot(HKEY root) {
  EnsurePopulated();
  int index = StoredRootIndex(root);
  RegistryState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (index < 0 || state.roots[index]->pseudo) return {};
  StoredKey copy = Copy(*state.roots[index]);
  copy.name.clear();
  return copy;
}

void Restore(HKEY root, const StoredKey& content) {
  int index = StoredRootIndex(root);
  RegistryState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    if (index < 0 || state.roots[index]->pseudo) return;
    Merge(*state.roots[index], content);
    NoteChange(state);
  }
  // What was restored is the registry now; the fresh content is not added on top of it.
  MarkPopulated();
}

std::u16string StoredName(HKEY handle) {
  RegistryState& state = PopulatedState();
  std::lock_guard<std::mutex> guard(state.mutex);
  KeyRef key = KeyBehind(state, handle);
  return key ? std::u16string(key->Name()) : std::u16string();
}

StoredKey SnapshotKey(HKEY handle) {
  RegistryState& state = PopulatedState();
  std::lock_guard<std::mutex> guard(state.mutex);
  KeyRef key = KeyBehind(state, handle);
  if (!key || key->pseudo) return {};
  return CopyKey(*key);
}

}  // namespace velmor::host::registry
