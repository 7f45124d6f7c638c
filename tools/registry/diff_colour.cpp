/*
 * Decides whether a stream gets ANSI colour, and wraps diff lines in a colour code chosen by their
 * first character.
 */
#include "tools/registry/diff_colour.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velmor::tools {

bool UseColour(FILE* out) {
  const char* noColour = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty still allows colour; only a non-empty value turns it off.
  if (noColour && *noColour) return false;
  const char* term = std::getenv("TERM");
  if (term && std::strcmp(term, "dumb") == 0) return false;
  return isatty(fileno(out)) == 1;
}

std::string ColourDiffLine(const std::string& line, bool colour) {
  if (!colour || line.empty()) return line;
  // Lines that do not start with '+', '-' or '~' pass through uncoloured; "+ X" becomes ESC[32m,
  // "+ X", then ESC[0m.
  const char* code = line[0] == '+' ? "32" : line[0] == '-' ? "31" : line[0] == '~' ? "33" : nullptr;
  if (!code) return line;
  return std::string("\033[") + code + "m" + line + "\033[0m";
}

}  // namespace velmor::tools
