// UTF-8 to UTF-16, for text that the command line gives and the server reads as wide text.
#pragma once

#include <string>
#include <string_view>

namespace velmor::tools {

// False for malformed UTF-8.
bool Utf8ToUtf16(std::string_view utf8, std::u16string& utf16);

}  // namespace velmor::tools
