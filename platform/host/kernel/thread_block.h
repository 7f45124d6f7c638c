// The Windows thread block that code of a loaded PE DLL finds through %fs (32-bit x86) or
// %gs (x64).
//
// The toolchain's startup code in a Windows DLL reads its thread's block (the TEB, whose
// first part is the NT_TIB) through a segment register: on 32-bit x86 `mov %fs:0x18` for the
// block's own address, then the stack bounds; on x64 `mov %gs:0x30`, then the same. glibc
// keeps its own thread pointer in the other register (%gs on 32-bit x86, %fs on x86-64), so
// that one is ours: each thread that enters a DLL gets a block, on 32-bit x86 with a segment
// (an LDT entry) based at it loaded into %fs, on x86-64 as its %gs base (arch_prctl), and
// gives it back when the thread ends.
#pragma once

#include <cstdint>

namespace velmor::host {

// Gives the calling thread its thread block on %fs unless it has one. False when no
// segment could be made for it.
bool EnsureThreadBlock();

// On 32-bit x86, where a block keeps its owner's glibc thread pointer (%gs:0), so that code entering the
// DLL can tell its own block from one whose selector it inherited: a new thread starts with
// its creator's %fs, and the LDT is shared by the whole process.
constexpr uint32_t kThreadBlockOwnerOffset = 0xEFC;

// Thread blocks alive now (one per thread that entered a DLL and has not ended), for leak checks.
long LiveThreadBlocks();

// The calling thread's own block, or null when it has none.
void* CurrentThreadBlock();

// Static TLS of the loaded images: each image with a TLS directory gets a slot number, and
// every thread block a copy of the image's template in that slot, reached through the
// block's ThreadLocalStoragePointer. Blocks made later get copies of every image loaded.
constexpr uint32_t kTlsSlotCount = 64;
// Takes a free slot number and fills it in every live block with a copy of the template
// (`templateSize` bytes then `zeroFill` zero bytes). False when all slots are taken.
bool AddTlsImage(const uint8_t* templateData, uint32_t templateSize, uint32_t zeroFill, uint32_t& slot);
// Frees the copies of a slot in every live block and gives the slot number back.
void RemoveTlsImage(uint32_t slot);

}  // namespace velmor::host
