// Colour for the lines of a registry diff: green for what appeared, red for what went, yellow
// for what changed. Only on a terminal, and never when NO_COLOR is set (no-color.org), so a
// diff piped to a file or another program is plain text.
#pragma once

#include <cstdio>
#include <string>

namespace velmor::tools {

// Whether lines written to `out` get colour.
bool UseColour(FILE* out);
// `line` ("+ ...", "- ...", "~ ...") wrapped in the colour of its first character.
std::string ColourDiffLine(const std::string& line, bool colour);

}  // namespace velmor::tools
