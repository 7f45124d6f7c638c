// What a module of this process's bitness carries and registers: its type library is
// compiled for 64-bit Windows on x86-64 and for 32-bit Windows on 32-bit x86, registers under
// that system kind's key, and counts its tables in this process's pointers.
#pragma once

#include "platform/platform.h"

namespace velmor::test {

constexpr SYSKIND kOwnSysKind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
// The key under TypeLib\{LIBID}\<version>\<locale> that holds the library's path.
constexpr const char* kOwnTypeLibKind = sizeof(void*) == 8 ? "win64" : "win32";
// A slot of an interface's table, in bytes.
constexpr SHORT kSlotSize = sizeof(void*);

}  // namespace velmor::test
