// The waits of a policy cache's threads for its entries: a thread that
// needs an entry another thread has (busy with database work, held, or in
// the middle of its release) sleeps here until a wake-up, then looks again.
// PolicyCacheBase holds one by value (multi-threaded form; the
// single-threaded one never waits, and its wake-ups do nothing).
//
// Thread-safety: `wakeups` is guarded by the condition variable's mutex,
// which comes last in the cache's lock order: wakeAll and waitUntil take it
// alone, and the cache calls waitUntil holding none of its locks.
//
// 1. Waiting. Nobody waits for an entry (busy phase, a hold, a release
//    under way) while holding a cache lock: the waiter pins the entry (so
//    it is not deleted), releases the locks, waits, takes contLock again,
//    unpins and looks again. Every end of a busy phase, and every release
//    of a pinned entry, wakes the waiters. A wake-up counts (`wakeups`): a
//    waiter reads the count before it looks at its entry, and sleeps only
//    while no wake-up came since, so one that comes between the look and
//    the sleep is never lost.
#pragma once

#include "zorvcommon/condVar.h"
#include "zorvcommon/lockGuard.h"

namespace zorv {

class BusyWaits {
public:
    explicit BusyWaits(bool multiThreaded) : threaded(multiThreaded) {}
    BusyWaits(const BusyWaits&) = delete;
    BusyWaits& operator=(const BusyWaits&) = delete;

    // Wakes every waiter; nothing in the single-threaded form.
    void wakeAll() {
        if (!threaded) return;
        MutexGuard<CondVar> guard(cond);
        ++wakeups;
        cond.broadcast();
    }

    // Waits for wake-ups until ready(), which is called without this lock.
    // REQUIRES: none of the cache's locks held.
    template <class Ready>
    void waitUntil(Ready ready) {
        for (;;) {
            unsigned long seen;
            {
                MutexGuard<CondVar> guard(cond);
                seen = wakeups;
            }
            if (ready()) return;
            MutexGuard<CondVar> guard(cond);
            while (wakeups == seen) cond.wait();
        }
    }

private:
    const bool threaded;
    CondVar cond;
    unsigned long wakeups = 0; // guarded by cond's mutex
};

} // namespace zorv
