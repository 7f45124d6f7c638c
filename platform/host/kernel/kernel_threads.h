// Host declarations of the kernel services that a Windows DLL's own startup and runtime
// code calls (thread ids, sleeping, TLS indices, semaphores, page protection, the time),
// beyond what the server itself uses. The PE loader binds imports to these; the server's
// own code does not call them, so they stay out of platform.h.
#pragma once

#include "platform/host/windows_types.h"

struct MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;
  PVOID AllocationBase;
  DWORD AllocationProtect;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
#define PAGE_EXECUTE_WRITECOPY 0x80
#define MEM_COMMIT 0x1000
#define MEM_FREE 0x10000
#define MEM_PRIVATE 0x20000
#define MEM_IMAGE 0x1000000
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define INFINITE 0xFFFFFFFFu

EXTERN_C HMODULE WINAPI GetModuleHandleW(LPCWSTR name);
EXTERN_C DWORD WINAPI GetCurrentThreadId(void);
EXTERN_C DWORD WINAPI GetCurrentProcessId(void);
EXTERN_C void WINAPI Sleep(DWORD milliseconds);
EXTERN_C DWORD WINAPI GetTickCount(void);
EXTERN_C BOOL WINAPI QueryPerformanceCounter(LONGLONG* count);
EXTERN_C void WINAPI GetSystemTimeAsFileTime(ULONGLONG* fileTime);
EXTERN_C BOOL WINAPI IsDBCSLeadByteEx(UINT codePage, BYTE byte);
EXTERN_C DWORD WINAPI TlsAlloc(void);
EXTERN_C BOOL WINAPI TlsFree(DWORD index);
EXTERN_C LPVOID WINAPI TlsGetValue(DWORD index);
EXTERN_C BOOL WINAPI TlsSetValue(DWORD index, LPVOID value);
EXTERN_C HANDLE WINAPI CreateSemaphoreW(LPVOID attributes, LONG initial, LONG maximum, LPCWSTR name);
EXTERN_C BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previous);
EXTERN_C DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
EXTERN_C BOOL WINAPI CloseHandle(HANDLE object);
EXTERN_C BOOL WINAPI VirtualProtect(LPVOID address, SIZE_T size, DWORD protection, PDWORD old);
EXTERN_C SIZE_T WINAPI VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION* info, SIZE_T size);
