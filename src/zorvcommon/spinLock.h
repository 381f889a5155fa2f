// A lock for critical sections of a few dozen instructions that many threads
// enter at once (a cache shard's lists and counts). A waiter spins on the
// lock word, pausing between looks; after a while it yields the processor,
// and only when the lock stays taken for long does it sleep briefly. Neither
// taking nor giving back the lock makes a system call, which costs far more
// than such a section: a sleeping mutex under contention pays a kernel wait
// and a wake-up (microseconds) for a section of tens of nanoseconds.
//
// Not for sections that block or run long: a waiter keeps its processor
// while it spins. Not recursive and not fair.
//
// Taking the lock acquires and giving it back releases (memory order), as a
// mutex does; ThreadSanitizer sees both through the atomic word.
// Thread-safety: any thread may take it; only its holder gives it back.
// Invariant: `taken` is true exactly while one thread holds the lock.
#pragma once

#include <atomic>

#include "zorvcommon/threadSafety.h"

namespace zorv {

class ZORV_CAPABILITY("spinlock") SpinLock {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() ZORV_ACQUIRE() {
        if (taken.exchange(true, std::memory_order_acquire)) waitAndTake();
    }
    // Takes the lock only when it is free at once.
    bool tryLock() ZORV_TRY_ACQUIRE(true) {
        return !taken.load(std::memory_order_relaxed) && !taken.exchange(true, std::memory_order_acquire);
    }
    void unlock() ZORV_RELEASE() { taken.store(false, std::memory_order_release); }

private:
    // The contended path: looks (reading only, so the holder keeps the line)
    // until the lock seems free, then tries to take it.
    void waitAndTake();

    std::atomic<bool> taken{false};
};

} // namespace zorv
