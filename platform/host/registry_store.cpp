// The registry's contents as plain data: a deep copy of a root for saving, and putting a
// saved copy back in place, so that keys that stay keep their open handles.
#include "platform/host/registry_store.h"

#include "platform/host/registry_tree.h"
#include "platform/host/text_unicode.h"

namespace velmor::host::registry {
namespace {

// Both walks below recurse once per level; the tree is never deeper than kMaxKeyDepth, and
// content deeper than that is not restored.
StoredKey Copy(const Key& constKey) {
  // Copying reads the whole key: one not yet filled from its hive is filled now.
  const Key& key = Filled(const_cast<Key&>(constKey));
  StoredKey stored;
  stored.name = key.name;
  stored.lastWriteTime = key.lastWriteTime;
  stored.values.reserve(key.values.size());
  for (const Value& value : key.values) stored.values.push_back({value.name, value.type, value.data});
  stored.subkeys.reserve(key.children.size());
  for (const auto& [folded, child] : key.children)
    if (!child->mountPoint) stored.subkeys.push_back(Copy(*child));
  return stored;
}

// Makes `key` hold exactly `content`: children with the same name (ignoring case) are kept
// and refilled, the others deleted or created. Names the registry cannot hold (an empty key
// name, which would stand for its parent) and keys below the deepest level are left out.
void Merge(Key& key, const StoredKey& content) {
  // `content` replaces whatever the key would have been filled with; children never filled
  // have no handles to keep.
  ForgetSource(key);
  key.values.clear();
  std::map<std::u16string, size_t> valueAt;
  for (const StoredValue& stored : content.values) {
    std::u16string folded = text::UpperName(stored.name);
    auto [at, added] = valueAt.emplace(folded, key.values.size());
    if (added) key.values.push_back({stored.name, stored.type, {}});
    // The same name twice: the later one wins, in the place of the first.
    Value& value = key.values[at->second];
    value.type = stored.type;
    value.data = stored.data;
  }

  std::map<std::u16string, KeyRef> children;
  for (const StoredKey& stored : content.subkeys) {
    if (stored.name.empty() || key.depth >= kMaxKeyDepth) continue;
    std::u16string folded = text::UpperName(stored.name);
    KeyRef child;
    auto found = key.children.find(folded);
    if (found != key.children.end() && found->second->mountPoint) continue;  // a mounted hive stays
    if (found != key.children.end()) {
      child = found->second;
      key.children.erase(found);
    } else if (auto again = children.find(folded); again != children.end()) {
      child = again->second;  // the same name twice in the content: the later one wins
    } else {
      child = std::make_shared<Key>();
      child->parent = &key;
    }
    child->name = stored.name;
    child->depth = key.depth + 1;
    Merge(*child, stored);
    children[folded] = child;
  }
  for (auto& [folded, gone] : key.children) {
    if (gone->mountPoint) children[folded] = gone;
    else MarkDeletedTree(*gone);
  }
  key.children = std::move(children);
  ++key.childrenVersion;
  key.lastWriteTime = content.lastWriteTime != 0 ? content.lastWriteTime : CurrentFileTime();
}

}  // namespace

StoredKey CopyKey(const Key& key) { return Copy(key); }

const std::vector<StoredRoot>& StoredRoots() {
  static const std::vector<StoredRoot> roots = {
      {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
      {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
      {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
      {HKEY_USERS, "HKEY_USERS"},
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
    state.roots[index]->name.clear();
  }
  // What was restored is the registry now; the fresh content is not added on top of it.
  MarkPopulated();
}

}  // namespace velmor::host::registry
