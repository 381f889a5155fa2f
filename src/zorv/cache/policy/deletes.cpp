#include "zorv/cache/policy/deletes.h"

#include <exception>
#include <string>

#include "zorv/cache/policy/undoOnFailure.h"
#include "zorv/databaseObject.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"

namespace zorv {

void Deletes::dbDelete(const StrategySelector& sel, const PersIdentification& persId) {
    const Strategy& strat = sel.select(persId);
    long costChange = 0;
    const bool atOnce = strat.getUpdatingStrategy() == USImmed;
    OptLock cont(locks.contLock, threaded);
    CacheItemBase* item = nullptr;
    // A held entry a delete at once takes away: pinned, to come back if the
    // database refuses the delete.
    CacheItemBase* kept = nullptr;
    // The entry that takes a held one's place, made before anything changes.
    EntryHandle fresh;
    while (item == nullptr) {
        CacheItemBase* found = find(persId);
        if (found == nullptr) {
            item = core.createEntry(strat, persId);
            break;
        }
        const CacheItemBase::State st = found->getState();
        switch (st) {
        case CacheItemBase::ST_BUSY:
            core.awaitNonBusy(cont, *found);
            break;
        case CacheItemBase::ST_DOOMED:
            cont.unlock();
            core.throwNotPresent(persId);
            break; // not reached; the compiler cannot see through the virtual call
        case CacheItemBase::ST_BORN:
        case CacheItemBase::ST_ADULT: {
            ListLock list(locks, *found);
            if (found->isLocked) {
                // Held: it leaves the index now and goes with its last hold,
                // unwritten. Never waits, not even for the caller's own hold.
                if (st == CacheItemBase::ST_BORN) {
                    ZORV_ASSERT(core.leaveIndex(*found));
                    detachHeld(*found);
                    list.unlock();
                    cont.unlock();
                    core.finish(strat, 0, sel);
                    return;
                }
                if (!fresh) {
                    // The deletion goes on with a fresh entry in its place:
                    // made first, so that running out of memory takes
                    // nothing away. Only its holds may change meanwhile
                    // (contLock stays held): look again.
                    list.unlock();
                    fresh = core.newEntry(strat, persId);
                    break;
                }
                if (atOnce) found->pin(); // refused before anything changes
                ZORV_ASSERT(core.leaveIndexFor(*found, *fresh));
                detachHeld(*found);
                if (atOnce) kept = found;
                item = fresh.release();
                break;
            }
            core.countOffIdle(*found, costChange);
            if (st == CacheItemBase::ST_BORN) {
                // Never written: forgotten without database work.
                ZORV_ASSERT(core.leaveIndex(*found));
                const bool deletable = retire(*found);
                list.unlock();
                cont.unlock();
                if (deletable) EntryHandle{found};
                core.finish(strat, costChange, sel);
                return;
            }
            // Deleted at once, it keeps its object until the row is gone;
            // else it lets it go below, busy, once the locks are given back
            // (the object's destructor may call the cache).
            found->stateBeforeWork = st;
            found->setState(CacheItemBase::ST_BUSY);
            item = found;
            break;
        }
        case CacheItemBase::ST_ZOMBIE: {
            ListLock list(locks, *found);
            found->remove();
            found->setState(CacheItemBase::ST_BUSY);
            item = found;
            break;
        }
        case CacheItemBase::ST_HIST: {
            ListLock list(locks, *found);
            core.dropEvicted(*found);
            found->setState(CacheItemBase::ST_BUSY);
            item = found;
            break;
        }
        }
    }
    ZORV_ASSERT_TEXT(item->getState() == CacheItemBase::ST_BUSY, core.busyText());
    cont.unlock();
    if (atOnce) {
        deleteAtOnce(*item, kept);
    } else {
        if (item->objectPtr != nullptr) item->release();
        core.linkAndEndBusy(maintenance.doomedList(), *item, CacheItemBase::ST_DOOMED);
    }
    core.finish(strat, costChange, sel);
}

void Deletes::deleteDoomed(CacheItemBase& item) {
    undoOnFailure([&] { core.removeRow(item.persId); },
                  [&] { core.linkAndEndBusy(failedListItself(), item, CacheItemBase::ST_DOOMED); });
}

void Deletes::deleteAtOnce(CacheItemBase& item, CacheItemBase* kept) {
    undoOnFailure([&] { core.removeRow(item.persId); }, [&] { putBackAfterFailedDelete(item, kept); });
    if (kept != nullptr) core.unpin(*kept);
    item.release(); // an idle entry's object: its row is gone
    core.linkAndEndBusy(maintenance.zombieList(), item, CacheItemBase::ST_ZOMBIE);
}

void Deletes::putBackAfterFailedDelete(CacheItemBase& item, CacheItemBase* kept) {
    if (kept == nullptr && item.objectPtr == nullptr) {
        // Nothing was cached: a lookup loads the row again.
        core.linkAndEndBusy(maintenance.zombieList(), item, CacheItemBase::ST_ZOMBIE);
        return;
    }
    long returned = 0; // cost a release gave up while the entry was away
    // Read while kept is pinned: once back in the index and idle, another
    // thread may evict and free it before the report below. The strategy
    // it refers to is the cache's kept value, which lives as long as the
    // cache.
    const Strategy& reportTo = kept != nullptr ? kept->strategy() : item.strategy();
    bool deletable = false;
    {
        OptLock cont(locks.contLock, threaded);
        ListLock list(locks, item);
        if (kept == nullptr) {
            // The idle entry, with its object and any change not yet written.
            countBackIdle(item);
            item.setState(item.stateBeforeWork);
        } else {
            // The held entry takes its place again in the index; the fresh
            // one goes, and whoever waits for it looks again.
            // In the fresh one's place: no allocation, so this cannot fail.
            ZORV_ASSERT(core.leaveIndexFor(item, *kept));
            item.setState(CacheItemBase::ST_ZOMBIE);
            deletable = retire(item);
            attachAgain(*kept);
            kept->unpin();
            if (kept->isLocked) {
                // Still held, still counted as locked: its release writes
                // it, or updateDirty does.
                mark(*kept);
            } else {
                // Given back while away: uncounted then, idle again now.
                kept->releasedAt = ShardSet::releaseClock();
                countBackIdle(*kept);
                returned = kept->cost;
            }
        }
    }
    if (deletable) EntryHandle{&item};
    waits.wakeAll();
    if (returned != 0) {
        try {
            reportTo.wakeUpMaintainer(returned);
        } catch (const std::exception& exc) {
            LogWriter::logWarning(std::string("Cost change not reported after a failed delete: ") + exc.what());
        }
    }
}

} // namespace zorv
