// The lock of one cache entry: shared, write and exclusive holds.
//
// Compatibility (row: held, column: asked):
//            shared  write  exclusive
//   shared    yes     no      no
//   write     no      no      no
//   exclusive no      no      no
//
// - `xlock` waits until no hold of any mode is left; `tryXLock` takes the
//   lock exclusively only when nobody holds it and never waits (the caches
//   rely on it to tell an idle entry from a used one).
// - `unlock` gives back one hold of whichever mode is held; giving back a
//   hold that does not exist ends the process.
// - Holds have no owner thread: any thread may give a hold back.
// - Shared holds are not held back by waiting writers, so a thread that
//   already holds the lock shared can always take a further shared hold
//   (a waiting write or exclusive request would otherwise deadlock it).
// - Taking a hold acquires and giving it back releases (memory order), as a
//   mutex does.
//
// Every cache hit takes and gives back one hold, so the holds live in one
// atomic word: the try-forms, an uncontended lock and an unlock are a single
// compare-and-swap, with no mutex and no wake-up unless a thread waits. The
// mutex and condition variable serve only threads that must wait.
//
// The word (`state`): bits 0-31 the shared holds, bit 32 the write hold,
// bit 33 the exclusive hold, bits 40-63 the threads waiting in a lock call.
// Invariants: at most one of write and exclusive is set, and when one is
// the shared count is 0. A waiter counts itself in under `m` before it
// looks at the holds, so a release that frees the lock sees it and
// broadcasts `released` under `m`: no wake-up is lost.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "zorvcommon/mutex.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class ZORV_CAPABILITY("rwxlock") RWXLock {
public:
    RWXLock();
    ~RWXLock();
    RWXLock(const RWXLock&) = delete;
    RWXLock& operator=(const RWXLock&) = delete;

    void rlock() ZORV_ACQUIRE_SHARED() {
        if (!tryRLock()) waitAndTake(SHARED_ONE);
    }
    void wlock() ZORV_ACQUIRE() {
        if (!tryWLock()) waitAndTake(WRITE_BIT);
    }
    void xlock() ZORV_ACQUIRE() {
        if (!tryXLock()) waitAndTake(EXCL_BIT);
    }
    bool tryXLock() ZORV_TRY_ACQUIRE(true) { return tryAlone(EXCL_BIT); }
    // Non-blocking forms of rlock and wlock: false at once when they would wait.
    bool tryRLock() ZORV_TRY_ACQUIRE_SHARED(true) {
        uint64_t s = state.load(std::memory_order_relaxed);
        while ((s & ALONE_BITS) == 0)
            if (state.compare_exchange_weak(s, s + SHARED_ONE, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        return false;
    }
    bool tryWLock() ZORV_TRY_ACQUIRE(true) { return tryAlone(WRITE_BIT); }
    void unlock() ZORV_RELEASE_GENERIC() {
        uint64_t s = state.load(std::memory_order_relaxed);
        uint64_t next;
        do {
            if ((s & ALONE_BITS) != 0)
                next = s & ~ALONE_BITS;
            else if ((s & SHARED_MASK) != 0)
                next = s - SHARED_ONE;
            else
                unlockWithoutHold();
        } while (!state.compare_exchange_weak(s, next, std::memory_order_release, std::memory_order_relaxed));
        // Waiters need either no write/exclusive hold (readers) or no hold at
        // all (writers); both can only change when the lock became free.
        if ((next & HOLD_MASK) == 0 && (next & WAITER_MASK) != 0) wakeWaiters();
    }

    // The same holds for a lock that one thread at a time changes (the
    // caller guarantees it, as a single-threaded cache's contract does, or
    // by changing the lock under a lock of its own, as the multi-threaded
    // caches do): a plain load and store of the word instead of a locked
    // read-modify-write, which costs more than the rest of a cache hit. The
    // holds stay visible to every other form. Never use them while another
    // thread may change the same lock at the same time, in any form.
    bool tryRLockUnshared() ZORV_TRY_ACQUIRE_SHARED(true) {
        const uint64_t s = state.load(std::memory_order_relaxed);
        if ((s & ALONE_BITS) != 0) return false;
        state.store(s + SHARED_ONE, std::memory_order_relaxed);
        return true;
    }
    bool tryWLockUnshared() ZORV_TRY_ACQUIRE(true) {
        const uint64_t s = state.load(std::memory_order_relaxed);
        if ((s & HOLD_MASK) != 0) return false;
        state.store(s | WRITE_BIT, std::memory_order_relaxed);
        return true;
    }
    // Waiters, or no hold to give back: the full form (it wakes them, or
    // ends the process).
    void unlockUnshared() ZORV_RELEASE_GENERIC() {
        const uint64_t s = state.load(std::memory_order_relaxed);
        if ((s & WAITER_MASK) != 0 || (s & HOLD_MASK) == 0) {
            unlock();
            return;
        }
        state.store((s & ALONE_BITS) != 0 ? s & ~ALONE_BITS : s - SHARED_ONE, std::memory_order_relaxed);
    }

    // A snapshot, for assertions and tests.
    int getSharedCount() const { return static_cast<int>(state.load(std::memory_order_acquire) & SHARED_MASK); }
    bool isHeldExclusively() const { return (state.load(std::memory_order_acquire) & ALONE_BITS) != 0; }
    bool isFree() const { return (state.load(std::memory_order_acquire) & HOLD_MASK) == 0; }
    // Threads currently in rlock, wlock or xlock, waiting for a hold.
    int getWaiterCount() const {
        return static_cast<int>((state.load(std::memory_order_acquire) & WAITER_MASK) >> WAITER_SHIFT);
    }

private:
    static constexpr uint64_t SHARED_ONE = 1;
    static constexpr uint64_t SHARED_MASK = 0xffffffffULL;
    static constexpr uint64_t WRITE_BIT = 1ULL << 32;
    static constexpr uint64_t EXCL_BIT = 1ULL << 33;
    static constexpr uint64_t ALONE_BITS = WRITE_BIT | EXCL_BIT;
    static constexpr uint64_t HOLD_MASK = SHARED_MASK | ALONE_BITS;
    static constexpr int WAITER_SHIFT = 40;
    static constexpr uint64_t WAITER_ONE = 1ULL << WAITER_SHIFT;
    static constexpr uint64_t WAITER_MASK = ~((1ULL << WAITER_SHIFT) - 1);

    // A write or exclusive hold (bit), when nobody holds the lock.
    bool tryAlone(uint64_t bit) {
        uint64_t s = state.load(std::memory_order_relaxed);
        while ((s & HOLD_MASK) == 0)
            if (state.compare_exchange_weak(s, s | bit, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        return false;
    }
    // The slow paths: waits until the hold (SHARED_ONE or a bit) can be
    // taken, then takes it; broadcasts to the waiters; ends the process.
    void waitAndTake(uint64_t hold);
    void wakeWaiters();
    [[noreturn]] static void unlockWithoutHold();

    std::atomic<uint64_t> state{0};
    Mutex m;                 // only for waiting: guards nothing but the wait
    pthread_cond_t released; // broadcast when the lock became free and somebody waits
};

} // namespace zorv
