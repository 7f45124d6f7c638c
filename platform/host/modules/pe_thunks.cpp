// The thunks of the loader, in the machine code of this process (see pe_thunks.h).
#include "platform/host/modules/pe_thunks.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/host/kernel/thread_block.h"
#include "platform/host/modules/pe_headers.h"
#include "platform/host/windows_types.h"

namespace velmor::host {
namespace {

// Called from an export thunk, whose caller's stack may be aligned only to 4 bytes as
// 32-bit Windows code keeps it. On x64 it keeps the registers the Windows convention has a
// function keep; the thunk keeps the argument registers.
__attribute__((force_align_arg_pointer, used)) void WINAPI EnterFromThunk() { EnsureThreadBlock(); }

// Called from a trap: the DLL called an import this platform does not provide.
[[noreturn]] __attribute__((force_align_arg_pointer, used)) void MissingImportCalled(const char* message) {
  std::fputs(message, stderr);
  std::fflush(nullptr);
  _exit(1);
}

}  // namespace

#if defined(__i386__)

const PeMachine kOwnMachine = {kMachineI386, false, "a 32-bit x86 image"};
constexpr size_t kThunkBytes = 32;
const size_t kThunkSize = kThunkBytes;

namespace {

void PutRelative(uint8_t* at, const void* target) {
  const auto from = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at + 4));
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target)) - from;
  std::memcpy(at, &value, 4);
}

}  // namespace

// A thread may enter with no block of its own in two ways: %fs still zero as glibc leaves
// it, or a selector inherited from the thread that created it (selectors are copied into a
// new thread, and the LDT is the whole process's). So the thunk goes straight to the export
// only when %fs is an LDT selector whose block names this thread (its glibc thread pointer
// %gs:0) as owner; otherwise it calls EnterFromThunk first:
//      mov %fs,%eax;  test $4,%al;  jz 1f
//      mov %gs:0,%eax;  cmp %fs:OWNER,%eax;  je 2f
//   1: call EnterFromThunk
//   2: jmp target
void WriteExportThunk(uint8_t* at, const void* target) {
  const uint8_t code[] = {
      0x8C, 0xE0,                                // mov %fs,%eax
      0xA8, 0x04,                                // test $4,%al
      0x74, 0x0F,                                // jz call
      0x65, 0xA1, 0x00, 0x00, 0x00, 0x00,        // mov %gs:0,%eax
      0x64, 0x3B, 0x05, 0x00, 0x00, 0x00, 0x00,  // cmp %fs:OWNER,%eax
      0x74, 0x05,                                // je jmp
      0xE8, 0x00, 0x00, 0x00, 0x00,              // call EnterFromThunk
      0xE9, 0x00, 0x00, 0x00, 0x00,              // jmp target
  };
  static_assert(sizeof code <= kThunkBytes);
  std::memcpy(at, code, sizeof code);
  std::memcpy(at + 15, &kThreadBlockOwnerOffset, 4);
  PutRelative(at + 22, reinterpret_cast<const void*>(&EnterFromThunk));
  PutRelative(at + 27, target);
}

// push $message; call MissingImportCalled; int3
void WriteTrap(uint8_t* at, const char* message) {
  at[0] = 0x68;
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(message));
  std::memcpy(at + 1, &value, 4);
  at[5] = 0xE8;
  PutRelative(at + 6, reinterpret_cast<const void*>(&MissingImportCalled));
  at[10] = 0xCC;
}

#else  // x86-64

const PeMachine kOwnMachine = {kMachineAmd64, true, "an x64 image"};
constexpr size_t kThunkBytes = 96;
const size_t kThunkSize = kThunkBytes;

namespace {

void PutAddress(uint8_t* at, const void* target) {
  const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(target));
  std::memcpy(at, &value, 8);
}

}  // namespace

// The block is %gs-based and its owner is not visible from the thread's registers (a new
// thread inherits its creator's %gs base), so every call through the thunk asks the
// platform, which keeps each thread's block in its own thread-local data. The call must
// leave the export's arguments as they came: rcx, rdx, r8, r9 and xmm0 to xmm3.
//      push %rcx; push %rdx; push %r8; push %r9
//      sub $0x68,%rsp                      (32 bytes of home space, 64 for xmm0-3, aligned)
//      movups %xmm0..3, 0x20..0x50(%rsp)
//      movabs $EnterFromThunk,%rax; call *%rax
//      movups 0x20..0x50(%rsp), %xmm0..3
//      add $0x68,%rsp; pop %r9; pop %r8; pop %rdx; pop %rcx
//      movabs $target,%rax; jmp *%rax
void WriteExportThunk(uint8_t* at, const void* target) {
  const uint8_t code[] = {
      0x51, 0x52, 0x41, 0x50, 0x41, 0x51,                          // push rcx, rdx, r8, r9
      0x48, 0x83, 0xEC, 0x68,                                      // sub $0x68,%rsp
      0x0F, 0x11, 0x44, 0x24, 0x20, 0x0F, 0x11, 0x4C, 0x24, 0x30,  // movups %xmm0, %xmm1
      0x0F, 0x11, 0x54, 0x24, 0x40, 0x0F, 0x11, 0x5C, 0x24, 0x50,  // movups %xmm2, %xmm3
      0x48, 0xB8, 0,    0,    0,    0,    0,    0,    0,    0,     // movabs $EnterFromThunk,%rax
      0xFF, 0xD0,                                                  // call *%rax
      0x0F, 0x10, 0x44, 0x24, 0x20, 0x0F, 0x10, 0x4C, 0x24, 0x30,  // movups to %xmm0, %xmm1
      0x0F, 0x10, 0x54, 0x24, 0x40, 0x0F, 0x10, 0x5C, 0x24, 0x50,  // movups to %xmm2, %xmm3
      0x48, 0x83, 0xC4, 0x68,                                      // add $0x68,%rsp
      0x41, 0x59, 0x41, 0x58, 0x5A, 0x59,                          // pop r9, r8, rdx, rcx
      0x48, 0xB8, 0,    0,    0,    0,    0,    0,    0,    0,     // movabs $target,%rax
      0xFF, 0xE0,                                                  // jmp *%rax
  };
  static_assert(sizeof code <= kThunkBytes);
  std::memcpy(at, code, sizeof code);
  PutAddress(at + 32, reinterpret_cast<const void*>(&EnterFromThunk));
  PutAddress(at + 74, target);
}

// movabs $message,%rdi; and $-16,%rsp; movabs $MissingImportCalled,%rax; call *%rax; int3
void WriteTrap(uint8_t* at, const char* message) {
  const uint8_t code[] = {
      0x48, 0xBF, 0,    0,    0, 0, 0, 0, 0, 0,  // movabs $message,%rdi
      0x48, 0x83, 0xE4, 0xF0,                    // and $-16,%rsp
      0x48, 0xB8, 0,    0,    0, 0, 0, 0, 0, 0,  // movabs $MissingImportCalled,%rax
      0xFF, 0xD0,                                // call *%rax
      0xCC,                                      // int3
  };
  static_assert(sizeof code <= kThunkBytes);
  std::memcpy(at, code, sizeof code);
  PutAddress(at + 2, message);
  PutAddress(at + 16, reinterpret_cast<const void*>(&MissingImportCalled));
}

#endif

}  // namespace velmor::host
