// Applies the changes read from registry text to the platform registry.
#pragma once

#include <vector>

#include "tools/registry/reg_text.h"

namespace velmor::tools {

// Creates keys, sets and deletes values and deletes subtrees, in the order of the text.
// Stops at the first registry call that fails, with the line that asked for it; what was
// applied before stays in the in-memory registry, so a caller that wants all or nothing
// saves only on success.
bool ApplyRegChanges(const std::vector<RegKeyChange>& changes, RegTextError& error);
// One key's change, as ApplyRegChanges applies each: for applying text while it is read.
bool ApplyRegChange(const RegKeyChange& change, RegTextError& error);

}  // namespace velmor::tools
