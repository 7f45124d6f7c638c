// Text that has to stay on one line: a message on standard error, a row of a table kept in a
// file. A newline in a path or a name must neither break a message in two nor start a row of
// its own. Host-internal; not part of the seam.
#pragma once

#include <string>
#include <string_view>

namespace velmor::host::text {

// For reading: control characters shown as \n, \r, \t or \xHH; everything else, backslashes
// and UTF-8 included, as it stands.
std::string OneLine(std::string_view text);

// For a row of a table: every control character and the backslash as \xHH, so that any
// bytes come back from UnescapeField exactly.
std::string EscapeField(std::string_view text);
// The bytes EscapeField was given. A backslash not followed by 'x' and two hexadecimal
// digits stands for itself, as in a row written before rows were escaped.
std::string UnescapeField(std::string_view field);

// Whether `text` holds a control character (U+0000 to U+001F, U+007F).
bool HasControlCharacter(std::string_view text);

}  // namespace velmor::host::text
