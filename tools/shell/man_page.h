// velmor's manual page, velmor.1, made from the very texts `velmor --help` and
// `velmor COMMAND --help` print, so that the two never say different things.
#pragma once

#include <string>
#include <vector>

#include "tools/common/command.h"

namespace velmor::tools {

// The page in the man(7) macros: the overview's usage lines as its synopsis, the rest of the
// overview as its description, then each command's help in a section of its own, every line
// kept as it stands (no filling), so that a reader shows the same text.
std::string ManPage(const std::string& overview, const std::vector<const Command*>& commands,
                    const std::string& version, const std::string& date);

}  // namespace velmor::tools
