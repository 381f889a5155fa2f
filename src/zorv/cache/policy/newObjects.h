// The new objects a policy cache is given (makePersistent): each gets an
// entry of its identity, held for writing by the caller, counted as locked
// at the cost its strategy gives, and marked for updateDirty. Under USImmed
// its row is inserted at once (the entry is adult; not under load locking,
// which defers it); otherwise the entry is born, and its eviction, the
// background write or updateDirty inserts it. PolicyCacheBase holds one
// through a pointer and forwards makePersistent to it.
//
// The part reaches the core through a narrow seam (Core): an entry made in
// the index, the wait for a busy entry, a new life's first hold counted,
// the end of a busy phase, the entry store's insert of a row, and the end
// of the operation. The core's locks, the kept strategies, the caller
// holds, the maintenance's lists, the write-back's marks and the deletes
// are parts of their own, which it uses as the core does.
//
// Thread-safety: it owns no state of its own; what it changes (an entry's
// state, place, holders and counts) is guarded as the core says
// (policyCacheBase.h). makePersistent takes the cache's locks itself, in the
// core's order (policy/coreLocks.h): the caller holds none. The database
// inserts a row, or deletes a pending delete's, with none of them held.
//
// Ownership: the caller's object becomes the cache's once makePersistent
// returns; a failure before leaves it the caller's.
//
// 1. makePersistent. The cost is measured and the strategy kept before
//    anything changes: a cost function that fails leaves the object the
//    caller's and the cache as it was. An identity that is cached (new,
//    stored, or an evicted one's ghost) is refused with
//    ZorvDuplicateKeyException. A dropped entry starts a new life; a doomed
//    one first has its pending delete run, else that delete would delete
//    the new row. A busy entry is waited for. An insert at once that fails
//    drops the entry (ST_ZOMBIE) and passes the failure on; a pending
//    delete that fails parks the entry doomed (policy/deletes.h).
#pragma once

#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/cacheListSentinel.h"
#include "zorv/cache/policy/callerHolds.h"
#include "zorv/cache/policy/coreLocks.h"
#include "zorv/cache/policy/deletes.h"
#include "zorv/cache/policy/maintenance.h"
#include "zorv/cache/policy/shardSet.h"
#include "zorv/cache/policy/strategyTable.h"
#include "zorv/cache/policy/writeBack.h"
#include "zorv/cache/strategy/strategySelector.h"
#include "zorvcommon/mutex.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class DatabaseObject;

class NewObjects {
public:
    using OptLock = CoreLocks::ContHold;

    // What makePersistent asks of the core, which implements it. Called
    // under the locks each names.
    class Core {
    public:
        // Under contLock: a new busy entry in the index.
        virtual CacheItemBase* createEntry(const Strategy& strat, const PersIdentification& persId) = 0;
        // With contLock held through cont: released until the entry is no
        // longer busy, held again after.
        virtual void awaitNonBusy(OptLock& cont, CacheItemBase& item) = 0;
        // Under ListLock of the entry: a new life's first hold, counted as
        // locked on the entry's side at `cost`.
        virtual void countNewHold(CacheItemBase& item, long cost) = 0;
        // Under no cache lock: the busy phase ends in `state`, waiters woken;
        // or (linkAndEndBusy) linked into `list` and no longer busy in one
        // step, marked for updateDirty.
        virtual void endBusy(CacheItemBase& item, CacheItemBase::State state) = 0;
        virtual void linkAndEndBusy(CacheListSentinel& list, CacheItemBase& item, CacheItemBase::State state) = 0;
        // The policy's condition text for an entry that is not busy where
        // it must be. Read only when that fails.
        virtual const char* busyText() const = 0;
        // The entry store's insert of the object's row, under no cache lock.
        // Failures pass on with their own type.
        virtual void insertRow(const PersIdentification& persId, DatabaseObject& object) = 0;
        // The report of the cost change and the limits at the end of the
        // operation, under no cache lock; never throws.
        virtual void finish(const Strategy& strat, long costChange, const StrategySelector& sel) = 0;

    protected:
        ~Core() = default;
    };

    NewObjects(bool isThreaded, Core& coreSeam, ShardSet& shardSet, CoreLocks& coreLocks, StrategyTable& kept,
               CallerHolds& callerHolds, Maintenance& maintenancePart, WriteBack& writeBack, Deletes& deletesPart)
        : threaded(isThreaded), core(coreSeam), shards(shardSet), locks(coreLocks), strategies(kept),
          holds(callerHolds), maintenance(maintenancePart), writes(writeBack), deletes(deletesPart) {}
    NewObjects(const NewObjects&) = delete;
    NewObjects& operator=(const NewObjects&) = delete;

    // makePersistent (section 1): the caller's hold of the new entry. Takes
    // the locks itself.
    CacheLock& makePersistent(const StrategySelector& sel, const PersIdentification& persId, DatabaseObject& object)
        ZORV_EXCLUDES(locks.contLock, locks.listLock);

private:
    using ListLock = CoreLocks::ListLock;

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
    void recordHolder(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        holds.record(item);
    }
    void mark(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS { writes.mark(item); }

    const bool threaded;
    Core& core;
    ShardSet& shards;
    CoreLocks& locks;
    StrategyTable& strategies;
    CallerHolds& holds;
    Maintenance& maintenance;
    WriteBack& writes;
    Deletes& deletes;
};

} // namespace zorv
