// The live registry as the hive writer walks it. Host-internal.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_source.h"
#include "platform/host/registry/registry_state.h"
#include "platform/host/registry/registry_tree.h"

namespace velmor::host::hive {

// Part of the live registry as the hive writer walks it, without a copy: one key and
// everything below it, or the whole registry (an unnamed top with the stored roots below it,
// named as StoredRoots() names them). Keys not yet filled from their hive image are filled
// as the writer reaches them; mounted hives belong to their own files and are left out. The
// caller holds the registry's mutex while the view is in use.
class LiveTree final : public HiveTree {
 public:
  explicit LiveTree(registry::Key& top);
  explicit LiveTree(registry::RegistryState& state);

  Node Top() const override { return top; }
  std::u16string_view Name(Node node) const override;
  uint64_t LastWriteTime(Node node) const override;
  size_t ValueCount(Node node) const override;
  ValueView ValueAt(Node node, size_t index) const override;
  size_t SubkeyCount(Node node) const override;
  Node SubkeyAt(Node node, size_t index) const override;
  [[nodiscard]] bool Complete(std::string& error) const override;

 private:
  // A root as shown: its name in the view and its subkeys without mounted hives.
  struct Root {
    const registry::Key* key;
    std::u16string name;
    std::vector<const registry::Key*> subkeys;
  };
  registry::Key& Open(Node node) const;
  const Root* RootOf(Node node) const;
  void AddRoot(registry::Key& key, std::u16string name);

  Node top = nullptr;
  const registry::RegistryState* state = nullptr;  // set for the whole registry
  std::vector<Root> roots;
  // The images keys were filled from during the walk, for Complete().
  mutable std::vector<std::shared_ptr<HiveSource>> sources;
};

}  // namespace velmor::host::hive
