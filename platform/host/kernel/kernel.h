// Host declarations of the kernel services: the DLL entry contract, critical sections,
// interlocked counters and the thread's last-error code.
#pragma once

#include "platform/host/windows_types.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// A mutual-exclusion lock, recursive for its owning thread as Windows' is. The fields and
// size are Windows' (24 bytes on 32-bit x86, 40 on x86-64), because a Windows DLL run by
// this platform allocates the structure itself. The host does not use the fields: their
// storage holds the host's recursive mutex, which is exactly as large on both.
struct RTL_CRITICAL_SECTION_DEBUG;
struct CRITICAL_SECTION {
  RTL_CRITICAL_SECTION_DEBUG* DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
};
static_assert(sizeof(CRITICAL_SECTION) == (sizeof(void*) == 4 ? 24 : 40));
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

EXTERN_C void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
EXTERN_C void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
EXTERN_C void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
EXTERN_C void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);

// Atomic +1 / -1 returning the new value, with full ordering as on Windows.
inline LONG InterlockedIncrement(LONG volatile* addend) { return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* addend) { return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST); }

EXTERN_C DWORD WINAPI GetLastError(void);
EXTERN_C void WINAPI SetLastError(DWORD code);
EXTERN_C BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);
