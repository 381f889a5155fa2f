// The holds a caller adds to an entry it holds already (CacheLock::addLock):
// taken at once when the entry's hold word allows it, else waited for (a
// hold handed over by another thread: the entry pinned, the caller's hold
// taken with no cache lock held) and registered if the entry is still
// cached. PolicyCacheBase holds one through a pointer and forwards addLock
// to it.
//
// The part reaches the core through a narrow seam (Core): the wait for a
// busy entry, a pin's end, "Item not present", and a first hold's move to
// the locked side. The core's locks, the caller holds, the write-back's
// marks and the busy waits are parts of their own, which it uses as the
// core does.
//
// Thread-safety: it owns no state of its own; what it changes (an entry's
// holders, pins, mark and counts) is guarded as the core says
// (policyCacheBase.h). addLock takes the cache's locks itself, in the core's
// order (policy/coreLocks.h): the caller holds none. It waits with none of
// them held.
//
// Ownership: nothing here owns an entry; the cache does. The entry is pinned
// while its hold is waited for, so it outlives the wait.
//
// 1. addLock. A caller without a hold of the entry is refused
//    (EntryHolds::refuseAddWithoutHold), and so is a hold that conflicts
//    with the caller's own (refuseOwnHoldConflict; in the single-threaded
//    form, any hold not free at once). A hold waited for is registered
//    while the entry is still held (detached too: its holders keep it), or
//    cached and resident again after its other holders gave it back (a
//    first hold again); while it is busy (reloaded, written in the
//    background) the hold is given back and taken again once that is over.
//    An entry that left the cache meanwhile is "Item not present"; a
//    holder's record that cannot grow is std::bad_alloc, the hold given
//    back. A write hold marks the entry for updateDirty, unless it left the
//    index.
#pragma once

#include "zorv/cache/policy/busyWaits.h"
#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/callerHolds.h"
#include "zorv/cache/policy/coreLocks.h"
#include "zorv/cache/policy/shardSet.h"
#include "zorv/cache/policy/writeBack.h"
#include "zorvcommon/mutex.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class AddedHolds {
public:
    using OptLock = CoreLocks::ContHold;

    // What addLock asks of the core, which implements it. Called under the
    // locks each names.
    class Core {
    public:
        // With contLock held through cont: released until the entry is no
        // longer busy, held again after.
        virtual void awaitNonBusy(OptLock& cont, CacheItemBase& item) = 0;
        // A pin of the entry ends (under no cache lock); a detached entry
        // whose last pin that was is freed.
        virtual void unpin(CacheItemBase& item) = 0;
        // Under no lock: "Item not present", as the policy's exception.
        [[noreturn]] virtual void throwNotPresent(const PersIdentification& persId) const = 0;
        // Under ListLock of the entry: an idle entry's first hold moves it to
        // the locked side (out of its idle list).
        virtual void moveToLocked(CacheItemBase& item) = 0;

    protected:
        ~Core() = default;
    };

    AddedHolds(bool isThreaded, Core& coreSeam, ShardSet& shardSet, CoreLocks& coreLocks, CallerHolds& callerHolds,
               WriteBack& writeBack, BusyWaits& busyWaits)
        : threaded(isThreaded), core(coreSeam), shards(shardSet), locks(coreLocks), holds(callerHolds),
          writes(writeBack), waits(busyWaits) {}
    AddedHolds(const AddedHolds&) = delete;
    AddedHolds& operator=(const AddedHolds&) = delete;

    // addLock (section 1): the entry, held once more by the caller. Takes
    // the locks itself.
    CacheItemBase& addLock(CacheItemBase& item, bool rdonly) ZORV_EXCLUDES(locks.contLock, locks.listLock);

private:
    using ListLock = CoreLocks::ListLock;

    // The hold taken: the holder recorded, a write hold's mark.
    void registerAdded(CacheItemBase& item, bool rdonly) ZORV_REQUIRES(locks.listLock);
    // The identity's entry in its shard's index, null when none. Under
    // contLock.
    CacheItemBase* find(const PersIdentification& persId) const ZORV_REQUIRES(locks.contLock) {
        return shards[shards.indexOf(persId)].index.find(persId);
    }
    // The caller holds name the entry's shard lock, and the write-back
    // listLock, through references of their own, which the analysis cannot
    // match with this part's (locks.listLock, which ListLock of the entry
    // takes with that shard lock): these name it as this part does, and
    // only their one call is not checked.
    void reserve(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        holds.reserve(item);
    }
    bool tryTake(CacheItemBase& item, bool rdonly) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return holds.tryTake(item, rdonly);
    }
    std::exception_ptr roomFor(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return holds.roomFor(item);
    }
    void giveBack(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        holds.giveBack(item);
    }
    void recordHolder(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        holds.record(item);
    }
    void mark(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS { writes.mark(item); }

    const bool threaded;
    Core& core;
    ShardSet& shards;
    CoreLocks& locks;
    CallerHolds& holds;
    WriteBack& writes;
    BusyWaits& waits;
};

} // namespace zorv
