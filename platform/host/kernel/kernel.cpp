// Kernel services of the host platform: critical sections, the last-error code with the
// words that explain it (failure_text.h), and the entry-routine notifications switch.
#include <pthread.h>

#include <mutex>
#include <new>
#include <string>

#include "platform/host/kernel/failure_text.h"
#include "platform/platform.h"

namespace {

static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION));
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION));

std::recursive_mutex* MutexOf(LPCRITICAL_SECTION section) {
  return std::launder(reinterpret_cast<std::recursive_mutex*>(section));
}

thread_local DWORD lastError = 0;

// The failure text lives on the heap behind a plain pointer, freed when its thread ends: a
// thread-local string would be destroyed before the process's exit handlers run, and the
// modules detached then may still call the platform.
thread_local std::string* lastFailureText = nullptr;
pthread_key_t failureTextKey;
std::once_flag failureTextKeyOnce;

void FreeFailureText(void* text) {
  delete static_cast<std::string*>(text);
  lastFailureText = nullptr;  // whatever runs later as the thread ends makes a new one
}

std::string& FailureText() {
  if (lastFailureText == nullptr) {
    std::call_once(failureTextKeyOnce, [] { pthread_key_create(&failureTextKey, FreeFailureText); });
    lastFailureText = new std::string;
    pthread_setspecific(failureTextKey, lastFailureText);
  }
  return *lastFailureText;
}

}  // namespace

namespace velmor::host {

void SetLastFailureText(std::string text) { FailureText() = std::move(text); }
void ClearLastFailureText() {
  if (lastFailureText != nullptr) lastFailureText->clear();
}
const std::string& LastFailureText() { return FailureText(); }

}  // namespace velmor::host

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
  new (static_cast<void*>(section)) std::recursive_mutex();
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) { MutexOf(section)->lock(); }

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) { MutexOf(section)->unlock(); }

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) { MutexOf(section)->~recursive_mutex(); }

DWORD WINAPI GetLastError(void) { return lastError; }

void WINAPI SetLastError(DWORD code) { lastError = code; }

// The host loader never calls DllMain for thread start and exit, so there is nothing to
// switch off; the call succeeds as on Windows.
BOOL WINAPI DisableThreadLibraryCalls(HMODULE) { return TRUE; }

}  // extern "C"
