// What the loader knows of this process's own machine: which images it runs, and the small
// pieces of code it writes beside a loaded DLL (pe_module.cpp). The only part of the loader
// that differs between 32-bit x86 and x64, which are the only machines the platform builds
// for (windows_types.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmor::host {

// The images this process runs: their COFF machine and kind of optional header, and how
// messages name them ("a 32-bit x86 image").
struct PeMachine {
  uint16_t machine;
  bool pe32Plus;
  const char* name;
};
extern const PeMachine kOwnMachine;

// The room each thunk takes in the loader's thunk pages.
extern const size_t kThunkSize;

// An export thunk, handed out by GetProcAddress in place of the export itself: if the
// calling thread has no thread block of its own yet (on %fs for 32-bit code, %gs for x64
// code), it gives the thread its block, then jumps to `target`. A thread that reaches the
// DLL through an export thus always has its block.
void WriteExportThunk(uint8_t* at, const void* target);

// A trap, bound to an import the platform lacks: called, it writes `message` to standard
// error and ends the process with a failure status.
void WriteTrap(uint8_t* at, const char* message);

}  // namespace velmor::host
