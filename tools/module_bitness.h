// A 64-bit process cannot run 32-bit code. As a 64-bit Windows hands a 32-bit DLL to its
// 32-bit registration tool, a 64-bit velmor given a 32-bit Windows module runs the 32-bit
// velmor (the host32 build) in its place.
#pragma once

#include <string>

namespace velmor::tools {

// Whether the file at `path` is a PE32 image for 32-bit x86: "MZ", then "PE\0\0" where the
// DOS header points, then machine 0x14C. False for anything else, or a file not readable.
bool IsPe32Image(const std::string& path);

// Returns when this process can load the module at `path`. Otherwise it does not return: it
// says so in one line on standard error (unless `quiet`) and runs build/host32/velmor
// (../host32/velmor from this executable's folder; ../lib/velmor/host32/velmor once
// installed) with this process's own arguments, or,
// when there is none, says how to build it and exits with status 2.
void HandOverForeignModule(const std::string& path, bool quiet = false);

}  // namespace velmor::tools
