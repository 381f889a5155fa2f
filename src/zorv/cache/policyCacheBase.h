// The shared core of the policy caches (ARC and LRU): entries, holds, busy
// phases, locking and write-back. A replacement policy derives from it and
// answers a few questions (which side an entry belongs to, which idle entry
// to evict, what an evicted entry becomes); everything else is here, so the
// policies behave alike wherever they do not differ on purpose.
//
// Where an entry lives (every entry below is also in the index, except the
// detached ones):
//   idle, clean or deferred   cleanList[side]   counted activeCnt[side], activeCost
//   idle, waiting for the background write (multi-threaded, USAsync, dirty)
//                             dirtyList[side]   counted as above
//   idle, its write failed (writeFailed; born, adult or doomed)
//                             failedList        born, adult: as idle ones
//   held (isLocked)           no list           lockedCnt[side], lockedCost
//   ST_DOOMED                 doomedList        nothing
//   ST_ZOMBIE                 zombieList        nothing
//   evicted (policy's)        the policy's lists and counters
//   ST_BUSY                   no list           as the operation that set it says
//   detached                  detachedList      held ones stay counted as locked
// Idle lists are ordered by the time of release, newest at the head; eviction
// and the background write take from the tail. The single-threaded form has
// no background writer: its dirty lists stay empty.
//
// Holds: a caller's hold is a hold of the entry's RWXLock plus an element of
// `holders` naming its thread. The first hold moves the entry to the locked
// side; the release that gives back the last one (decided under listLock by
// the holder count, before the RWXLock hold is given back) moves it to the
// idle lists, writing it at once under USImmed. A request that conflicts with
// a hold of the calling thread, and an rmLock without a hold, raise
// ZorvIncorrectUsageException instead of waiting for ever.
//
// Busy phases: database work on an entry runs with the entry ST_BUSY, out of
// every list and with the cache's locks released (except updateDirty and
// clear, which write under contLock). Every busy phase ends, also when the
// work fails: a failed load or immediate insert leaves a ST_ZOMBIE entry; a
// failed eviction or background write parks the entry idle, dirty and
// counted; a failed deferred delete parks it ST_DOOMED; waiters are woken and
// the exception passes on with its own type.
//
// Locks of the multi-threaded form, taken in this order: contLock (walks of
// the index, and entering a busy phase), listLock (lists, counters, costs,
// holders, pins and the flags of the entries, the policy's own data),
// busyCond's mutex. The index changes only under both contLock and listLock,
// so either keeps it still for a lookup: the common hit (a resident entry
// under RSCache whose hold is free to take) runs under listLock alone,
// except while updateDirty or clear walk the index (indexWalks), which write
// idle entries under contLock with listLock released. A first hold that
// revalidates makes the entry busy under listLock.
// Nobody waits for an entry (busy phase, a hold, a release under way) while
// holding a cache lock: the waiter pins the entry (so it is not deleted),
// releases the locks, waits, takes contLock again, unpins and looks again.
// Every end of a busy phase, and every release of a pinned entry, wakes the
// waiters. rmLock takes listLock only, so a holder can always release.
// The single-threaded form takes none of these locks and may be entered by one
// thread at a time only, a keeper's maintainer included.
//
// Entries that leave the index while held (dbDelete, removeAll) or pinned
// are detached: their holders keep valid handles, their changes are never
// written, and the last rmLock (or unpin) deletes them. `clear` keeps held
// entries in the index, counted as locked; they are written after their
// release like any idle entry. updateDirty waits for entries held by other
// threads and refuses (ZorvIncorrectUsageException) when the calling thread
// holds one. No operation waits for the caller's own holds. updateDirty
// looks at every entry only while some entry is held (to wait for it);
// otherwise only at those that can need work: the entries marked for it
// (toWrite: made persistent, held for writing, or loaded under a
// load-locking strategy since updateDirty last looked at them) and those of
// doomedList, zombieList and failedList. So a commit costs what its
// transaction changed, not what the cache holds.
//
// Failed writes: an entry whose insert, update or delete failed (in
// updateDirty, clear, an immediate release, an eviction or the background
// write) is parked in failedList, where neither eviction nor the background
// write finds it, and only updateDirty (and clear) write it again; so when
// the database refused a write and the transaction stays open, later
// statements, queries, savepoints and lookups of other objects do not run it
// again and fail with its error. updateDirtyExceptFailed, the write-back
// before those, writes everything else. A failure of updateDirty or clear
// names the object ("app::Person[oid 42]: <message>") and keeps its class.
// A rollback (removeAll) drops parked entries like any other.
//
// Failures: an operation whose effect is done does not fail afterwards: a
// failure of the cost report or of imposing the limits at its end is logged
// and left to the next eviction. Database failures reach the caller with
// their own exception type.
//
// Ownership: the cache owns its entries and their objects (detached ones
// included) and deletes whatever is left when it is destroyed; holders must
// give every hold back before that.
#pragma once

#include <atomic>
#include <climits>
#include <vector>

#include "zorv/cache/cacheItemBase.h"
#include "zorv/cache/extendedCache.h"
#include "zorvcommon/condVar.h"
#include "zorvcommon/mutex.h"

namespace zorv {

class PolicyCacheBase : public ExtendedCache {
    friend class CacheItemBase;

public:
    ~PolicyCacheBase() override;

    // The plain forms stay callable beside the selector forms below.
    using ExtendedCache::clear;
    using ExtendedCache::makePersistent;
    using ExtendedCache::getCacheLock;
    using ExtendedCache::dbDelete;
    using ExtendedCache::cacheDelete;
    using ExtendedCache::updateDirty;
    using ExtendedCache::removeAll;

    long getActiveCost() override { return activeCost.load(std::memory_order_relaxed); }
    long getLockedCost() override { return lockedCost.load(std::memory_order_relaxed); }
    long getWorstValue(const TimeStamp& time) override;
    long removeWorst() override;
    bool maintainerStep(long& costChange) override;
    long getSleepTime(const TimeStamp& current, long minValue) override;
    bool isMultiThreaded() const override { return threaded; }
    bool callingThreadHoldsEntry() const override;
    bool hasHeldEntries() const override;

    // The state of the identity's entry in the index; -1 when it has none.
    int stateOf(const PersIdentification& persId);
    // Side of the identity's entry, and whether it is held; false when the
    // index has no entry for it.
    bool describe(const PersIdentification& persId, int& side, bool& held);
    // Entries in the index.
    long indexedCount();

protected:
    PolicyCacheBase(long minValue, long maxCost, const Strategy& strat, bool threaded);
    PolicyCacheBase(long minValue, long maxCost, StrategySelector* stratSel, bool threaded);
    PolicyCacheBase(long minValue, long maxCost, StrategySelector* stratSel, const Strategy& strat, bool threaded);

    CacheLock& makePersistent(const StrategySelector& sel, const PersIdentification& persId,
                              DatabaseObject& object) override;
    CacheLock& getCacheLock(const StrategySelector& sel, const PersIdentification& persId, bool rdonly) override;
    // A resident entry (born or adult, not busy) under a strategy that reads
    // from the cache: a lock serves it as it is. Under RSDatabase or
    // RSTimestamp a first lock may reload, so the answer is false.
    bool holdsLoaded(const StrategySelector& sel, const PersIdentification& persId) override;
    void dbDelete(const StrategySelector& sel, const PersIdentification& persId) override;
    void cacheDelete(const StrategySelector& sel, const PersIdentification& persId) override;
    void updateDirty(const StrategySelector& sel) override;
    void updateDirtyExceptFailed(const StrategySelector& sel) override;
    void removeAll(const StrategySelector& sel) override;
    void clear(const StrategySelector& sel) override;

    // The entries' side of addLock and rmLock.
    virtual CacheItemBase& addLock(CacheItemBase& item, bool rdonly);
    virtual void rmLock(CacheItemBase& item);
    // Units of the maintainer step; each true when it handled an entry.
    virtual bool removeDoomed();
    virtual bool removeZombie();
    virtual bool asyncUpdate(long& costChange);

    // --- The index, provided by IndexedCache<C, Policy>; under contLock.
    virtual CacheItemBase* indexFind(const PersIdentification& persId) = 0;
    virtual void indexInsert(CacheItemBase& item) = 0;
    // Erases the key only when it maps to this very entry.
    virtual bool indexErase(CacheItemBase& item) = 0;
    // Every entry, in the index's order.
    virtual void indexEntries(std::vector<CacheItemBase*>& out) = 0;
    virtual long indexSize() const = 0;

    // --- The policy. All run under listLock (and contLock where noted).
    // A new entry, ST_BUSY, without object, for this cache.
    virtual CacheItemBase* newItem(const Strategy& strat, const PersIdentification& persId) = 0;
    // The first hold on an idle entry (it has left its idle list and its
    // active count); may change its side.
    virtual void onFirstHold(CacheItemBase& item) = 0;
    // The entry to evict next: an idle entry (in a clean or dirty list), or
    // null. Under contLock too.
    virtual CacheItemBase* chooseVictim() = 0;
    // The victim has left its idle list and the active count; account it as
    // being evicted.
    virtual void onEvicting(CacheItemBase& item) = 0;
    // Its eviction failed: undo onEvicting.
    virtual void onEvictionFailed(CacheItemBase& item) = 0;
    // Its object is written and released: link it where evicted entries go
    // and return the state it takes (ARC: ST_HIST; an LRU: ST_ZOMBIE).
    virtual CacheItemBase::State onEvicted(CacheItemBase& item) = 0;
    // After every removeWorst, under contLock too: entries to forget; each
    // taken out of the index and passed to retire.
    virtual void afterEviction(std::vector<CacheItemBase*>& toDelete) = 0;
    // A lookup found an evicted entry (ST_HIST): take it off the policy's
    // lists and counters and set the side it is loaded on. Under contLock too.
    virtual void onEvictedHit(CacheItemBase& item) = 0;
    // An evicted entry leaves the cache unloaded (dbDelete, clear, removeAll).
    virtual void dropEvicted(CacheItemBase& item) = 0;
    // Whether RSTimestamp revalidates this identity at a first hold (and how:
    // key-identified objects have no serial id; true means reload).
    virtual bool revalidatesByTimestamp(const CacheItemBase& item) = 0;
    // A lookup met an entry whose delete is pending: "Item not present", as
    // the policy's exception (ARC: ZorvNotFoundException). Under no lock.
    [[noreturn]] virtual void throwNotPresent() const;

    // --- Helpers for policies (under listLock).
    // The entry leaves the index (under contLock too), and so toWrite;
    // false when the index holds another entry under its key.
    bool leaveIndex(CacheItemBase& item);
    // The older of the tails of the side's clean and dirty lists (clean on
    // equal age); null when both are empty.
    CacheItemBase* oldestIdle(int side);
    // The entry leaves the index: deletable now (true: the caller deletes it
    // after releasing the locks) or detached until its last hold or pin.
    bool retire(CacheItemBase& item);
    void deleteAll(std::vector<CacheItemBase*>& items);
    // Deletes every entry; for the destructor of the index holder.
    void discardEntries() noexcept;

    struct Counts {
        long activeCnt[2];
        long lockedCnt[2];
        long activeCost;
        long lockedCost;
        long clean[2];
        long dirty[2];
        long doomed;
        long zombies;
        long detached;
        long indexed;
    };
    void countsLocked(Counts& c) const; // under listLock

    const bool threaded;
    mutable Mutex contLock;
    mutable Mutex listLock;
    CondVar busyCond;
    unsigned long wakeups = 0; // guarded by busyCond's mutex

    // Guarded by listLock.
    CacheItemBase cleanList[2];
    CacheItemBase dirtyList[2];
    CacheItemBase doomedList;
    CacheItemBase failedList;
    CacheItemBase zombieList;
    CacheItemBase detachedList;
    long activeCnt[2];
    long lockedCnt[2];
    int asyncSide; // the dirty list the next background write serves
    std::atomic<long> activeCost; // changed under listLock, read without
    std::atomic<long> lockedCost;
    // The entries marked for updateDirty (see markForWriteBack), a list
    // through their toWrite links, oldest mark first. Guarded by listLock.
    CacheItemBase toWrite;
    // Changed under listLock, read without: a time (microseconds) no later
    // than the release of any entry in the clean and dirty lists; LONG_MAX
    // when none may be there. Lowered when an entry joins those lists, raised
    // to the true oldest release whenever that is looked up (eviction and
    // the keeper ask for it). So the end of a hit or a release tells, with
    // no lock and no list walk, that no idle entry aged below minValue.
    std::atomic<long> idleFloor{LONG_MAX};
    // Walks of updateDirty and clear under way (guarded by listLock); see
    // quickHit.
    int indexWalks = 0;
    // The time given to the latest release (guarded by listLock): release
    // times never go back in listLock's order.
    TimeStamp lastRelease;

private:
    class OptLock;
    class IndexWalk;
    enum Hold { TAKEN, RETRY };

    // The entries' common paths.
    CacheLock& loadInto(OptLock& cont, CacheItemBase& item, const StrategySelector& sel, const Strategy& strat,
                        bool rdonly);
    // What a hit learnt while registering its hold (under listLock).
    struct HitState;
    // The common hit of the multi-threaded form, under listLock alone: a
    // resident entry (born or adult, not being released) whose hold is
    // free to take at once, under a strategy that never revalidates. Null
    // when anything else is the case: the caller takes the long way.
    CacheItemBase* quickHit(const PersIdentification& persId, bool rdonly, const Strategy& strat);
    // Takes the caller's hold of a born or adult entry and, when TAKEN,
    // registers it (registerHit) under the same hold of listLock.
    Hold acquireHold(OptLock& cont, CacheItemBase& item, bool rdonly, const Strategy& strat, HitState& hit);
    // Under listLock: the holder recorded, a first hold moved to the locked
    // side, whether the entry must be revalidated; a write hold marks the
    // entry for updateDirty.
    void registerHit(CacheItemBase& item, bool rdonly, const Strategy& strat, HitState& hit);
    // The caller's hold of the entry's lock, read or write: waiting (no cache
    // lock may be held) or, in the try-form, only when it is free at once.
    static void takeHold(CacheItemBase& item, bool rdonly);
    static bool tryTakeHold(CacheItemBase& item, bool rdonly);
    // Under listLock: asking for this hold would conflict with a hold of the
    // calling thread, which would wait for ever.
    bool conflictsWithOwnHold(const CacheItemBase& item, bool rdonly) const;
    [[noreturn]] static void throwOwnHoldConflict();
    void registerHolder(CacheItemBase& item);
    void revalidate(CacheItemBase& item, const Strategy& strat);
    // The last release, at `released` (read before listLock) or, when an
    // earlier release came in with a later time, at that time.
    void moveToIdle(CacheItemBase& item, UpdatingStrategy uStrat, const TimeStamp& released);
    void moveToLocked(CacheItemBase& item);
    void insertByTime(CacheItemBase& sentinel, CacheItemBase& item);
    void releaseDetached(OptLock& list, CacheItemBase& item);
    void endBusy(CacheItemBase& item, CacheItemBase::State state);
    void linkAndEndBusy(CacheItemBase& sentinel, CacheItemBase& item, CacheItemBase::State state);
    // Database work on a busy entry; when it fails, the entry ends its busy
    // phase in failState at the tail of failList and the failure passes on.
    template <class Work>
    void workOrEnd(CacheItemBase& item, CacheItemBase& failList, CacheItemBase::State failState, Work work);
    void putBackIdle(CacheItemBase& item);
    void pin(CacheItemBase& item);
    void unpin(CacheItemBase& item);
    // With contLock held: pins the item, releases contLock, waits until
    // ready() (called without cache locks), takes contLock again, unpins.
    template <class Ready>
    void waitReleased(OptLock& cont, CacheItemBase& item, Ready ready);
    void awaitNonBusy(OptLock& cont, CacheItemBase& item);
    void wakeWaiters();
    CacheItemBase* createEntry(const Strategy& strat, const PersIdentification& persId);
    void forget(CacheItemBase& item); // out of the index and deleted (or detached)
    void countOffIdle(CacheItemBase& item, long& costChange);
    // An unheld entry leaves its list and counts (idle, evicted, doomed or
    // dropped), its cost going to costChange.
    void takeOffLists(CacheItemBase& item, long& costChange);
    bool heldBy(const CacheItemBase& item, std::thread::id thread) const;
    bool anyHeld(bool byCallingThreadOnly) const; // under contLock and listLock
    void checkEmpty();
    // What a hit learnt while registering its hold (under listLock).
    struct HitState {
        bool revalidation = false;
    };
    // The idle entry released longest ago (a tail of the four idle lists);
    // null when none is idle. Under listLock; raises idleFloor to it.
    CacheItemBase* oldestIdleTail();
    // Under listLock: an entry released at `released` joined an idle list.
    void lowerIdleFloor(const TimeStamp& released);
    // Some entry waits in a dirty, doomed or zombie list; read without a lock.
    bool hasBackgroundWork() const;
    // True when the costs are within maxCost and no idle entry can have aged
    // below minValue (by idleFloor): imposing the limits would evict nothing.
    // False when unsure. Takes no lock. now: a reading of the precise clock
    // taken during the operation, else null (the coarse clock is read).
    bool limitsSurelyHold(const TimeStamp* now);
    // The report and limits at the end of an operation; never throws.
    void finish(const Strategy& strat, long costChange, const StrategySelector* sel,
                const TimeStamp* now = nullptr);
    void writeObject(CacheItemBase& item, bool isNew);
    // Under listLock: the entry may leave updateDirty work whatever it is
    // when updateDirty looks (its object may change while held for writing;
    // a new one must be inserted; a load-locking strategy's leave at the end
    // of the transaction), so updateDirty looks at it; unmarked when it has.
    // Invariant: an entry of the index that updateDirty would write or drop
    // is marked, in doomedList, zombieList or failedList, or held.
    void markForWriteBack(CacheItemBase& item);
    void unmarkForWriteBack(CacheItemBase& item);
    // Both forms of updateDirty.
    void writeBack(const StrategySelector& sel, bool retryFailed);
    // Under listLock: whether updateDirty has an entry to look at besides
    // held ones (marked, or in a list it empties).
    bool hasWriteBackWork(bool retryFailed) const;
    // Under listLock: marks the entries of the lists updateDirty empties
    // (doomed, zombie, and failed when retried).
    void markListedForWriteBack(bool retryFailed);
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
};

} // namespace zorv
