#include "zorv/cache/policy/addedHolds.h"

#include <exception>
#include <memory>

#include "zorv/cache/holds/entryHolds.h"

namespace zorv {

void AddedHolds::registerAdded(CacheItemBase& item, bool rdonly) {
    // A write hold marks the entry for updateDirty, unless it left the index.
    recordHolder(item);
    if (!rdonly && !item.detached) mark(item);
}

CacheItemBase& AddedHolds::addLock(CacheItemBase& item, bool rdonly) {
    {
        ListLock list(locks, item);
        if (item.holders.empty()) EntryHolds::refuseAddWithoutHold();
        if (holds.conflictsWithOwn(item, rdonly)) EntryHolds::refuseOwnHoldConflict();
        // Room for the holder before the hold: recording it cannot fail then.
        reserve(item);
        if (tryTake(item, rdonly)) {
            registerAdded(item, rdonly);
            return item;
        }
        // The single-threaded form never waits (CallerHolds::take).
        if (!threaded) EntryHolds::refuseOwnHoldConflict();
        // The wait ends under contLock: refused before the hold is taken.
        if (locks.contLock.heldByCallingThread()) CoreLocks::refuseSelfWait();
        item.pin(); // a lock handed over by another thread: wait for its holder
    }
    holds.take(item, rdonly);
    OptLock cont(locks.contLock, threaded);
    bool kept = false;
    std::exception_ptr noRoom; // a holder could not be recorded
    for (;;) {
        bool busy = false;
        {
            ListLock list(locks, item);
            const bool indexed = find(item.persId) == &item;
            const CacheItemBase::State st = item.getState();
            noRoom = roomFor(item);
            if (noRoom) {
                giveBack(item);
            } else if (item.isLocked && st != CacheItemBase::ST_BUSY) {
                // Still held (detached too: its holders keep it). Not while
                // a first hold that came in meanwhile reloads it: the object
                // may be replaced.
                registerAdded(item, rdonly);
                kept = true;
            } else if (indexed && (st == CacheItemBase::ST_BORN || st == CacheItemBase::ST_ADULT)) {
                // Its other holders gave it back meanwhile: a first hold again.
                registerAdded(item, rdonly);
                core.moveToLocked(item);
                kept = true;
            } else {
                giveBack(item);
                // Reloaded, written in the background, or evicted, since its
                // release: look again once that is over. Never waits holding the hold
                // (a load of an evicted entry would wait for it). Out of the
                // cache (evicted, cleared, rolled back or deleted) and given
                // back by its holders: not present.
                busy = indexed && st == CacheItemBase::ST_BUSY;
            }
        }
        if (kept) break;
        waits.wakeAll(); // a load or makePersistent may wait for this hold
        if (noRoom || !busy) break;
        core.awaitNonBusy(cont, item);
        cont.unlock();
        holds.take(item, rdonly);
        cont.lock();
    }
    cont.unlock();
    if (!kept && !noRoom) {
        // Named while pinned: the entry may go once unpinned.
        std::unique_ptr<PersIdentification> gone;
        try {
            gone.reset(new PersIdentification(item.persId));
        } catch (...) {
            core.unpin(item);
            throw;
        }
        core.unpin(item);
        core.throwNotPresent(*gone);
    }
    core.unpin(item);
    if (noRoom) std::rethrow_exception(noRoom);
    return item;
}


} // namespace zorv
