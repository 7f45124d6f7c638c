// UTF-8 and UTF-16, for text that the command line gives and the server reads as wide text,
// and for .reg files that regedit wrote as UTF-16LE.
#pragma once

#include <string>
#include <string_view>

namespace velmor::tools {

// False for malformed UTF-8.
bool Utf8ToUtf16(std::string_view utf8, std::u16string& utf16);

// UTF-16LE bytes (no byte-order mark) to UTF-8; false for an odd length or an unpaired
// surrogate.
bool Utf16LeToUtf8(std::string_view bytes, std::string& utf8);

}  // namespace velmor::tools
