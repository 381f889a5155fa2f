#include "zorv/cache/policy/writeBack.h"

#include <string>

#include "zorv/databaseObject.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"

namespace zorv {

void WriteBack::mark(CacheItemBase& item) {
    if (item.marked) return;
    item.marked = true;
    const EntryPool::Number number = EntryPool::numberOf(&item);
    item.prevToWrite = toWrite.newest;
    item.nextToWrite = EntryPool::noNumber;
    if (toWrite.newest != EntryPool::noNumber)
        markedAt(toWrite.newest).nextToWrite = number;
    else
        toWrite.oldest = number;
    toWrite.newest = number;
}

void WriteBack::unmark(CacheItemBase& item) {
    if (!item.marked) return;
    item.marked = false;
    if (item.prevToWrite != EntryPool::noNumber)
        markedAt(item.prevToWrite).nextToWrite = item.nextToWrite;
    else
        toWrite.oldest = item.nextToWrite;
    if (item.nextToWrite != EntryPool::noNumber)
        markedAt(item.nextToWrite).prevToWrite = item.prevToWrite;
    else
        toWrite.newest = item.prevToWrite;
    item.nextToWrite = EntryPool::noNumber;
    item.prevToWrite = EntryPool::noNumber;
}

void WriteBack::writeBack(const StrategySelector& sel, bool retryFailed) {
    long costChange = 0;
    OptLock cont(locks.contLock, threaded);
    bool everyEntry;
    {
        // Holds are looked for only when some are counted, then with every
        // shard still. Counted none, the calling thread holds none.
        everyEntry = shards.lockedTotal() != 0;
        ListLock list(locks, everyEntry);
        // Waiting for one's own hold would be for ever (and in the
        // single-threaded form every hold is the calling thread's). Read
        // holds other threads keep are not waited for: their entries are
        // clean, with nothing to write.
        if ((everyEntry && core.anyHeld(threaded)) || (threaded && core.keepsReadHold())) {
            list.unlock();
            cont.unlock();
            ZORV_LOG_THROW(ZorvIncorrectUsageException(
                "updateDirty waits until every cached object is given back, but the calling thread still holds "
                "one of this cache; give it back (rmLock) first"));
        }
        // Other threads' holds are waited for, which only a look at every
        // entry finds. Without any, only the entries the invariant of
        // the write-back marks name (section 1) can need work.
        if (!everyEntry && !hasWriteBackWork(retryFailed)) {
            list.unlock();
            cont.unlock();
            core.finishWalk(sel.select(), 0, sel);
            return;
        }
    }
    CoreLocks::IndexWalk walk(walks);
    reportingOnFailure(cont, sel.select(), costChange, [&] {
        if (everyEntry) {
            std::vector<CacheItemBase*> entries;
            for (bool again = true; again;) {
                again = false;
                core.indexEntries(entries);
                for (CacheItemBase* item : entries)
                    if (!writeBackEntry(cont, *item, sel, retryFailed, costChange)) {
                        again = true;
                        break;
                    }
            }
        }
        // The marked entries, oldest mark first; the listed ones join them at
        // the start and after every wait, which may have let others in.
        for (bool listed = false;;) {
            CacheItemBase* item;
            {
                ListLock list(locks, false);
                if (!listed) markListedForWriteBack(retryFailed);
                item = oldestMarked();
                if (item == nullptr) {
                    // Checked under the same hold: busy phases of other threads
                    // end without contLock, but an entry they link into these
                    // lists is marked, so none came in unlooked at.
                    const CacheListSentinel& doomedList = core.doomedEntries();
                    const CacheListSentinel& zombieList = core.zombieEntries();
                    ZORV_ASSERT_TEXT(doomedList.next == &doomedList && doomedList.prev == &doomedList,
                                     "doomedList.next == &doomedList && doomedList.prev == &doomedList");
                    ZORV_ASSERT_TEXT(zombieList.next == &zombieList && zombieList.prev == &zombieList,
                                     "zombieList.next == &zombieList && zombieList.prev == &zombieList");
                    ZORV_ASSERT_TEXT(!retryFailed || (failed.next == &failed && failed.prev == &failed),
                                     "!retryFailed || (failedList.next == &failedList && failedList.prev == &failedList)");
                    break;
                }
            }
            listed = writeBackEntry(cont, *item, sel, retryFailed, costChange);
        }
    });
    cont.unlock();
    core.finishWalk(sel.select(), costChange, sel);
}

bool WriteBack::writeBackEntry(OptLock& cont, CacheItemBase& item, const StrategySelector& sel, bool retryFailed,
                               long& costChange) {
    const Strategy& strat = sel.select(item.persId);
    const CacheItemBase::State st = item.getState();
    if (st == CacheItemBase::ST_BUSY) {
        core.awaitNonBusy(cont, item);
        return false;
    }
    bool held;
    bool failedBefore;
    {
        ListLock list(locks, item);
        held = item.isLocked;
        failedBefore = item.writeFailed;
        // Looked at now; a hold taken later marks it again.
        if (!held) unmark(item);
    }
    if (held) {
        // Another thread's: written after its release, so wait.
        core.awaitUnheld(cont, item);
        return false;
    }
    // Refused before, in a transaction that is still open: only a full
    // write-back (a commit) asks the database again.
    if (failedBefore && !retryFailed) return true;
    switch (st) {
    case CacheItemBase::ST_BORN:
    case CacheItemBase::ST_ADULT:
        // Every release of a new entry marks its object dirty (moveToIdle).
        if (st == CacheItemBase::ST_BORN) ZORV_ASSERT_TEXT(item.objectPtr->isDirty(), "item->getObject().isDirty()");
        // A failure parks it in failedList, where the next updateDirty finds it.
        if (item.objectPtr->isDirty()) writeIdle(item, st);
        if (strat.getLoadLocking()) drop(item, costChange);
        break;
    case CacheItemBase::ST_DOOMED:
        writeIdle(item, st);
        drop(item, costChange);
        break;
    case CacheItemBase::ST_ZOMBIE:
        drop(item, costChange);
        break;
    case CacheItemBase::ST_HIST:
        break;
    default:
        ZORV_UNREACHABLE;
    }
    return true;
}

void WriteBack::writeIdle(CacheItemBase& item, CacheItemBase::State st) {
    try {
        core.storeIdle(item, st);
    } catch (...) {
        {
            ListLock list(locks, item);
            item.remove();
            park(item);
        }
        // Written back with many others: say which object failed.
        rethrowWithContext(item.persId.toString());
    }
    ListLock list(locks, item);
    item.writeFailed = false;
    if (st == CacheItemBase::ST_DOOMED) return;
    item.setState(CacheItemBase::ST_ADULT);
    ShardSet::Shard& shard = shards.of(item);
    if (item.isIn(shard.dirtyList[item.side]) || isParked(item)) {
        // Written: the background write must not write it once more.
        item.remove();
        shards.insertByTime(shard.cleanList[item.side], item, core.idleOrderTexts());
    }
}

void WriteBack::drop(CacheItemBase& item, long& costChange) {
    bool deletable;
    {
        ListLock list(locks, item);
        deletable = core.discard(item, costChange);
    }
    if (deletable) CacheItemBase::Free{}(&item);
}

bool WriteBack::hasWriteBackWork(bool retryFailed) {
    return oldestMarked() != nullptr || core.doomedEntries().listSize() != 0 ||
           core.zombieEntries().listSize() != 0 || (retryFailed && failed.listSize() != 0);
}

void WriteBack::markListedForWriteBack(bool retryFailed) {
    for (CacheListSentinel* l : {&core.doomedEntries(), &core.zombieEntries(), &failed}) {
        if (l == &failed && !retryFailed) continue;
        for (CacheItemBase* item = l->head(); item != nullptr; item = l->after(*item)) {
            ShardHold shard(shards.of(*item).lock, threaded);
            mark(*item);
        }
    }
}

template <class Body>
void WriteBack::reportingOnFailure(OptLock& cont, const Strategy& reportTo, const long& costChange, Body body) {
    try {
        body();
    } catch (...) {
        cont.unlock();
        try {
            if (costChange != 0) reportTo.wakeUpMaintainer(costChange);
        } catch (const std::exception& exc) {
            LogWriter::logWarning(std::string("Cost change not reported after a failed write: ") + exc.what());
        }
        throw;
    }
}

long WriteBack::figureOf(const CacheFigures::Counts& c, const CacheFigures::ClosingCheck& check) {
    const int side = check.side;
    switch (check.figure) {
    case CacheFigures::COUNTS:
        return c.activeCnt[side] != 0 || c.lockedCnt[side] != 0;
    case CacheFigures::COSTS:
        return c.activeCost != 0 || c.lockedCost != 0;
    case CacheFigures::IDLE:
        return c.clean[side] + c.dirty[side];
    case CacheFigures::CLEAN:
        return c.clean[side];
    case CacheFigures::DIRTY:
        return c.dirty[side];
    case CacheFigures::EVICTED:
        return c.evicted[side];
    case CacheFigures::DOOMED:
        return c.doomed;
    case CacheFigures::ZOMBIE:
        return c.zombies;
    }
    ZORV_UNREACHABLE;
}

void WriteBack::checkEmpty(CacheFigures::Walk walk) {
    // Only meaningful when nothing is held.
    CacheFigures::Counts c;
    core.countsLocked(c);
    const CacheFigures::ClosingChecks checks = core.closingChecks(walk);
    for (size_t i = 0; i < checks.count; ++i)
        ZORV_ASSERT_TEXT(figureOf(c, checks.first[i]) == 0, checks.first[i].text);
    // What the policy's checks leave out: both sides, the whole cost, the
    // parked entries.
    for (int side = 0; side < 2; ++side) {
        ZORV_ASSERT(c.activeCnt[side] == 0 && c.lockedCnt[side] == 0);
        ZORV_ASSERT(c.clean[side] == 0 && c.dirty[side] == 0);
    }
    ZORV_ASSERT_TEXT(shards.totalCost() == 0, "totalCost == 0");
    ZORV_ASSERT_TEXT(failed.next == &failed && failed.prev == &failed,
                     "failedList.next == &failedList && failedList.prev == &failedList");
}

void WriteBack::removeAll(const StrategySelector& sel) {
    long costChange = 0;
    OptLock cont(locks.contLock, threaded);
    std::vector<CacheItemBase*> entries;
    std::vector<CacheItemBase*> toDelete;
    // Only a pass's start may run out of memory, before the pass drops
    // anything (toDelete is empty then); what earlier passes dropped is
    // reported all the same.
    reportingOnFailure(cont, sel.select(), costChange, [&] {
        for (bool again = true; again;) {
            again = false;
            core.indexEntries(entries);
            // Room for every entry: none leaves the index that cannot be freed.
            toDelete.reserve(entries.size());
            for (CacheItemBase* item : entries) {
                if (item->getState() == CacheItemBase::ST_BUSY) {
                    core.deleteAll(toDelete);
                    core.awaitNonBusy(cont, *item);
                    again = true;
                    break;
                }
                ListLock list(locks, *item);
                if (item->releasing) {
                    // Its last release is writing it: dropped now, the entry
                    // would still be written, maybe after the rollback this
                    // removeAll begins. Wait for that write like a busy phase.
                    list.unlock();
                    core.deleteAll(toDelete);
                    core.awaitReleaseWritten(cont, *item);
                    again = true;
                    break;
                }
                // Held: dropped all the same; the holders keep valid handles
                // and the last rmLock deletes it unwritten.
                if (core.discard(*item, costChange)) toDelete.push_back(item);
            }
        }
    });
    {
        ListLock list(locks);
        if (!core.anyHeld(false)) checkEmpty(CacheFigures::REMOVED_ALL);
    }
    cont.unlock();
    core.deleteAll(toDelete);
    pool.trim(); // emptied: the entries' memory goes back
    core.finishWalk(sel.select(), costChange, sel);
}

void WriteBack::clear(const StrategySelector& sel) {
    long costChange = 0;
    OptLock cont(locks.contLock, threaded);
    CoreLocks::IndexWalk walk(walks);
    std::vector<CacheItemBase*> entries;
    // An entry kept for its holders may come back to the idle lists while
    // the walk goes on (rmLock takes no contLock): then the cache is not
    // empty at the end, held or not.
    bool keptHeld = false;
    reportingOnFailure(cont, sel.select(), costChange, [&] {
        for (bool again = true; again;) {
            again = false;
            core.indexEntries(entries);
            for (CacheItemBase* item : entries) {
                const CacheItemBase::State st = item->getState();
                if (st == CacheItemBase::ST_BUSY) {
                    core.awaitNonBusy(cont, *item);
                    again = true;
                    break;
                }
                {
                    ListLock list(locks, *item);
                    // Held entries stay, counted as locked; they are written
                    // after their release like any other.
                    if (item->isLocked) {
                        keptHeld = true;
                        continue;
                    }
                }
                if (st == CacheItemBase::ST_BORN || st == CacheItemBase::ST_DOOMED ||
                    (st == CacheItemBase::ST_ADULT && item->objectPtr->isDirty()))
                    writeIdle(*item, st);
                drop(*item, costChange);
            }
        }
    });
    {
        ListLock list(locks);
        if (!keptHeld && !core.anyHeld(false)) checkEmpty(CacheFigures::CLEARED);
    }
    cont.unlock();
    pool.trim(); // emptied: the entries' memory goes back
    core.finishWalk(sel.select(), costChange, sel);
}

} // namespace zorv
