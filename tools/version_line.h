// What `velmor --version` prints.
#pragma once

#include <string>

namespace velmor::tools {

// "velmor 2.1.0.2 (Torvane_VELMOR.so beside it)": the version the host module beside this
// command carries in its version information, which is the one the DLL carries too, so the
// number is written in one place only.
std::string VersionLine();

}  // namespace velmor::tools
