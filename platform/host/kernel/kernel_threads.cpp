// Kernel services a Windows DLL's startup and runtime code calls (see kernel_threads.h),
// with the results Windows gives: thread and process ids, sleeping and the clocks, TLS
// indices over pthread keys, counting semaphores, and page protection over mprotect with
// the answers of VirtualQuery read from the process's own memory map.
#include "platform/host/kernel/kernel_threads.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/host/host_owners.h"
#include "platform/host/text/text_codepage.h"
#include "platform/host/text/text_unicode.h"
#include "platform/platform.h"

namespace velmor::host {
namespace {

// A counting semaphore whose count is read and changed only under lock; CreateSemaphoreW and
// ReleaseSemaphore keep 0 <= count <= maximum, and released wakes the threads blocked in
// WaitForSingleObject.
struct Semaphore {
  std::mutex lock;
  std::condition_variable released;
  LONG count = 0;
  LONG maximum = 0;
};

// A semaphore HANDLE is the Semaphore pointer itself, and it counts as valid only while that
// pointer is in this set, which CreateSemaphoreW fills and CloseHandle empties.
struct Handles {
  std::mutex lock;
  std::set<Semaphore*> semaphores;
};

// Allocated once and never destroyed, so the set stays usable from code that runs during static
// destruction at exit.
Handles& OpenHandles() {
  static Handles* handles = new Handles;
  return *handles;
}

// Membership is checked under the set lock, so a foreign or already closed handle yields nullptr
// instead of being dereferenced.
Semaphore* FindSemaphore(HANDLE handle) {
  Handles& handles = OpenHandles();
  std::lock_guard guard(handles.lock);
  auto* semaphore = static_cast<Semaphore*>(handle);
  return handles.semaphores.count(semaphore) ? semaphore : nullptr;
}

// Reads the permission column of a /proc/self/maps line: "r-xp" gives PAGE_EXECUTE_READ, "rw-p"
// gives PAGE_READWRITE and "---p" gives PAGE_NOACCESS. Write without read still answers
// PAGE_READWRITE.
DWORD ProtectionFromMap(const char* flags) {
  const bool read = flags[0] == 'r', write = flags[1] == 'w', execute = flags[2] == 'x';
  if (execute) return write ? PAGE_EXECUTE_READWRITE : read ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  if (write) return PAGE_READWRITE;
  return read ? PAGE_READONLY : PAGE_NOACCESS;
}

// Only the low byte selects the protection, so bits above it are ignored. Both copy-on-write kinds
// become plain read-write, and an unknown value answers -1 for VirtualProtect to reject.
int ProtectionToHost(DWORD protection) {
  switch (protection & 0xFF) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: return -1;
  }
}

}  // namespace
}  // namespace velmor::host

using namespace velmor::host;

// The UTF-16 name is converted to the ANSI code page and looked up by the narrow version; null is
// passed on unchanged.
HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
  if (name == nullptr) return GetModuleHandleA(nullptr);
  return GetModuleHandleA(text::Utf16ToAnsi(name).c_str());
}

// The kernel's thread id from gettid, truncated to 32 bits, so each thread gets its own value.
DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(syscall(SYS_gettid)); }

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// A zero wait only yields the processor. Otherwise the delay is split, so 1500 ms becomes 1 s plus
// 500000000 ns.
void WINAPI Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec interval{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  // On interruption nanosleep writes the time still left into interval, so the loop sleeps only
  // for the remainder.
  while (nanosleep(&interval, &interval) != 0) {
  }
}

// Monotonic milliseconds truncated to 32 bits, so the value wraps about every 49.7 days.
DWORD WINAPI GetTickCount(void) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                            static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

// The counter ticks in nanoseconds of the monotonic clock and never fails.
BOOL WINAPI QueryPerformanceCounter(LONGLONG* count) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  *count = static_cast<LONGLONG>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return TRUE;
}

void WINAPI GetSystemTimeAsFileTime(ULONGLONG* fileTime) {
  // 100-nanosecond intervals since 1601-01-01.
  timespec now{};
  // 11644473600 is the number of seconds from 1601 to the Unix epoch of 1970.
  clock_gettime(CLOCK_REALTIME, &now);
  *fileTime = (static_cast<ULONGLONG>(now.tv_sec) + 11644473600ull) * 10000000ull +
              static_cast<ULONGLONG>(now.tv_nsec) / 100;
}

// An unknown code page or a single-byte one answers FALSE for every byte.
BOOL WINAPI IsDBCSLeadByteEx(UINT codePage, BYTE byte) {
  const text::CodePageTables* tables = text::TablesFor(codePage);
  return tables != nullptr && tables->doubleByte && tables->leadByte[byte] ? TRUE : FALSE;
}

// The pthread key itself serves as the index. The key has no destructor, so stored values are not
// freed when a thread exits.
DWORD WINAPI TlsAlloc(void) {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TLS_OUT_OF_INDEXES;
  }
  return static_cast<DWORD>(key);
}

BOOL WINAPI TlsFree(DWORD index) {
  if (pthread_key_delete(static_cast<pthread_key_t>(index)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

LPVOID WINAPI TlsGetValue(DWORD index) {
  SetLastError(ERROR_SUCCESS);  // callers tell a stored null from a failure this way
  return pthread_getspecific(static_cast<pthread_key_t>(index));
}

BOOL WINAPI TlsSetValue(DWORD index, LPVOID value) {
  if (pthread_setspecific(static_cast<pthread_key_t>(index), value) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

// The attributes are ignored. A semaphore must allow at least one count and start within
// 0..maximum.
HANDLE WINAPI CreateSemaphoreW(LPVOID, LONG initial, LONG maximum, LPCWSTR name) {
  if (maximum <= 0 || initial < 0 || initial > maximum || name != nullptr) {
    // Named semaphores are shared between processes, which this platform does not do.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* semaphore = new Semaphore;
  semaphore->count = initial;
  semaphore->maximum = maximum;
  Handles& handles = OpenHandles();
  std::lock_guard guard(handles.lock);
  handles.semaphores.insert(semaphore);
  return semaphore;
}

// A count of zero or less is rejected before the semaphore is locked.
BOOL WINAPI ReleaseSemaphore(HANDLE handle, LONG count, LPLONG previous) {
  Semaphore* semaphore = FindSemaphore(handle);
  if (semaphore == nullptr || count <= 0) {
    SetLastError(semaphore == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard guard(semaphore->lock);
  // Written as a subtraction so that count plus the increment cannot overflow. With maximum 3 and
  // count 2, releasing 2 fails and the count stays 2.
  if (count > semaphore->maximum - semaphore->count) {
    SetLastError(298);  // ERROR_TOO_MANY_POSTS
    return FALSE;
  }
  if (previous) *previous = semaphore->count;
  semaphore->count += count;
  // Every waiter is woken because a release of n can satisfy up to n of them, and each rechecks
  // the count.
  semaphore->released.notify_all();
  return TRUE;
}

// Only semaphores can be waited on. The predicate makes spurious wakeups harmless, and success
// takes one count.
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  Semaphore* semaphore = FindSemaphore(handle);
  if (semaphore == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::unique_lock guard(semaphore->lock);
  auto available = [semaphore] { return semaphore->count > 0; };
  if (milliseconds == INFINITE) {
    semaphore->released.wait(guard, available);
  } else if (!semaphore->released.wait_for(guard, std::chrono::milliseconds(milliseconds), available)) {
    return WAIT_TIMEOUT;
  }
  --semaphore->count;
  return WAIT_OBJECT_0;
}

// Only semaphores can be closed. The handle leaves the set under its lock before it is deleted.
BOOL WINAPI CloseHandle(HANDLE handle) {
  Handles& handles = OpenHandles();
  std::lock_guard guard(handles.lock);
  auto* semaphore = static_cast<Semaphore*>(handle);
  if (handles.semaphores.erase(semaphore) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete semaphore;
  return TRUE;
}

// Mappings are listed in ascending address order. An address past all of them keeps the default of
// one free, inaccessible page.
SIZE_T WINAPI VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION* info, SIZE_T size) {
  if (info == nullptr || size < sizeof *info) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t wanted = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  UniqueFile maps(std::fopen("/proc/self/maps", "r"));
  if (!maps) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  *info = MEMORY_BASIC_INFORMATION{};
  info->BaseAddress = reinterpret_cast<PVOID>(wanted);
  info->State = MEM_FREE;
  info->Protect = PAGE_NOACCESS;
  info->RegionSize = page;
  char line[512];
  while (std::fgets(line, sizeof line, maps.Get())) {
    unsigned long long start = 0, end = 0;
    char flags[5] = {};
    if (std::sscanf(line, "%llx-%llx %4s", &start, &end, flags) != 3) continue;
    // Since the lines ascend, the first mapping that starts above the page ends the unmapped gap
    // that holds it.
    if (wanted < start) {  // in the gap before this mapping
      info->AllocationBase = nullptr;
      info->RegionSize = static_cast<SIZE_T>(start - wanted);
      break;
    }
    if (wanted >= end) continue;
    info->AllocationBase = reinterpret_cast<PVOID>(static_cast<uintptr_t>(start));
    // The size runs from the queried page to the end of the mapping, not over the whole mapping.
    info->RegionSize = static_cast<SIZE_T>(end - wanted);
    info->State = MEM_COMMIT;
    info->Protect = info->AllocationProtect = ProtectionFromMap(flags);
    info->Type = MEM_PRIVATE;
    break;
  }
  return sizeof *info;
}

// The range is widened to whole pages: with 4096-byte pages, address 0x1010 and size 0x20 protect
// 0x1000..0x2000. old receives the protection of the first page's mapping only.
BOOL WINAPI VirtualProtect(LPVOID address, SIZE_T size, DWORD protection, PDWORD old) {
  const int host = ProtectionToHost(protection);
  if (old == nullptr || host < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MEMORY_BASIC_INFORMATION info;
  // Pages outside every mapping cannot be protected.
  if (VirtualQuery(address, &info, sizeof info) == 0 || info.State != MEM_COMMIT) {
    SetLastError(487);  // ERROR_INVALID_ADDRESS
    return FALSE;
  }
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + size + page - 1) & ~(page - 1);
  if (mprotect(reinterpret_cast<void*>(start), end - start, host) != 0) {
    SetLastError(487);
    return FALSE;
  }
  *old = info.Protect;
  return TRUE;
}
