// A hive file's image kept in memory while registry keys are read from it on first use and
// saves edit it in place. Shared by the registry's own hive and mounted hives.
// Host-internal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_store.h"
#include "platform/host/registry/registry_tree.h"

namespace velmor::host::hive {

struct HiveSource {
  HiveBytes image;  // checked whole when read
  // What filling a key from the image found wrong (a damaged record); a save then refuses
  // to write, so a half-read key is never taken for a deleted one.
  std::string damage;
  // An edit failed halfway: the image may no longer be whole, so it is never written (the
  // registry's own hive is then written whole from the registry).
  bool editFailed = false;
  // The image holds an edit that has not reached the file (its write failed).
  bool unwritten = false;
};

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
  bool Complete(std::string& why) const override;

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

// Makes `key` the key whose node is `nk` in `source`, filled on first use.
bool MakeLazy(registry::Key& key, const std::shared_ptr<HiveSource>& source, uint32_t nk, std::string& error);

// Edits source.image in place so that the key whose node is `nk` holds what `top` holds
// now (EditHive's rules: unchanged cells kept, changed lists replaced, new cells in free
// space or a new bin, freed cells marked free). Keys below `top` never filled from this
// source are unchanged and not looked at. The caller holds the registry's mutex.
bool EditInPlace(HiveSource& source, registry::Key& top, uint32_t nk, uint64_t time, bool& changed,
                 std::string& error);

}  // namespace velmor::host::hive
