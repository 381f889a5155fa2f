// Makes one allocation (operator new) of the calling thread fail, so a test
// can walk an operation through every point where it may run out of memory;
// and counts each thread's allocations, so a test can assert how many an
// operation makes.
//
// Linking failingAllocations.cpp replaces the global operator new and delete
// of the whole test executable; allocations of other threads, and of this
// one while nothing is armed, behave as usual. The over-aligned forms are
// counted but never fail (as the library's own never did in these tests).
#pragma once

namespace zorvtest {

// The allocation after `skip` more of this thread throws std::bad_alloc,
// once.
void failAllocationAfter(long skip);
// Disarms; true when the armed failure was never reached.
bool disarmAllocationFailure();

// Allocations the calling thread has made so far, of every form.
unsigned long allocationsOfThisThread();
// The bytes those allocations asked for.
unsigned long long bytesOfThisThread();

} // namespace zorvtest
