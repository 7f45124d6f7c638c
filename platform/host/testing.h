// Test-only hooks of the host platform. Only tests, fuzzers, benchmarks and the velmor
// command include this header; the server never does.
#pragma once

#include "platform/platform.h"

namespace velmor::host::test_hooks {

// --- memory (CoTaskMemAlloc/Realloc, SysAllocString*) -----------------------------------
// Make the n-th allocation from now on fail (1 = the next one); 0 turns failing off.
void FailAllocationAt(long n);
// Allocations (successful or failed) counted since the last FailAllocationAt/ResetAllocationCount.
long AllocationCount();
void ResetAllocationCount();
// Blocks handed out by the task allocator and not yet freed, for leak checks.
long LiveAllocations();

// --- text -----------------------------------------------------------------------------
// Switch the ANSI code page (UTF-8, 65001, by default; 1252 single-byte, 932 double-byte).
void SetAnsiCodePage(UINT codePage);

// --- registry -------------------------------------------------------------------------
// A fresh registry for the next test: every root emptied and refilled with what a fresh
// registry holds (stdole2's registration), no read-only keys, no injected failures.
void ResetRegistry();
// Keys that can be opened only for reading: opening with any write right fails with
// ERROR_ACCESS_DENIED, as for a key whose security forbids writing.
void SetKeyReadOnly(HKEY root, const char* path, bool readOnly);
// Make the nth call (1 = the next) of the named registry function ("RegCloseKey", ...)
// fail with the given code; it fails without doing anything.
void FailRegistryCall(const char* function, long nth, LONG code);
void ClearRegistryFaults();

// --- hive files -------------------------------------------------------------------------
// Make the next in-place save of a hive (the registry's own, SaveRegistry) stop as if the
// process had been killed after step `step` of its write: 1 the log is written (and in place),
// 2 the hive is marked as being written, 3 its pages are written. 0 turns it off.
void InterruptHiveWrite(int step);
// Called at each step of a change written to several hive files together ("prepared",
// "written", "committed", "replaced" once per file, "done"), so that a test can stop the
// process there and see what the next command makes of it; null turns it off.
void SetCommitProbe(void (*probe)(const char* step));

// --- modules --------------------------------------------------------------------------
// Make GetModuleFileNameA answer `path` for `module` (a handle a test made up or got).
void MapModulePath(HMODULE module, const char* path);
void UnmapModulePath(HMODULE module);

}  // namespace velmor::host::test_hooks
