// The task allocator of the host platform, with fault injection for tests: the n-th
// allocation from a chosen point fails, as an allocator that has run out of memory.
//
// Every allocation is counted, and every block handed out and given back, so the counts
// sit on the hottest path of the server. They are kept per thread, each thread adding to
// its own counters with plain loads and stores (atomic only so that a reader on another
// thread may sum them), which costs no locked instruction and shares no cache line. Only
// while a test has asked for a failure does an allocation go through one global counter,
// which is what makes "the n-th allocation" well defined.
#include <atomic>
#include <cstdlib>

#include "platform/host/kernel/allocator.h"
#include "platform/host/testing.h"

namespace velmor::host {
namespace {

struct Counters {
  std::atomic<long> allocations{0};
  std::atomic<long> liveBlocks{0};
  std::atomic<bool> shared{false};  // the overflow slot, written by many threads
};

// Every thread's counters, in static storage: they outlive the thread (blocks it allocated
// may still be live, and their count must stay in the sum) and need no allocation of their
// own, since allocations may come while the process runs its exit handlers. Threads beyond
// the table share its last slot, with atomic increments.
constexpr int kSlots = 1024;
Counters slots[kSlots];
std::atomic<int> slotsTaken{0};

// A plain pointer, constant-initialised, so that reaching it needs no guard. This library is
// loaded with the program (never opened later), so its thread-local data can sit in the
// static TLS block and be reached without a call.
__attribute__((tls_model("initial-exec"))) thread_local Counters* threadCounters = nullptr;

Counters& ThreadCounters() {
  Counters* mine = threadCounters;
  if (mine == nullptr) {
    int slot = slotsTaken.fetch_add(1, std::memory_order_relaxed);
    if (slot >= kSlots - 1) {
      slot = kSlots - 1;
      slots[slot].shared.store(true, std::memory_order_relaxed);
    }
    mine = threadCounters = &slots[slot];
  }
  return *mine;
}

// Owner-only increment: no other thread writes these counters except a reset, which
// tests make while no allocation is running.
void Bump(Counters& counters, std::atomic<long> Counters::*field, long by) {
  std::atomic<long>& counter = counters.*field;
  if (counters.shared.load(std::memory_order_relaxed)) {
    counter.fetch_add(by, std::memory_order_relaxed);
  } else {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }
}

std::atomic<long> failAt{0};        // 0: never fail
std::atomic<long> failingCount{0};  // allocations since failAt was set

long Sum(std::atomic<long> Counters::*field) {
  long sum = 0;
  for (const Counters& counters : slots) sum += (counters.*field).load(std::memory_order_relaxed);
  return sum;
}

}  // namespace

namespace {

bool CountAllocation(Counters& counters) {
  Bump(counters, &Counters::allocations, 1);
  long target = failAt.load(std::memory_order_relaxed);
  if (target == 0) return false;
  return failingCount.fetch_add(1, std::memory_order_relaxed) + 1 == target;
}

}  // namespace

bool ShouldFailAllocation() { return CountAllocation(ThreadCounters()); }

void NoteBlockAllocated() { Bump(ThreadCounters(), &Counters::liveBlocks, 1); }
void NoteBlockFreed() { Bump(ThreadCounters(), &Counters::liveBlocks, -1); }

namespace test_hooks {

void FailAllocationAt(long n) {
  ResetAllocationCount();
  failingCount.store(0);
  failAt.store(n);
}

long AllocationCount() { return Sum(&Counters::allocations); }

void ResetAllocationCount() {
  for (Counters& counters : slots) counters.allocations.store(0, std::memory_order_relaxed);
}

long LiveAllocations() { return Sum(&Counters::liveBlocks); }

}  // namespace test_hooks
}  // namespace velmor::host

using velmor::host::NoteBlockFreed;
using velmor::host::ShouldFailAllocation;

extern "C" {

LPVOID WINAPI CoTaskMemAlloc(SIZE_T size) {
  using namespace velmor::host;
  Counters& counters = ThreadCounters();
  if (CountAllocation(counters)) return nullptr;
  // A zero-byte request still yields a distinct block, as on Windows.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block) Bump(counters, &Counters::liveBlocks, 1);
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
