// Makes one allocation (operator new) of the calling thread fail, so a test
// can walk an operation through every point where it may run out of memory.
//
// Linking failingAllocations.cpp replaces the global operator new and delete
// of the whole test executable; allocations of other threads, and of this
// one while nothing is armed, behave as usual.
#pragma once

namespace zorvtest {

// The allocation after `skip` more of this thread throws std::bad_alloc,
// once.
void failAllocationAfter(long skip);
// Disarms; true when the armed failure was never reached.
bool disarmAllocationFailure();

} // namespace zorvtest
