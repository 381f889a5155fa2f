// The write-back of a policy cache: the entries marked for updateDirty (the
// toWrite list), the entries parked after a failed write (failedList), the
// side the next background write serves, and the walks that write idle
// entries or empty the cache: updateDirty (and updateDirtyExceptFailed),
// clear and removeAll, with the count of those walks under way that sends
// hits the long way. PolicyCacheBase holds one by value and forwards those
// operations to it; every mark, unmark and parking of an entry goes through
// it, and nothing else links an entry into failedList or the toWrite list.
// The walks reach the rest of the core through a narrow seam (Core: the
// index's order, waits for an entry, the database's write of one, an
// entry's leaving, the end of an operation), which PolicyCacheBase
// implements.
//
// Thread-safety: the marks, the parked entries and the background write's
// turn are guarded by the cache's listLock (CoreLocks::listLock); an
// entry's `marked` changes under its shard lock too (mark, unmark and park
// are called with both), so the hit path may read whether its entry is
// marked under the shard lock alone. failedList's count may be read without
// a lock (relaxed). The walks take the locks themselves in the core's order
// (policy/coreLocks.h): contLock for the whole walk, released while they
// wait for an entry; listLock and an entry's shard lock for each step; none
// of the cache's locks while the database writes an entry, except contLock.
// The count of walks under way is read without a lock (walksUnderWay).
//
// Ownership: nothing here owns an entry; the cache does, and an entry
// leaves the toWrite list (unmark) before it leaves the index. An entry a
// walk takes out of the index is freed by the walk (or left to its last
// holder) after the cache's locks are given back.
//
// 1. Marks. updateDirty looks at every entry only while some entry is held
//    (to wait for it); otherwise only at those that can need work: the
//    entries marked for it (toWrite: made persistent, held for writing,
//    loaded under a load-locking strategy, or linked into doomedList,
//    zombieList or failedList, since updateDirty last looked at them) and
//    those of those three lists. So a commit costs what its transaction
//    changed, not what the cache holds.
//    Invariant: an entry of the index that updateDirty would write or drop
//    is marked, in doomedList, zombieList or failedList, or held. An entry
//    linked into one of those lists is marked as it is linked: the busy
//    phases of other threads link without contLock, also after an
//    updateDirty under way has listed them; and a doomed entry stays marked
//    while the background delete runs, so a commit waits for that delete
//    instead of committing without it.
//
// 2. Failed writes. An entry whose insert, update or delete failed (in
//    updateDirty, clear, an immediate release, an eviction or the
//    background write) is parked in failedList, where neither eviction nor
//    the background write finds it, and only updateDirty (and clear) write
//    it again; so when the database refused a write and the transaction
//    stays open, later statements, queries, savepoints and lookups of other
//    objects do not run it again and fail with its error.
//    updateDirtyExceptFailed, the write-back before those, writes
//    everything else. A failure of updateDirty or clear names the object
//    ("app::Person[oid 42]: <message>") and keeps its class. A rollback
//    (removeAll) drops parked entries like any other.
//
// 3. Background writes (multi-threaded form, USAsync). A dirty idle entry
//    waits in its shard's dirty list of its side (shardSet.h); the
//    maintainer's step writes the oldest of one side, the sides taking
//    turns (nextAsyncSide); an empty side gives its turn to the other.
//
// 4. The walks. updateDirty waits for entries held by other threads (only
//    while some entry is counted held, by a look at every entry in the
//    index's order) and refuses (ZorvIncorrectUsageException) when the
//    calling thread holds one; then it writes or drops the marked entries,
//    oldest mark first, the entries of the doomed, zombie and (retried)
//    failed lists joining them at the start and after every wait. clear
//    writes every idle entry and empties the cache but for held entries,
//    which stay counted as locked and are written after their release.
//    removeAll drops every entry unwritten: held ones are detached for
//    their holders, and a last release writing its entry at once is waited
//    for, so the write lands before the rollback removeAll begins. clear
//    and removeAll end with the policy's closing checks (CacheFigures) when
//    nothing is held. A walk that fails part-way reports the cost that left
//    all the same. While updateDirty or clear walk (walksUnderWay), hits
//    take the long way through contLock, which the walk holds as it writes.
#pragma once

#include <atomic>
#include <vector>

#include "zorv/cache/policy/cacheFigures.h"
#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/cacheListSentinel.h"
#include "zorv/cache/policy/coreLocks.h"
#include "zorv/cache/policy/entryPool.h"
#include "zorv/cache/policy/shardSet.h"
#include "zorv/cache/strategy/strategySelector.h"
#include "zorvcommon/mutex.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class WriteBack {
public:
    using OptLock = CoreLocks::ContHold;

    // What the walks need of the rest of the core. Implemented by
    // PolicyCacheBase; called under the locks each names.
    class Core {
    public:
        // Every entry of the index, in the order the walks visit them.
        // Under contLock.
        virtual void indexEntries(std::vector<CacheItemBase*>& out) = 0;
        // Whether an entry is held (byCallingThreadOnly: by the calling
        // thread). Under contLock, listLock and every shard's lock.
        virtual bool anyHeld(bool byCallingThreadOnly) const = 0;
        // Whether the calling thread keeps a read hold of an entry in its
        // own record (multi-threaded form). Under no lock.
        virtual bool keepsReadHold() const = 0;
        // With contLock held through cont: the entry pinned and contLock
        // released until the entry is no longer busy (awaitNonBusy), is
        // held by nobody or detached (awaitUnheld), or has no last release
        // writing it (awaitReleaseWritten); contLock is held again after.
        virtual void awaitNonBusy(OptLock& cont, CacheItemBase& item) = 0;
        virtual void awaitUnheld(OptLock& cont, CacheItemBase& item) = 0;
        virtual void awaitReleaseWritten(OptLock& cont, CacheItemBase& item) = 0;
        // The database's write of an idle entry in state st (not busy, under
        // contLock alone): the delete of a doomed one, the insert of a born
        // one, the update of an adult one, its object clean then. Failures
        // pass on with their own type, nothing changed in the cache.
        virtual void storeIdle(CacheItemBase& item, CacheItemBase::State st) = 0;
        // Under ListLock for the entry: the entry leaves the index (and its
        // mark); held, it is detached for its holders; else it leaves its
        // list and counts (its cost going to costChange) and is retired.
        // True when the caller is to free it, after giving back the locks.
        virtual bool discard(CacheItemBase& item, long& costChange) = 0;
        // Frees entries discard let go (under no cache lock), and empties the
        // vector.
        virtual void deleteAll(std::vector<CacheItemBase*>& items) = 0;
        // The cache-wide lists of doomed and of dropped (zombie) entries.
        // Under listLock.
        virtual CacheListSentinel& doomedEntries() = 0;
        virtual CacheListSentinel& zombieEntries() = 0;
        // The policy's condition texts of the idle-list order.
        virtual ShardSet::OrderTexts idleOrderTexts() const = 0;
        // The whole cache's figures (under listLock and every shard's
        // lock) and the policy's closing checks of a walk.
        virtual void countsLocked(CacheFigures::Counts& c) const = 0;
        virtual CacheFigures::ClosingChecks closingChecks(CacheFigures::Walk walk) const = 0;
        // The report of the cost change and the limits at the end of an
        // operation, under no cache lock; never throws.
        virtual void finishWalk(const Strategy& strat, long costChange, const StrategySelector& sel) = 0;

    protected:
        ~Core() = default;
    };

    WriteBack(bool isThreaded, CoreLocks& cacheLocks, ShardSet& shardSet, EntryPool& entryPool, Core& cacheCore)
        : threaded(isThreaded), locks(cacheLocks), shards(shardSet), pool(entryPool), core(cacheCore) {}
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    // --- Marks (section 1). REQUIRES: listLock and the entry's shard lock.
    // The entry joins the toWrite list (newest mark last); a marked one
    // stays where it is.
    void mark(CacheItemBase& item) ZORV_REQUIRES(locks.listLock);
    void unmark(CacheItemBase& item) ZORV_REQUIRES(locks.listLock);
    // The entry marked longest ago; null when none is. REQUIRES: listLock.
    CacheItemBase* oldestMarked() const ZORV_REQUIRES(locks.listLock) {
        return toWrite.oldest != EntryPool::noNumber ? &markedAt(toWrite.oldest) : nullptr;
    }

    // --- Failed writes (section 2). REQUIRES: listLock and the entry's
    // shard lock.
    // An idle entry, out of every list, whose write failed: parked at the
    // head of failedList, marked.
    void park(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) {
        failed.addNext(item);
        item.writeFailed = true;
        mark(item);
    }
    bool isParked(const CacheItemBase& item) const ZORV_REQUIRES(locks.listLock) { return item.isIn(failed); }
    // The list itself, for the walks that empty it or take an entry from it
    // (updateDirty, clear, removeAll) and for a busy phase that ends in it
    // (linkAndEndBusy).
    CacheListSentinel& failedList() ZORV_REQUIRES(locks.listLock) { return failed; }
    const CacheListSentinel& failedList() const ZORV_REQUIRES(locks.listLock) { return failed; }

    // --- Background writes (section 3). REQUIRES: listLock.
    // The side whose dirty lists the next background write serves; the
    // sides alternate.
    int nextAsyncSide() ZORV_REQUIRES(locks.listLock) {
        const int side = asyncSide;
        asyncSide = 1 - asyncSide;
        return side;
    }

    // --- The walks (section 4). Each takes the cache's locks itself: the
    // caller holds none.
    // updateDirty (retryFailed) and updateDirtyExceptFailed.
    void writeBack(const StrategySelector& sel, bool retryFailed) ZORV_EXCLUDES(locks.contLock, locks.listLock);
    void clear(const StrategySelector& sel) ZORV_EXCLUDES(locks.contLock, locks.listLock);
    void removeAll(const StrategySelector& sel) ZORV_EXCLUDES(locks.contLock, locks.listLock);
    // Whether updateDirty or clear walks the index now; read without a lock
    // by the hit path, under the entry's shard lock (see IndexWalk).
    [[gnu::always_inline]] bool walksUnderWay() const { return walks.load(std::memory_order_relaxed) != 0; }

private:
    using ListLock = CoreLocks::ListLock;
    using ShardHold = CoreLocks::OptHold<SpinLock>;

    // Under listLock: whether updateDirty has an entry to look at besides
    // held ones (marked, or in a list it empties).
    bool hasWriteBackWork(bool retryFailed) ZORV_REQUIRES(locks.listLock);
    // Under listLock: marks the entries of the lists updateDirty empties
    // (doomed, zombie, and failed when retried), each under its shard lock.
    void markListedForWriteBack(bool retryFailed) ZORV_REQUIRES(locks.listLock);
    // One entry of updateDirty's walk, under contLock: written, dropped or
    // left as updateDirty does, and unmarked. False when it had to wait for
    // the entry first (busy, or held by another thread), with contLock
    // released meanwhile: the caller looks again.
    bool writeBackEntry(OptLock& cont, CacheItemBase& item, const StrategySelector& sel, bool retryFailed,
                        long& costChange);
    // Writes an idle entry (born, dirty or doomed) under contLock, for
    // updateDirty and clear. Written, a born or adult entry is adult and
    // leaves the dirty and failed lists for the clean one; a failure parks
    // it in failedList and passes on naming the object.
    void writeIdle(CacheItemBase& item, CacheItemBase::State st);
    // An idle entry the walk wrote (or drops unwritten) leaves the cache,
    // its cost going to costChange: freed at once, or detached for a pin.
    void drop(CacheItemBase& item, long& costChange);
    // Runs the work of a walk that may fail after entries left: on a failure
    // the cost that left is reported all the same, without the cache's
    // locks (cont is released), so a listener's total (a keeper's) follows
    // the cache, and the failure passes on.
    template <class Body>
    void reportingOnFailure(OptLock& cont, const Strategy& reportTo, const long& costChange, Body body);
    // The closing checks of the walk (the policy's, then the core's own);
    // under contLock, listLock and every shard's lock.
    void checkEmpty(CacheFigures::Walk walk) ZORV_REQUIRES(locks.listLock);
    static long figureOf(const CacheFigures::Counts& c, const CacheFigures::ClosingCheck& check);
    // The marked entry a toWrite link names (not noNumber).
    CacheItemBase& markedAt(EntryPool::Number number) const ZORV_REQUIRES(locks.listLock) {
        return *static_cast<CacheItemBase*>(pool.addressOf(number));
    }

    const bool threaded;
    CoreLocks& locks;
    ShardSet& shards;
    EntryPool& pool;
    Core& core;
    // The ends of the toWrite list (through the entries' toWrite links,
    // numbers of the pool): oldest mark first; noNumber when it is empty.
    struct ToWriteEnds {
        EntryPool::Number oldest = EntryPool::noNumber;
        EntryPool::Number newest = EntryPool::noNumber;
    };
    ToWriteEnds toWrite ZORV_GUARDED_BY(locks.listLock);
    CacheListSentinel failed ZORV_GUARDED_BY(locks.listLock);
    int asyncSide ZORV_GUARDED_BY(locks.listLock) = 0;
    // Walks of updateDirty and clear under way (CoreLocks::IndexWalk). A
    // walk counts itself before it looks at its first entry under that
    // entry's shard lock, so a hit under the same shard lock that comes
    // later sees it.
    std::atomic<int> walks{0};
};

} // namespace zorv
