// The registry's contents as plain data: a deep copy of a root for saving, and putting a
// saved copy back in place, so that keys that stay keep their open handles.
#include "platform/host/registry_store.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/host/hive_format.h"
#include "platform/host/registry_tree.h"
#include "platform/host/text_unicode.h"

namespace velmor::host::registry {
namespace {

// Both walks below recurse once per level; the tree is never deeper than kMaxKeyDepth, and
// content deeper than that is not restored.
StoredKey Copy(const Key& key) {
  StoredKey stored;
  stored.name = key.Name();
  stored.lastWriteTime = key.lastWriteTime;
  stored.values.reserve(key.values.size());
  for (const Value& value : key.values)
    stored.values.push_back({std::u16string(value.Name()), value.Type(),
                             std::vector<BYTE>(value.Data(), value.Data() + value.Size())});
  stored.subkeys.reserve(key.children.size());
  for (const KeyRef& child : key.children.Sorted()) stored.subkeys.push_back(Copy(*child));
  return stored;
}

// Makes `key` hold exactly `content`: children with the same name (ignoring case) are kept
// and refilled, the others deleted or created. Names the registry cannot hold (an empty key
// name, which would stand for its parent) and keys below the deepest level are left out.
void Merge(Key& key, const StoredKey& content) {
  // The same value name twice: the later one wins, in the place of the first. Few values
  // are compared in place; many through an index of their upper-cased names.
  key.values.clear();
  key.values.reserve(content.values.size());
  std::unordered_map<std::u16string, size_t> valueAt;
  const bool indexed = content.values.size() > 16;
  for (const StoredValue& stored : content.values) {
    Value* same = nullptr;
    if (indexed) {
      auto [at, added] = valueAt.emplace(text::UpperName(stored.name), key.values.size());
      if (!added) same = &key.values[at->second];
    } else {
      for (Value& value : key.values)
        if (text::SameName(value.Name(), stored.name)) same = &value;
    }
    if (same != nullptr) same->Set(stored.type, stored.data.data(), stored.data.size());
    else key.values.emplace_back(stored.name, stored.type, stored.data.data(), stored.data.size());
  }

  // The subkeys in the registry's order; of two with the same name the later one wins.
  std::vector<const StoredKey*> wanted;
  wanted.reserve(content.subkeys.size());
  if (key.depth < kMaxKeyDepth)
    for (const StoredKey& stored : content.subkeys)
      if (!stored.name.empty()) wanted.push_back(&stored);
  auto before = [](const StoredKey* a, const StoredKey* b) { return CompareFolded(a->name, b->name) < 0; };
  if (!std::is_sorted(wanted.begin(), wanted.end(), before)) std::stable_sort(wanted.begin(), wanted.end(), before);
  const std::vector<KeyRef>& existing = key.children.Sorted();
  std::vector<KeyRef> children;
  children.reserve(wanted.size());
  std::vector<bool> kept(existing.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (i + 1 < wanted.size() && CompareFolded(wanted[i]->name, wanted[i + 1]->name) == 0) continue;
    const StoredKey& stored = *wanted[i];
    bool exists;
    size_t at = ChildPosition(existing, stored.name, &exists);
    KeyRef child;
    if (exists) {
      child = existing[at];  // kept, with its open handles
      kept[at] = true;
      child->Rename(stored.name);
    } else {
      child = Key::Make(stored.name);
      child->parent = &key;
    }
    child->depth = static_cast<uint16_t>(key.depth + 1);
    Merge(*child, stored);
    children.push_back(std::move(child));
  }
  for (size_t i = 0; i < existing.size(); ++i)
    if (!kept[i]) MarkDeletedTree(*existing[i]);
  key.children.Assign(std::move(children));
  key.lastWriteTime = content.lastWriteTime != 0 ? content.lastWriteTime : CurrentFileTime();
}

// The live tree as the hive writer walks it. The top is a node of its own (the state), the
// roots are found by their place in the state and named as StoredRoots() names them.
class LiveTree final : public hive::HiveTree {
 public:
  explicit LiveTree(const RegistryState& state) : state(state) {
    for (const StoredRoot& root : StoredRoots()) {
      roots.push_back(state.roots[StoredRootIndex(root.key)].get());
      rootNames.emplace_back(root.name, root.name + std::strlen(root.name));
    }
  }
  Node Top() const override { return &state; }
  std::u16string_view Name(Node node) const override {
    if (node == &state) return {};
    for (size_t i = 0; i < roots.size(); ++i)
      if (node == roots[i]) return rootNames[i];
    return Of(node).Name();
  }
  uint64_t LastWriteTime(Node node) const override { return node == &state ? 0 : Of(node).lastWriteTime; }
  size_t ValueCount(Node node) const override { return node == &state ? 0 : Of(node).values.size(); }
  ValueView ValueAt(Node node, size_t index) const override {
    const Value& value = Of(node).values[index];
    return {value.Name(), value.Type(), value.Data(), value.Size()};
  }
  size_t SubkeyCount(Node node) const override {
    return node == &state ? roots.size() : Of(node).children.Sorted().size();
  }
  Node SubkeyAt(Node node, size_t index) const override {
    return node == &state ? roots[index] : Of(node).children.Sorted()[index].get();
  }

 private:
  static const Key& Of(Node node) { return *static_cast<const Key*>(node); }
  const RegistryState& state;
  std::vector<const Key*> roots;
  std::vector<std::u16string> rootNames;
};

}  // namespace

void WithRegistryTree(const std::function<void(const hive::HiveTree&)>& use) {
  EnsurePopulated();
  RegistryState& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  use(LiveTree(state));
}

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
  }
  // What was restored is the registry now; the fresh content is not added on top of it.
  MarkPopulated();
}

}  // namespace velmor::host::registry
