// The C runtime a Windows DLL built by the mingw toolchain imports from msvcrt.dll, for
// the PE loader to bind: functions and data with msvcrt's own layouts, numbering and
// 16-bit wide characters where they differ from glibc's, plain glibc where they do not.
// All are cdecl, as msvcrt's are.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmor::host::msvcrt {

// An import of msvcrt.dll: its name and the address to bind, a function or (for data
// imports such as `_iob`) the variable itself. Null when msvcrt has no such name here.
void* Find(std::string_view name);

// The names provided, for listings and checks.
size_t Count();
const char* NameAt(size_t index);

}  // namespace velmor::host::msvcrt
