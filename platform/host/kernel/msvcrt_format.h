// The printf family as msvcrt answers a Windows DLL: the variable arguments as the DLL's
// calling convention lays them out (on x64 Windows' own list, not the System V one), and the
// format read as msvcrt reads it where that differs from glibc: long is 32 bits, I64, I32
// and I are sizes, %S, %C, %ls and %lc take 16-bit characters, %p has no 0x, and %n is not
// written.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace velmor::host::msvcrt {

#if defined(__x86_64__)
using WindowsArguments = __builtin_ms_va_list;
#define WINDOWS_VA_START(list, last) __builtin_ms_va_start(list, last)
#define WINDOWS_VA_END(list) __builtin_ms_va_end(list)
#else
using WindowsArguments = va_list;
#define WINDOWS_VA_START(list, last) va_start(list, last)
#define WINDOWS_VA_END(list) va_end(list)
#endif

// Writes `format` with `arguments` to `stream`; the characters written, or -1.
int PrintWindowsArguments(FILE* stream, const char* format, WindowsArguments arguments);

}  // namespace velmor::host::msvcrt
