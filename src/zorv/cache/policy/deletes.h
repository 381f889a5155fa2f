// The deletes of a policy cache: dbDelete (at once under USImmed, else
// deferred to the maintainer step or updateDirty), the maintainer's delete
// of a doomed entry's row, and putting back what a delete at once took away
// when the database refuses it. PolicyCacheBase holds one by value and
// forwards those operations to it; no other part starts the delete of a
// row.
//
// The part reaches the core through a narrow seam (Core): the index's
// entries made and left, the waits for a busy entry and a pin's end, the
// idle counts, the policy's hooks (an evicted entry dropped, "Item not
// present"), the end of a busy phase, the entry store's delete of a row,
// and the end of an operation. The core's locks, the detached entries, the
// maintenance's lists, the write-back's marks and the busy waits are parts
// of their own, which it uses as the core does.
//
// Thread-safety: it owns no state of its own; what it changes (an entry's
// state, place, pins and counts, the lists it links an entry into) is
// guarded as the core says (policyCacheBase.h). Every operation here takes
// the cache's locks itself, in the core's order (policy/coreLocks.h): the
// caller holds none. The database deletes a row with none of them held.
//
// Ownership: nothing here owns an entry; the cache does. An entry that
// leaves the index here and may be freed (retired) is freed here once the
// cache's locks are given back; a fresh entry made for a held one's place
// is freed by its handle if it is not used.
//
// 1. dbDelete. A held entry leaves the index at once and goes with its last
//    hold, unwritten (detached; never waits, not even for the caller's own
//    hold): a new one (born) is forgotten, else a fresh busy entry takes its
//    place (made first, so that running out of memory takes nothing away)
//    and carries the delete. An idle new entry is forgotten without
//    database work. Any other entry turns busy and carries the delete: under
//    USImmed its row is deleted at once and it is dropped (ST_ZOMBIE; an
//    idle entry keeps its object until the row is gone), else it is doomed
//    (ST_DOOMED, in the doomed list) for the maintainer step or updateDirty.
//    An identity whose delete is pending is "Item not present" (the
//    policy's exception).
// 2. A delete at once that the database refuses takes nothing away: the
//    idle entry keeps its object and its place, a held one its place in the
//    index (the fresh entry goes, and whoever waits for it looks again),
//    and a change not yet written is written as if the delete had never
//    been asked for; the failure passes on with its own type.
// 3. The maintainer's delete of a doomed entry (and makePersistent's, of a
//    pending delete it must run first): a failure parks the entry doomed in
//    the failed list, for updateDirty, and passes on.
#pragma once

#include "zorv/cache/policy/busyWaits.h"
#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/cacheListSentinel.h"
#include "zorv/cache/policy/coreLocks.h"
#include "zorv/cache/policy/detachedEntries.h"
#include "zorv/cache/policy/maintenance.h"
#include "zorv/cache/policy/shardSet.h"
#include "zorv/cache/policy/writeBack.h"
#include "zorv/cache/strategy/strategySelector.h"
#include "zorvcommon/mutex.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class Deletes {
public:
    using OptLock = CoreLocks::ContHold;

    // What the deletes ask of the core, which implements it. Called under
    // the locks each names.
    class Core {
    public:
        // --- The index. Under contLock: a new busy entry in the index, or
        // (newEntry) one not yet in it.
        virtual CacheItemBase* createEntry(const Strategy& strat, const PersIdentification& persId) = 0;
        virtual EntryHandle newEntry(const Strategy& strat, const PersIdentification& persId) = 0;
        // Under ListLock of the entry and contLock: out of the index (and its
        // mark), or with fresh (same identity) in its place; false when the
        // index holds another entry under its key.
        virtual bool leaveIndex(CacheItemBase& item) = 0;
        virtual bool leaveIndexFor(CacheItemBase& item, CacheItemBase& fresh) = 0;
        // --- Waits. With contLock held through cont: released until the
        // entry is no longer busy, held again after.
        virtual void awaitNonBusy(OptLock& cont, CacheItemBase& item) = 0;
        // A pin of the entry ends (under no cache lock); a detached entry
        // whose last pin that was is freed.
        virtual void unpin(CacheItemBase& item) = 0;
        // --- Counts, under ListLock of the entry: an idle entry leaves its
        // list and counts, its cost going to costChange.
        virtual void countOffIdle(CacheItemBase& item, long& costChange) = 0;
        // --- The policy. Under ListLock of the entry: an evicted entry
        // leaves the cache unloaded.
        virtual void dropEvicted(CacheItemBase& item) = 0;
        // Under no lock: "Item not present" for an identity whose delete is
        // pending, as the policy's exception.
        [[noreturn]] virtual void throwNotPresent(const PersIdentification& persId) const = 0;
        // The policy's condition text for an entry that is not busy where
        // it must be. Read only when that fails.
        virtual const char* busyText() const = 0;
        // --- Busy phases, under no cache lock: linked into `list` and no
        // longer busy in one step, marked for updateDirty, waiters woken.
        virtual void linkAndEndBusy(CacheListSentinel& list, CacheItemBase& item, CacheItemBase::State state) = 0;
        // --- The entry store's delete of the identity's row, under no cache
        // lock. Failures pass on with their own type.
        virtual void removeRow(const PersIdentification& persId) = 0;
        // --- The report of the cost change and the limits at the end of
        // the operation, under no cache lock; never throws.
        virtual void finish(const Strategy& strat, long costChange, const StrategySelector& sel) = 0;

    protected:
        ~Core() = default;
    };

    Deletes(bool isThreaded, Core& coreSeam, ShardSet& shardSet, CoreLocks& coreLocks, DetachedEntries& detachedEntries,
            Maintenance& maintenancePart, WriteBack& writeBack, BusyWaits& busyWaits)
        : threaded(isThreaded), core(coreSeam), shards(shardSet), locks(coreLocks), detached(detachedEntries),
          maintenance(maintenancePart), writes(writeBack), waits(busyWaits) {}
    Deletes(const Deletes&) = delete;
    Deletes& operator=(const Deletes&) = delete;

    // dbDelete (section 1). Takes the locks itself.
    void dbDelete(const StrategySelector& sel, const PersIdentification& persId)
        ZORV_EXCLUDES(locks.contLock, locks.listLock);
    // cacheDelete: nothing; the entry stays cached.
    void cacheDelete(const StrategySelector&, const PersIdentification&) {}
    // The row of a busy doomed entry deleted (section 3); a failure ends
    // its busy phase doomed in the failed list and passes on. Under no
    // cache lock.
    void deleteDoomed(CacheItemBase& item) ZORV_EXCLUDES(locks.contLock, locks.listLock);

private:
    using ListLock = CoreLocks::ListLock;

    // dbDelete's delete at once of a busy entry (section 2): dropped when
    // the row is gone; when the database refuses, what the delete took away
    // comes back (the idle entry with its object, or `kept`, the held entry
    // it took out of the index, pinned) and the failure passes on.
    void deleteAtOnce(CacheItemBase& item, CacheItemBase* kept) ZORV_EXCLUDES(locks.contLock, locks.listLock);
    void putBackAfterFailedDelete(CacheItemBase& item, CacheItemBase* kept)
        ZORV_EXCLUDES(locks.contLock, locks.listLock);
    // The identity's entry in its shard's index, null when none. Under
    // contLock.
    CacheItemBase* find(const PersIdentification& persId) const ZORV_REQUIRES(locks.contLock) {
        return shards[shards.indexOf(persId)].index.find(persId);
    }

    // The parts' steps that need listLock. Each part names it through a
    // reference of its own, which the analysis cannot match with this
    // part's (locks.listLock): these name it as this part does, and only
    // their one call is not checked.
    void detachHeld(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        detached.detachHeld(item);
    }
    bool retire(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return detached.retire(item);
    }
    void attachAgain(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        detached.attachAgain(item);
    }
    void countBackIdle(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        maintenance.countBackIdle(item);
    }
    void mark(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS { writes.mark(item); }
    // The list itself, without its lock, for a busy phase that links into
    // it later under its lock (linkAndEndBusy): its address never changes.
    CacheListSentinel& failedListItself() ZORV_NO_THREAD_SAFETY_ANALYSIS { return writes.failedList(); }

    const bool threaded;
    Core& core;
    ShardSet& shards;
    CoreLocks& locks;
    DetachedEntries& detached;
    Maintenance& maintenance;
    WriteBack& writes;
    BusyWaits& waits;
};

} // namespace zorv
