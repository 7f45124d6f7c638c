// Registry names as the commands print them. A hive written by Windows can hold names that
// the 8-bit registry calls cannot pass (a zero character inside a name) or that the active
// code page cannot hold; such a name is shown escaped, so that a listing stays one line per
// name and says what is there, and the name itself is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace velmor::tools {

// `name` as UTF-8 when the active code page can carry it whole; otherwise with each zero
// character as \0, each character the code page lacks as \uXXXX (UTF-16 units, so an
// unpaired surrogate shows too) and each backslash as \\, so the escaped form reads back one way.
std::string ShownName(std::u16string_view name);

}  // namespace velmor::tools
