// Writing JSON for the commands' --json output: one object per report, strings escaped.
#pragma once

#include <string>

namespace velmor::tools {

// `text` (UTF-8) as a JSON string, quotes included.
std::string JsonString(const std::string& text);

}  // namespace velmor::tools
