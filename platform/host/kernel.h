// Host declarations of the kernel services: the DLL entry contract, critical sections,
// interlocked counters and the thread's last-error code.
#pragma once

#include "platform/host/windows_types.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// A mutual-exclusion lock, recursive for its owning thread as Windows' is. The storage is
// opaque here and holds the host's mutex.
struct CRITICAL_SECTION {
  alignas(16) unsigned char opaque[64];
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

EXTERN_C void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
EXTERN_C void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
EXTERN_C void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
EXTERN_C void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);

// Atomic +1 / -1 returning the new value, with full ordering as on Windows.
inline LONG InterlockedIncrement(LONG volatile* addend) {
  return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* addend) {
  return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

EXTERN_C DWORD WINAPI GetLastError(void);
EXTERN_C void WINAPI SetLastError(DWORD code);
EXTERN_C BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);
