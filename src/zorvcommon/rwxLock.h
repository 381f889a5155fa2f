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
// - `unlock` gives back one hold of whichever mode is held.
// - Holds have no owner thread: any thread may give a hold back.
// - Shared holds are not held back by waiting writers, so a thread that
//   already holds the lock shared can always take a further shared hold
//   (a waiting write or exclusive request would otherwise deadlock it).
//
// Built on a pthread mutex and condition variable; all state is guarded by
// `m`.
#pragma once

#include <pthread.h>

namespace zorv {

class RWXLock {
public:
    RWXLock();
    ~RWXLock();
    RWXLock(const RWXLock&) = delete;
    RWXLock& operator=(const RWXLock&) = delete;

    void rlock();
    void wlock();
    void xlock();
    bool tryXLock();
    // Non-blocking forms of rlock and wlock: false at once when they would wait.
    bool tryRLock();
    bool tryWLock();
    void unlock();

    // A snapshot, for assertions and tests.
    int getSharedCount() const;
    bool isHeldExclusively() const;
    bool isFree() const;
    // Threads currently blocked in rlock, wlock or xlock.
    int getWaiterCount() const;

private:
    void takeAlone(int mode); // waits until the lock is free, then holds it in mode
    enum Excl { NONE, WRITE, EXCLUSIVE };
    mutable pthread_mutex_t m;
    pthread_cond_t released; // broadcast whenever a hold is given back
    int shared = 0;          // number of shared holds (guarded by m)
    Excl excl = NONE;        // the one write or exclusive hold (guarded by m)
    int waiters = 0;         // threads blocked in a lock call (guarded by m)
};

} // namespace zorv
