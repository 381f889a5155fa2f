// Eviction and the maintainer step of a policy cache: the choice and
// removal of the worst idle entry, the keeper's questions about idle ages,
// and the background work (writes of dirty idle entries, deletes that were
// deferred, dropped entries forgotten), with the two lists that work waits
// in: doomedList (entries whose delete is pending, ST_DOOMED) and zombieList
// (dropped entries, ST_ZOMBIE, still in the index). PolicyCacheBase holds
// one by value; it is the only owner of those lists, and whatever links an
// entry into them or takes one out goes through it.
//
// The part reaches the core through a narrow seam (Core): the policy's
// hooks, an entry's database work, the index's leave and retire, the end of
// a busy phase. The shards, the core's locks, the write-back and the busy
// waits are parts of their own, which it uses as the core does.
//
// Thread-safety: the lists are guarded by the cache's listLock (and an
// entry's shard lock for the entry's fields); their sizes may be read
// without a lock (relaxed), as the end of every operation does
// (hasWork). Every operation here takes the locks it needs in the core's
// order (policy/coreLocks.h); none waits while holding one.
//
// Ownership: nothing here owns an entry; the cache does. An entry that
// leaves the index here and may be freed (retired) is freed here once the
// list and shard locks are given back.
//
// 1. Eviction (removeWorst). Under contLock and listLock the policy
//    chooses the victim (an idle entry), its search taking each shard's
//    lock while it looks at that shard (shardSet.h, section 4); the victim
//    is taken under its shard's lock if it is still the oldest there (a
//    shared one unshared first: readers who held it make it no victim),
//    else the choice is made again; a victim found in the first shard the
//    search looked at is taken under the lock the search kept, and is
//    looked at again only when it is shared. A busy victim (left
//    there by a fault) is refused with ZorvIncorrectUsageException
//    "Incorrect behavior of maintainer", nothing changed. The victim leaves
//    its idle list and counts and turns busy; with the locks released its
//    object is written when new or dirty (removeWorstUnwritten leaves such
//    a victim where it is), then released, and the policy places the entry
//    (ARC: a ghost; LRU: dropped). A failed write puts it back idle, dirty,
//    counted and parked (putBackIdle). After every call the policy lets go
//    of the evicted entries it no longer keeps (ARC's history trim), one at
//    a time, each under its own shard's lock alone. No eviction takes every
//    shard's lock, and nothing is allocated.
//
// 2. The keeper's questions. The worst value is the age of the oldest idle
//    entry (any side, clean or dirty); the idle floor (shardSet.h) answers
//    without a lock or walk whenever even it is young enough.
//
// 3. The maintainer step: one background write (multi-threaded form,
//    USAsync: the oldest dirty entry of one side, the sides taking turns),
//    one deferred delete (the oldest doomed entry; a failure parks it
//    doomed in failedList), and one dropped entry forgotten (out of the
//    index, and freed or detached). A background write that fails parks
//    the entry for updateDirty.
#pragma once

#include "zorv/cache/policy/busyWaits.h"
#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/cacheListSentinel.h"
#include "zorv/cache/policy/coreLocks.h"
#include "zorv/cache/policy/shardSet.h"
#include "zorv/cache/policy/writeBack.h"
#include "zorv/cache/strategy/types.h"
#include "zorvcommon/threadSafety.h"
#include "zorvcommon/timeStamp.h"

namespace zorv {

class Maintenance {
public:
    // The policy's condition texts this part asserts.
    enum Check {
        BORN_VICTIM,  // a victim neither new nor written
        DIRTY_TAKEN,  // the background write took an entry neither new nor written
        DOOMED_TAKEN, // removeDoomed took an entry not doomed
        ZOMBIE_TAKEN, // removeZombie took an entry not dropped
    };

    // What the part asks of the core. The policy's hooks run under the locks
    // PolicyCacheBase names for them; the rest as said here.
    class Core {
    public:
        // --- The policy (see PolicyCacheBase).
        virtual CacheItemBase* chooseVictim() = 0;
        virtual void onEvicting(CacheItemBase& item) = 0;
        virtual void onEvictionFailed(CacheItemBase& item) = 0;
        virtual CacheItemBase::State onEvicted(CacheItemBase& item) = 0;
        virtual CacheItemBase* nextToForget() = 0;
        // Read only when an invariant is broken.
        virtual const char* checkText(Check check) const = 0;
        virtual ShardSet::OrderTexts orderTexts() const = 0;
        // --- Entries, under listLock and the entry's shard lock.
        // The idle list an unparked entry belongs in when it goes idle.
        virtual CacheListSentinel& idleListOf(CacheItemBase& item, UpdatingStrategy uStrat) = 0;
        // Out of the index (under contLock too); false when the index holds
        // another entry under its key.
        virtual bool leaveIndex(CacheItemBase& item) = 0;
        // Out of the index: deletable now (true) or detached.
        virtual bool retire(CacheItemBase& item) = 0;
        // --- Database work on a busy entry, with no cache lock held.
        virtual void writeEntry(CacheItemBase& item, bool isNew) = 0;
        // The doomed entry's row deleted; a failure ends the busy phase
        // doomed, parked in failedList, and passes on.
        virtual void deleteDoomed(CacheItemBase& item) = 0;
        // --- Busy phases: linked into `list` and no longer busy in one step
        // (under the entry's ListLock), marked for updateDirty, waiters woken.
        virtual void linkAndEndBusy(CacheListSentinel& list, CacheItemBase& item, CacheItemBase::State state) = 0;

    protected:
        ~Core() = default;
    };

    Maintenance(bool isThreaded, Core& coreSeam, ShardSet& shardSet, CoreLocks& coreLocks, WriteBack& writeBack,
                BusyWaits& busyWaits)
        : threaded(isThreaded), core(coreSeam), shards(shardSet), locks(coreLocks), writes(writeBack),
          waits(busyWaits) {}
    Maintenance(const Maintenance&) = delete;
    Maintenance& operator=(const Maintenance&) = delete;

    // --- Eviction (section 1); take the locks themselves.
    // Both forms of removeWorst: without mayWrite a victim that would have
    // to be written first stays, and nothing is removed. The cost that left
    // (negative), 0 when nothing did.
    long evictWorst(bool mayWrite);
    // An entry with its object counted idle again and linked where an idle
    // one of its kind lives (parked, if its last write failed); marked for
    // updateDirty when its object is dirty. REQUIRES: ListLock of the entry.
    void countBackIdle(CacheItemBase& item) ZORV_REQUIRES(locks.listLock);

    // --- The keeper's questions (section 2); take the locks themselves.
    long getWorstValue(const TimeStamp& time);
    bool worstValueBelow(const TimeStamp& current, long minValue);
    long getSleepTime(const TimeStamp& current, long minValue);

    // --- The maintainer step (section 3); take the locks themselves.
    bool maintainerStep(long& costChange);
    // Its units; each true when it handled an entry.
    bool asyncUpdate(long& costChange);
    bool removeDoomed();
    bool removeZombie();
    // Some entry waits in a dirty, doomed or dropped list; read without a
    // lock.
    [[gnu::always_inline]] bool hasWork() const ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return shards.dirtyTotal() != 0 || doomed.listSize() != 0 || dropped.listSize() != 0;
    }

    // --- The lists, for the core's walks (updateDirty, clear, removeAll,
    // the closing checks) and for the end of a busy phase in them.
    // REQUIRES: listLock to look into them (a reference may be taken
    // before, to link an entry under it).
    CacheListSentinel& doomedList() ZORV_NO_THREAD_SAFETY_ANALYSIS { return doomed; }
    CacheListSentinel& zombieList() ZORV_NO_THREAD_SAFETY_ANALYSIS { return dropped; }
    const CacheListSentinel& doomedList() const ZORV_NO_THREAD_SAFETY_ANALYSIS { return doomed; }
    const CacheListSentinel& zombieList() const ZORV_NO_THREAD_SAFETY_ANALYSIS { return dropped; }
    // An evicted entry the policy drops (LRU), at the tail of zombieList.
    // REQUIRES: ListLock of the entry.
    void addDropped(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) { dropped.addPrev(item); }

private:
    // A hold of contLock (the single-threaded form: its mark).
    typedef CoreLocks::ContHold OptLock;
    using ListLock = CoreLocks::ListLock;

    // The evicted entries the policy keeps no longer (nextToForget), each
    // out of the index under its own shard's lock and freed (or detached)
    // once the locks are given back. REQUIRES: contLock, and `list` holding
    // listLock alone, which it releases. Not checked inside: the guard it
    // is handed, released and taken again there, is beyond the analysis.
    void forgetEvicted(ListLock& list) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS;
    // A failed eviction: resident, dirty, counted and parked again.
    void putBackIdle(CacheItemBase& item);
    // The release time (microseconds) of the oldest idle entry, LONG_MAX
    // when none is idle.
    long oldestRelease();
    // countOffIdle's and countIdle's counting (the entry's list is the
    // caller's).
    void countOffIdle(CacheItemBase& item);
    void insertByTime(CacheListSentinel& list, CacheItemBase& item) {
        shards.insertByTime(list, item, core.orderTexts());
    }
    // The write-back guards its marks by the cache's listLock under a name
    // of its own, which the analysis cannot match with locks.listLock:
    // these call it under that lock.
    void mark(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        writes.mark(item);
    }
    void park(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        writes.park(item);
    }
    int nextAsyncSide() ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return writes.nextAsyncSide();
    }

    // Guarded by listLock. First: the end of every operation reads both
    // sizes (hasWork), and they share a cache line.
    CacheListSentinel doomed ZORV_GUARDED_BY(locks.listLock);
    CacheListSentinel dropped ZORV_GUARDED_BY(locks.listLock);
    const bool threaded;
    Core& core;
    ShardSet& shards;
    CoreLocks& locks;
    WriteBack& writes;
    BusyWaits& waits;
};

} // namespace zorv
