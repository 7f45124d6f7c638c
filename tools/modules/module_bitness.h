// A process runs code of its own bitness only. As a 64-bit Windows hands a 32-bit DLL to its
// 32-bit registration tool, each velmor given a Windows module of the other bitness runs the
// velmor built for it in its place: the 64-bit one (the host build) hands 32-bit x86 modules
// to build/host32/velmor, the 32-bit one x64 modules to build/host/velmor.
#pragma once

#include <string>

namespace velmor::tools {

// Returns when this process can load the module at `path` (it is no Windows module, or one
// of this process's machine). A module of the other bitness does not return: it says so in
// one line on standard error (unless `quiet`) and runs the sibling velmor (../host32/velmor or
// ../host/velmor from this executable's folder; once installed, lib/velmor/host32/velmor below
// the prefix, or bin/velmor from there) with this process's own arguments, or, when there is
// none, says how to build it and exits with status 2. A module for any other machine is
// refused in one line, with status 2.
void HandOverForeignModule(const std::string& path, bool quiet = false);

}  // namespace velmor::tools
