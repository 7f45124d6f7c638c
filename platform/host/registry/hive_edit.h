// A hive image edited in place, as Windows edits its hives. Host-internal.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/registry/hive_source.h"
#include "platform/host/registry/registry_tree.h"

namespace velmor::host::hive {

// Edits source.image in place so that the key whose node is `nk` holds what `top` holds
// now (EditHive's rules: unchanged cells kept, changed lists replaced, new cells in free
// space or a new bin, freed cells marked free). Keys below `top` never filled from this
// source are unchanged and not looked at. The caller holds the registry's mutex.
[[nodiscard]] bool EditInPlace(HiveSource& source, registry::Key& top, uint32_t nk, uint64_t time, bool& changed,
                               std::string& error);

}  // namespace velmor::host::hive
