// The live registry as the hive writer walks it: the writer reads keys, values and data in
// place, so a whole save needs no second copy of a large registry.
#include <algorithm>
#include <cstring>

#include "platform/host/registry/hive_live_tree.h"
#include "platform/host/registry/hive_source.h"

namespace velmor::host::hive {

using registry::Key;
using registry::KeyRef;

// Makes a view of one key and everything below it; only a depth-0 key is recorded as a Root, so
// its mounted hives are left out and it keeps its own name, while any deeper key lists its subkeys
// straight from Open.
LiveTree::LiveTree(Key& key) : top(&key) {
  // Mounted hives hang right below the roots, so only a root can have any to leave out.
  if (key.depth == 0) AddRoot(key, std::u16string(key.Name()));
}

// `top` is the state itself, an opaque node that every method compares against; one Root is added
// per stored root, its ASCII name widened char by char to UTF-16.
LiveTree::LiveTree(registry::RegistryState& whole) : top(&whole), state(&whole) {
  for (const registry::StoredRoot& root : registry::StoredRoots())
    AddRoot(*whole.roots[registry::StoredRootIndex(root.key)],
            std::u16string(root.name, root.name + std::strlen(root.name)));
}

void LiveTree::AddRoot(Key& key, std::u16string name) {
  Root root{&key, std::move(name), {}};
  for (const KeyRef& child : Open(&key).children.Sorted())
    if (!child->mountPoint) root.subkeys.push_back(child.get());
  roots.push_back(std::move(root));
}

Key& LiveTree::Open(Node node) const {
  // Nodes are the Key pointers this view hands out; const is cast away because filling a lazy key
  // changes it.
  Key& key = *const_cast<Key*>(static_cast<const Key*>(node));
  // The source is recorded before filling because ExpandKey moves key.source out; checking back()
  // first skips the linear search when consecutive keys share one image.
  if (key.lazy && key.source && (sources.empty() || sources.back() != key.source) &&
      std::find(sources.begin(), sources.end(), key.source) == sources.end())
    sources.push_back(key.source);
  return registry::Filled(key);
}

const LiveTree::Root* LiveTree::RootOf(Node node) const {
  for (const Root& root : roots)
    if (root.key == node) return &root;
  return nullptr;
}

std::u16string_view LiveTree::Name(Node node) const {
  // The unnamed top has no name, no time and no values.
  if (state != nullptr && node == top) return {};
  if (const Root* root = RootOf(node)) return root->name;
  return static_cast<const Key*>(node)->Name();
}

uint64_t LiveTree::LastWriteTime(Node node) const {
  if (state != nullptr && node == top) return 0;
  return static_cast<const Key*>(node)->lastWriteTime;
}

size_t LiveTree::ValueCount(Node node) const {
  if (state != nullptr && node == top) return 0;
  return Open(node).values.size();
}

HiveTree::ValueView LiveTree::ValueAt(Node node, size_t index) const {
  const registry::Value& value = Open(node).values[index];
  return {value.Name(), value.Type(), value.Data(), value.Size()};
}

size_t LiveTree::SubkeyCount(Node node) const {
  if (state != nullptr && node == top) return roots.size();
  if (const Root* root = RootOf(node)) return root->subkeys.size();
  return Open(node).children.size();
}

HiveTree::Node LiveTree::SubkeyAt(Node node, size_t index) const {
  // The top's subkeys are the stored roots, in StoredRoots() order.
  if (state != nullptr && node == top) return roots[index].key;
  if (const Root* root = RootOf(node)) return root->subkeys[index];
  return Open(node).children.Sorted()[index].get();
}

bool LiveTree::Complete(std::string& error) const {
  // ExpandKey records what it could not read in source->damage; only images met during the walk
  // are checked, so this is asked after the walk.
  for (const std::shared_ptr<HiveSource>& source : sources) {
    if (!source->damage.empty()) {
      error = "damaged registry hive: " + source->damage;
      return false;
    }
  }
  return true;
}

}  // namespace velmor::host::hive
