// The Windows API this platform provides to a loaded PE DLL, by DLL and function name.
#pragma once

#include <string>
#include <string_view>

namespace velmor::host {

// The address an import of `dll` named `name` binds to: the platform's own function (or,
// for msvcrt's data imports, variable), or null when the platform does not provide it.
// DLL names match without regard to case, with or without ".dll"; function names exactly.
void* FindPlatformExport(std::string_view dll, std::string_view name);

// A DLL name as the table keys it: lower case, without a trailing ".dll".
std::string PlatformDllKey(std::string_view dll);

}  // namespace velmor::host
