// The policy cache core's waits for one entry with the cache's locks
// released: for its busy phase to end, for its holders to give it back, for
// a last release writing it at once to end.
//
// A waiter holds contLock when it finds it must wait: it pins the entry
// under ListLock (so that the entry is not freed meanwhile), gives contLock
// back, waits in the busy waits (policy/busyWaits.h) until ready() holds,
// takes contLock again and unpins; the last unpin of a detached entry that
// nobody holds any more frees it.
//
// A wait the calling thread would end itself is refused instead
// (CoreLocks::refuseSelfWait): in the single-threaded form, which one
// thread at a time uses, every wait (nobody else would end it); in either
// form, a wait for an entry whose statement, or whose user code run with
// the entry busy, the calling thread is running further up
// (policy/ownStatements.h).
//
// Thread-safety: the locks and lists it uses are the core's, named through
// references of its own, so the analysis does not check them here: the
// core's callers are checked (awaitNonBusy, awaitUnheld and
// awaitReleaseWritten REQUIRE contLock, held by `cont`; pin and unpin take
// ListLock themselves and REQUIRE no cache lock but contLock).
// Ownership: owns nothing; lives as long as the core.
#pragma once

#include "zorv/cache/policy/busyWaits.h"
#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/coreLocks.h"
#include "zorv/cache/policy/detachedEntries.h"
#include "zorv/cache/policy/ownStatements.h"

namespace zorv {

class EntryWaits {
public:
    using OptLock = CoreLocks::ContHold;

    // cache: the core whose statements OwnStatements marks; never
    // dereferenced.
    EntryWaits(bool isThreaded, const void* cache, CoreLocks& coreLocks, BusyWaits& busyWaits,
               DetachedEntries& detachedEntries)
        : threaded(isThreaded), owner(cache), locks(coreLocks), waits(busyWaits), detached(detachedEntries) {}
    EntryWaits(const EntryWaits&) = delete;
    EntryWaits& operator=(const EntryWaits&) = delete;

    void pin(CacheItemBase& item);
    void unpin(CacheItemBase& item);
    // With contLock held by cont (an OptLock: a parameter of the template,
    // so that this header instantiates no guard before the core's lock
    // annotations name it): waits until ready() (called without cache
    // locks), as above.
    template <class Cont, class Ready>
    void waitReleased(Cont& cont, CacheItemBase& item, Ready ready);
    // notBusy: the policy's text of the broken invariant, an entry met busy
    // by the single-threaded form outside its own statement.
    void awaitNonBusy(OptLock& cont, CacheItemBase& item, const char* notBusy);
    void awaitUnheld(OptLock& cont, CacheItemBase& item);
    void awaitReleaseWritten(OptLock& cont, CacheItemBase& item);

private:
    const bool threaded;
    const void* const owner;
    CoreLocks& locks;
    BusyWaits& waits;
    DetachedEntries& detached;
};

template <class Cont, class Ready>
void EntryWaits::waitReleased(Cont& cont, CacheItemBase& item, Ready ready) ZORV_NO_THREAD_SAFETY_ANALYSIS {
    // One thread at a time uses the single-threaded form: what it would
    // wait for (a release writing its entry at once) is its own work
    // further up, whose statement called back, and nobody else would
    // end it. Nor does the other form wait for an entry whose statement
    // the calling thread is running (a hook of it called back): its busy
    // phase or its release is the caller's own.
    if ((!threaded || OwnStatements::running(owner, item.persId)) && !ready()) CoreLocks::refuseSelfWait();
    pin(item);
    cont.unlock();
    waits.waitUntil(ready);
    cont.lock();
    unpin(item);
}

} // namespace zorv
