// What `velmor --version` prints.
#pragma once

#include <string>

namespace velmor::tools {

// "velmor 2.1.0.2 (module /.../Torvane_VELMOR.so)": the version the host module of this
// command carries in its version information, which is the one the DLL carries too, so the
// number is written in one place only. Without `withModule`, "velmor 2.1.0.2" alone.
std::string VersionLine(bool withModule = true);

}  // namespace velmor::tools
