/*
 * Replaces the global operator new and delete of the test program so that each thread counts its
 * own allocations and the bytes they ask for, and can arm one plain allocation to throw
 * std::bad_alloc. The counters and the countdown are thread_local, so one thread's arming never
 * touches another's allocations. Plain forms go through allocate and the countdown; over-aligned
 * forms go through allocateAligned, which counts but never consults the countdown. Every delete
 * form releases with std::free.
 */
#include "failingAllocations.h"

#include <cstdlib>
#include <new>

namespace {

// Allocations of this thread still to pass before one fails; -1: none fails.
thread_local long allocationsToPass = -1;
// Allocations of this thread so far, and the bytes they asked for.
thread_local unsigned long allocations = 0;
// Counts the size asked for, not what malloc or the rounding below actually reserves.
thread_local unsigned long long bytes = 0;

void* allocate(std::size_t size) {
    ++allocations;
    bytes += size;
    // Disarms before throwing, so only this one allocation fails and the next passes.
    if (allocationsToPass == 0) {
        allocationsToPass = -1;
        throw std::bad_alloc();
    }
    // For example, failAllocationAfter(2) lets two allocations pass (2 to 1, 1 to 0), and the
    // third throws.
    if (allocationsToPass > 0) --allocationsToPass;
    // Asks for one byte on a zero-size request, so that a null result can only mean memory ran
    // out.
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// Over-aligned types (the policy caches' entries) come through this.
void* allocateAligned(std::size_t size, std::align_val_t align) {
    ++allocations;
    bytes += size;
    const std::size_t a = static_cast<std::size_t>(align);
    // std::aligned_alloc wants a size that is a whole multiple of the alignment: size 100 with
    // alignment 64 rounds up to 128, and size 0 becomes 64.
    void* p = std::aligned_alloc(a, size != 0 ? (size + a - 1) / a * a : a);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

} // namespace

namespace zorvtest {

void failAllocationAfter(long skip) { allocationsToPass = skip; }

bool disarmAllocationFailure() {
    // Reaching the failure sets the countdown to -1, so a countdown still at zero or above means
    // the armed failure never came.
    const bool unused = allocationsToPass >= 0;
    allocationsToPass = -1;
    return unused;
}

unsigned long allocationsOfThisThread() { return allocations; }

unsigned long long bytesOfThisThread() { return bytes; }

} // namespace zorvtest

// Every plain form goes through allocate and free, so that allocation and
// release always match (the sanitizers check that they do).
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// Turns any throw, the injected one included, into a null result.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
// Goes through the plain nothrow form, so it counts and can fail in the same way.
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every delete form calls std::free, which releases both malloc and std::aligned_alloc memory, so
// any new matches any delete.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new(std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, align);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
    return operator new(size, align, tag);
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
