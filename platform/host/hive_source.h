// A hive file's image kept in memory while registry keys are read from it on first use and
// saves edit it in place. Shared by the registry's own hive and mounted hives.
// Host-internal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/hive_store.h"
#include "platform/host/registry_tree.h"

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

// Makes `key` the key whose node is `nk` in `source`, filled on first use.
bool MakeLazy(registry::Key& key, const std::shared_ptr<HiveSource>& source, uint32_t nk, std::string& error);

// Edits source.image in place so that the key whose node is `nk` holds what `top` holds
// now (EditHive's rules: unchanged cells kept, changed lists replaced, new cells in free
// space or a new bin, freed cells marked free). Keys below `top` never filled from this
// source are unchanged and not looked at. The caller holds the registry's mutex.
bool EditInPlace(HiveSource& source, registry::Key& top, uint32_t nk, uint64_t time, bool& changed,
                 std::string& error);

}  // namespace velmor::host::hive
