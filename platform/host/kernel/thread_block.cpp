// Thread blocks for the threads that run code of loaded PE DLLs (see thread_block.h).
//
// A block is one zeroed page laid out as the TEB of the process's bitness: the NT_TIB (the
// exception list, the thread's stack bounds, Self), the client id, the static-TLS pointer
// pointing to a slot array kept at the end of the page, and the process block (a small
// zeroed PEB); the offsets are in kBlockLayout.
// On 32-bit x86 the block also notes its owner's glibc thread pointer (see thread_block.h),
// and its segment is an LDT entry of our own, one per thread, taken from a process-wide
// pool; where the kernel refuses LDT entries, or the thread cannot see the table, a free
// per-thread GDT TLS entry serves instead. On x86-64 the block is the thread's %gs base.
// A pthread key's destructor unloads the register and gives segment and page back at thread
// end.
//
// On 32-bit x86 the LDT is made as the platform library loads, on the process's first thread.
// A kernel keeps one table per process, but a user-mode CPU emulator (qemu-user runs this
// build where the kernel cannot run 32-bit programs) keeps it with the emulated CPU of the
// thread whose write first allocated it, and a thread copies its CPU from the thread that
// starts it. Made by whichever thread first entered a DLL, the table would be missing from
// every thread started by another: loading its entry into %fs faults there. Made first
// thing, it is inherited by every thread the program starts.
#include "platform/host/kernel/thread_block.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#if defined(__i386__) || defined(__x86_64__)
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#if defined(__i386__)
#include <asm/ldt.h>
#elif defined(__x86_64__)
#include <asm/prctl.h>
#endif

namespace velmor::host {
namespace {

struct TlsImage {
  std::vector<uint8_t> initial;  // template followed by its zero fill
  bool used = false;
};

struct ThreadBlocks {
  std::mutex lock;
  std::set<uint8_t*> live;  // every block's page
  std::vector<bool> ldtTaken = std::vector<bool>(8192);
  TlsImage tls[kTlsSlotCount];
};

ThreadBlocks& Blocks() {
  static ThreadBlocks* blocks = new ThreadBlocks;  // outlives threads ending at exit
  return *blocks;
}

[[maybe_unused]] constexpr size_t kBlockSize = 0x1000;
[[maybe_unused]] constexpr size_t kTlsArrayOffset = kBlockSize - sizeof(void*) * kTlsSlotCount;
static_assert(sizeof(void*) == 8 || kThreadBlockOwnerOffset + 4 <= kTlsArrayOffset);  // 32-bit x86 only

// Where the TEB of each bitness keeps what a DLL reads; every field is pointer-sized.
struct BlockLayout {
  size_t exceptionList, stackBase, stackLimit, self, processId, threadId, tlsPointer, processBlock;
};
#if defined(__i386__)
[[maybe_unused]] constexpr BlockLayout kBlockLayout = {0x00, 0x04, 0x08, 0x18, 0x20, 0x24, 0x2C, 0x30};
#else
[[maybe_unused]] constexpr BlockLayout kBlockLayout = {0x00, 0x08, 0x10, 0x30, 0x40, 0x48, 0x58, 0x60};
#endif

// The slot array of a block, of this process's pointers.
[[maybe_unused]] void** TlsArray(uint8_t* block) { return reinterpret_cast<void**>(block + kTlsArrayOffset); }

[[maybe_unused]] void* CopyOf(const TlsImage& image) {
  void* copy = std::malloc(image.initial.empty() ? 1 : image.initial.size());
  if (copy != nullptr && !image.initial.empty()) std::memcpy(copy, image.initial.data(), image.initial.size());
  return copy;
}

#if defined(__i386__)

struct ThreadSegment {
  uint8_t* block = nullptr;
  int entry = -1;
  bool inLdt = true;
};

thread_local ThreadSegment currentSegment;
pthread_key_t endKey;
std::once_flag endKeyOnce;
alignas(16) uint8_t processBlock[0x1000];

user_desc Descriptor(int entry, uint8_t* block) {
  user_desc descriptor{};
  descriptor.entry_number = static_cast<unsigned>(entry);
  descriptor.base_addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(block));
  descriptor.limit = kBlockSize - 1;
  descriptor.seg_32bit = 1;
  descriptor.useable = 1;
  return descriptor;
}

user_desc EmptyDescriptor(int entry) {
  user_desc descriptor{};
  descriptor.entry_number = static_cast<unsigned>(entry);
  descriptor.read_exec_only = 1;
  descriptor.seg_not_present = 1;
  return descriptor;
}

void LoadFs(uint16_t selector) { asm volatile("movw %w0, %%fs" : : "q"(selector) : "memory"); }

// Whether the calling thread can load `selector`: its descriptor is in a table this thread
// sees, present and readable.
bool Readable(uint16_t selector) {
  uint8_t readable = 0;
  asm volatile("verr %w1\n\tsetz %0" : "=q"(readable) : "r"(selector) : "cc");
  return readable != 0;
}

// Allocates the process's LDT by clearing entry 0, which no block uses (see the top).
[[maybe_unused]] const bool ldtMade = [] {
  user_desc empty = EmptyDescriptor(0);
  return syscall(SYS_modify_ldt, 1, &empty, sizeof empty) == 0;
}();

void ReleaseBlock(void*) {
  ThreadSegment segment = currentSegment;
  if (segment.block == nullptr) return;
  LoadFs(0);
  ThreadBlocks& blocks = Blocks();
  std::lock_guard guard(blocks.lock);
  if (segment.inLdt) {
    user_desc empty = EmptyDescriptor(segment.entry);
    syscall(SYS_modify_ldt, 1, &empty, sizeof empty);
    blocks.ldtTaken[static_cast<size_t>(segment.entry)] = false;
  } else {
    user_desc empty = EmptyDescriptor(segment.entry);
    syscall(SYS_set_thread_area, &empty);
  }
  void** slots = TlsArray(segment.block);
  for (uint32_t i = 0; i < kTlsSlotCount; ++i) std::free(slots[i]);
  blocks.live.erase(segment.block);
  std::free(segment.block);
  currentSegment = ThreadSegment{};
}

// An LDT entry when the kernel allows them, else a GDT TLS entry; the selector to load.
bool InstallSegment(ThreadBlocks& blocks, ThreadSegment& segment, uint16_t& selector) {
  for (size_t entry = 1; entry < blocks.ldtTaken.size(); ++entry) {
    if (blocks.ldtTaken[entry]) continue;
    user_desc descriptor = Descriptor(static_cast<int>(entry), segment.block);
    if (syscall(SYS_modify_ldt, 1, &descriptor, sizeof descriptor) != 0) break;
    const auto ldtSelector = static_cast<uint16_t>(entry << 3 | 7);  // LDT, user privilege
    if (!Readable(ldtSelector)) {
      // A thread started before the table was made, under an emulator: not for this one.
      user_desc empty = EmptyDescriptor(static_cast<int>(entry));
      syscall(SYS_modify_ldt, 1, &empty, sizeof empty);
      break;
    }
    blocks.ldtTaken[entry] = true;
    segment.entry = static_cast<int>(entry);
    segment.inLdt = true;
    selector = ldtSelector;
    return true;
  }
  user_desc descriptor = Descriptor(-1, segment.block);
  if (syscall(SYS_set_thread_area, &descriptor) != 0) return false;
  segment.entry = static_cast<int>(descriptor.entry_number);
  segment.inLdt = false;
  selector = static_cast<uint16_t>(descriptor.entry_number << 3 | 3);  // GDT, user privilege
  return true;
}

#elif defined(__x86_64__)

thread_local uint8_t* currentBlock = nullptr;
pthread_key_t endKey;
std::once_flag endKeyOnce;
alignas(16) uint8_t processBlock[0x1000];

bool SetGsBase(const void* base) { return syscall(SYS_arch_prctl, ARCH_SET_GS, base) == 0; }

void ReleaseBlock(void*) {
  uint8_t* block = currentBlock;
  if (block == nullptr) return;
  SetGsBase(nullptr);
  ThreadBlocks& blocks = Blocks();
  std::lock_guard guard(blocks.lock);
  void** slots = TlsArray(block);
  for (uint32_t i = 0; i < kTlsSlotCount; ++i) std::free(slots[i]);
  blocks.live.erase(block);
  std::free(block);
  currentBlock = nullptr;
}

#endif

#if defined(__i386__) || defined(__x86_64__)
// A new zeroed block for the calling thread, its fields filled in.
uint8_t* NewBlock() {
  auto* block = static_cast<uint8_t*>(std::aligned_alloc(kBlockSize, kBlockSize));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, kBlockSize);
  auto put = [block](size_t offset, uintptr_t value) { std::memcpy(block + offset, &value, sizeof value); };
  uintptr_t stackBase = 0, stackLimit = 0;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
      stackLimit = reinterpret_cast<uintptr_t>(low);
      stackBase = stackLimit + size;
    }
    pthread_attr_destroy(&attributes);
  }
  // No exception handler registered: the end of the chain on 32-bit x86; x64 keeps none.
  put(kBlockLayout.exceptionList, sizeof(void*) == 4 ? UINTPTR_MAX : 0);
  put(kBlockLayout.stackBase, stackBase);
  put(kBlockLayout.stackLimit, stackLimit);
  put(kBlockLayout.self, reinterpret_cast<uintptr_t>(block));
  put(kBlockLayout.processId, static_cast<uintptr_t>(getpid()));
  put(kBlockLayout.threadId, static_cast<uintptr_t>(syscall(SYS_gettid)));
  put(kBlockLayout.tlsPointer, reinterpret_cast<uintptr_t>(TlsArray(block)));
  put(kBlockLayout.processBlock, reinterpret_cast<uintptr_t>(processBlock));
  return block;
}

// Gives the new block copies of every loaded image's TLS template and counts it; the lock held.
void AddLiveBlock(ThreadBlocks& blocks, uint8_t* block) {
  void** slots = TlsArray(block);
  for (uint32_t i = 0; i < kTlsSlotCount; ++i)
    if (blocks.tls[i].used) slots[i] = CopyOf(blocks.tls[i]);
  blocks.live.insert(block);
}
#endif

}  // namespace

bool EnsureThreadBlock() {
#if defined(__i386__)
  if (currentSegment.block != nullptr) return true;
  std::call_once(endKeyOnce, [] { pthread_key_create(&endKey, ReleaseBlock); });
  uint8_t* block = NewBlock();
  if (block == nullptr) return false;
  uint32_t owner = 0;
  asm volatile("movl %%gs:0, %0" : "=r"(owner));
  std::memcpy(block + kThreadBlockOwnerOffset, &owner, 4);

  ThreadBlocks& blocks = Blocks();
  ThreadSegment segment;
  segment.block = block;
  uint16_t selector = 0;
  {
    std::lock_guard guard(blocks.lock);
    if (!InstallSegment(blocks, segment, selector)) {
      std::free(block);
      return false;
    }
    AddLiveBlock(blocks, block);
  }
  currentSegment = segment;
  LoadFs(selector);
  pthread_setspecific(endKey, block);  // any non-null value makes the destructor run
  return true;
#elif defined(__x86_64__)
  if (currentBlock != nullptr) return true;
  std::call_once(endKeyOnce, [] { pthread_key_create(&endKey, ReleaseBlock); });
  uint8_t* block = NewBlock();
  if (block == nullptr) return false;
  ThreadBlocks& blocks = Blocks();
  {
    std::lock_guard guard(blocks.lock);
    if (!SetGsBase(block)) {
      std::free(block);
      return false;
    }
    AddLiveBlock(blocks, block);
  }
  currentBlock = block;
  pthread_setspecific(endKey, block);  // any non-null value makes the destructor run
  return true;
#else
  return false;
#endif
}

void* CurrentThreadBlock() {
#if defined(__i386__)
  return currentSegment.block;
#elif defined(__x86_64__)
  return currentBlock;
#else
  return nullptr;
#endif
}

long LiveThreadBlocks() {
  ThreadBlocks& blocks = Blocks();
  std::lock_guard guard(blocks.lock);
  return static_cast<long>(blocks.live.size());
}

bool AddTlsImage(const uint8_t* templateData, uint32_t templateSize, uint32_t zeroFill, uint32_t& slot) {
  ThreadBlocks& blocks = Blocks();
  std::lock_guard guard(blocks.lock);
  for (slot = 0; slot < kTlsSlotCount && blocks.tls[slot].used; ++slot) {
  }
  if (slot == kTlsSlotCount) return false;
  TlsImage& image = blocks.tls[slot];
  image.used = true;
  image.initial.assign(templateData, templateData + templateSize);
  image.initial.resize(size_t{templateSize} + zeroFill, 0);
  for (uint8_t* block : blocks.live) TlsArray(block)[slot] = CopyOf(image);
  return true;
}

void RemoveTlsImage(uint32_t slot) {
  if (slot >= kTlsSlotCount) return;
  ThreadBlocks& blocks = Blocks();
  std::lock_guard guard(blocks.lock);
  for (uint8_t* block : blocks.live) {
    std::free(TlsArray(block)[slot]);
    TlsArray(block)[slot] = nullptr;
  }
  blocks.tls[slot] = TlsImage{};
}

}  // namespace velmor::host
