// The host's one allocation counter, shared by the task allocator and the BSTR functions,
// so that tests can make the n-th allocation of an operation fail whichever call it is.
#pragma once

namespace velmor::host {

// Counts one allocation and answers whether it is the one a test asked to fail.
bool ShouldFailAllocation();
// Counts a block handed out / given back, for the leak count tests read.
void NoteBlockAllocated();
void NoteBlockFreed();

}  // namespace velmor::host
