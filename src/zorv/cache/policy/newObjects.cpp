#include "zorv/cache/policy/newObjects.h"

#include "zorv/cache/policy/undoOnFailure.h"
#include "zorv/databaseObject.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

CacheLock& NewObjects::makePersistent(const StrategySelector& sel, const PersIdentification& persId,
                                      DatabaseObject& object) {
    const Strategy& strat = sel.select(persId);
    // Measured before anything changes: a cost function that fails leaves
    // the object the caller's and the cache as it was.
    const long cost = CacheItemBase::costOf(strat, object);
    // Asked before the entry is busy (an override of a subclass may call
    // the cache back), and not again.
    UpdatingStrategy uStrat = strat.getUpdatingStrategy();
    if (uStrat == USImmed && strat.getLoadLocking()) uStrat = USDeferred;
    // Kept for the entry now, and the caller's number for its holder:
    // later steps need not fail for them.
    strategies.intern(strat);
    CallerHolds::enrol();
    OptLock cont(locks.contLock, threaded);
    CacheItemBase* item = nullptr;
    bool deleteFirst = false; // a pending delete of the identity
    while (item == nullptr) {
        CacheItemBase* found = find(persId);
        if (found == nullptr) {
            item = core.createEntry(strat, persId);
            break;
        }
        switch (found->getState()) {
        case CacheItemBase::ST_BUSY:
            core.awaitNonBusy(cont, *found);
            break;
        case CacheItemBase::ST_BORN:
        case CacheItemBase::ST_ADULT:
        case CacheItemBase::ST_HIST: // a ghost's row exists
            cont.unlock();
            ZORV_LOG_THROW(ZorvDuplicateKeyException());
        case CacheItemBase::ST_ZOMBIE: {
            // Nothing is stored under it: the entry starts a new life.
            ListLock list(locks, *found);
            found->remove();
            found->strat = strategies.intern(strat); // kept already: cannot fail
            found->setState(CacheItemBase::ST_BUSY);
            item = found;
            break;
        }
        case CacheItemBase::ST_DOOMED: {
            // The pending delete goes first, else it would delete the new row.
            {
                ListLock list(locks, *found);
                found->remove();
                found->setState(CacheItemBase::ST_BUSY);
            }
            item = found;
            deleteFirst = true;
            break;
        }
        }
    }
    ZORV_ASSERT_TEXT(item->getState() == CacheItemBase::ST_BUSY, core.busyText());
    cont.unlock();
    if (deleteFirst) {
        deletes.deleteDoomed(*item);
        item->strat = strategies.intern(strat); // kept already: cannot fail
    }
    object.setDirty(uStrat != USImmed);
    if (uStrat == USImmed) {
        undoOnFailure([&] { core.insertRow(persId, object); },
                      [&] { core.linkAndEndBusy(maintenance.zombieList(), *item, CacheItemBase::ST_ZOMBIE); });
        object.setDirty(false);
    }
    holds.take(*item, false);
    {
        ListLock list(locks, *item);
        recordHolder(*item);
        mark(*item);
        item->writeFailed = false; // a new life
        item->side = 0;
        item->objectPtr = &object;
        core.countNewHold(*item, cost);
    }
    core.endBusy(*item, uStrat == USImmed ? CacheItemBase::ST_ADULT : CacheItemBase::ST_BORN);
    core.finish(strat, cost, sel);
    return *item;
}

} // namespace zorv
