// The task allocator of the host platform, with fault injection for tests: the n-th
// allocation from a chosen point fails, as an allocator that has run out of memory.
#include <atomic>
#include <cstdlib>

#include "platform/host/allocator.h"
#include "platform/host/testing.h"

namespace velmor::host {
namespace {

std::atomic<long> allocationCount{0};
std::atomic<long> failAt{0};  // 0: never fail
std::atomic<long> liveBlocks{0};

}  // namespace

bool ShouldFailAllocation() {
  long n = allocationCount.fetch_add(1, std::memory_order_relaxed) + 1;
  long target = failAt.load(std::memory_order_relaxed);
  return target != 0 && n == target;
}

void NoteBlockAllocated() { liveBlocks.fetch_add(1, std::memory_order_relaxed); }
void NoteBlockFreed() { liveBlocks.fetch_sub(1, std::memory_order_relaxed); }

namespace testing {

void FailAllocationAt(long n) {
  allocationCount.store(0);
  failAt.store(n);
}

long AllocationCount() { return allocationCount.load(); }

void ResetAllocationCount() { allocationCount.store(0); }

long LiveAllocations() { return liveBlocks.load(); }

}  // namespace testing
}  // namespace velmor::host

using velmor::host::NoteBlockAllocated;
using velmor::host::NoteBlockFreed;
using velmor::host::ShouldFailAllocation;

extern "C" {

LPVOID WINAPI CoTaskMemAlloc(SIZE_T size) {
  if (ShouldFailAllocation()) return nullptr;
  // A zero-byte request still yields a distinct block, as on Windows.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block) NoteBlockAllocated();
  return block;
}

LPVOID WINAPI CoTaskMemRealloc(LPVOID block, SIZE_T size) {
  if (!block) return CoTaskMemAlloc(size);
  if (size == 0) {
    CoTaskMemFree(block);
    return nullptr;
  }
  if (ShouldFailAllocation()) return nullptr;  // the old block stays valid
  return std::realloc(block, size);
}

void WINAPI CoTaskMemFree(LPVOID block) {
  if (!block) return;
  NoteBlockFreed();
  std::free(block);
}

}  // extern "C"
