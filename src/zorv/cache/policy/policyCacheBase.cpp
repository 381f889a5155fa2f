#include "zorv/cache/policy/policyCacheBase.h"

#include <climits>
#include <cstdint>
#include <ctime>
#include <exception>
#include <new>
#include <string>

#include "zorv/cache/holds/entryHolds.h"
#include "zorv/cache/policy/addedHolds.h"
#include "zorv/cache/policy/cacheReadout.h"
#include "zorv/cache/policy/connectionStore.h"
#include "zorv/cache/policy/deletes.h"
#include "zorv/cache/policy/newObjects.h"
#include "zorv/cache/policy/ownStatements.h"
#include "zorv/cache/policy/partsSeam.h"
#include "zorv/cache/policy/undoOnFailure.h"
#include "zorv/databaseObject.h"
#include "zorv/oidObject.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/repeatedLog.h"
#include "zorvcommon/timeStamp.h"
#include "zorvcommon/trace.h"

namespace zorv {

// The steps of every hit and release, inlined into them: a call's entry and
// exit cost as much as a small step itself.
#define ZORV_HIT_PATH inline __attribute__((always_inline))

namespace {
// The cache's store, its statements marked on the thread that runs them
// (policy/ownStatements.h).
std::unique_ptr<EntryStore> marking(const PolicyCacheBase* cache, EntryStore* store) {
    return std::unique_ptr<EntryStore>(new OwnStatements(cache, std::unique_ptr<EntryStore>(store)));
}
} // namespace

PolicyCacheBase::PolicyCacheBase(long minVal, long maxCst, const Strategy& strat, bool mt)
    : PolicyCacheBase(minVal, maxCst, nullptr, strat, mt) {}

PolicyCacheBase::PolicyCacheBase(long minVal, long maxCst, StrategySelector* sel, bool mt)
    : ExtendedCache(minVal, maxCst, sel), threaded(mt), pool(this), shards(mt), lists(shards), locks(mt, shards, *this),
      waits(mt),
      maintenance(mt, maintenanceSeam, shards, locks, writes, waits), detached(locks.listLock),
      entryWaits(mt, this, locks, waits, detached), reads(shards), holds(mt, shards, waits), writes(mt, locks, shards, pool, *this),
      store(marking(this, new ConnectionStore(*this))), partsSeam(new PartsSeam(*this)),
      deletes(new Deletes(mt, *partsSeam, shards, locks, detached, maintenance, writes, waits)),
      readout(new CacheReadout(mt, shards, locks, *this, detached, maintenance, reads)),
      newObjects(new NewObjects(mt, *partsSeam, shards, locks, strategies, holds, maintenance, writes, *deletes)),
      addedHolds(new AddedHolds(mt, *partsSeam, shards, locks, holds, writes, waits)) {
    nameLists();
}

PolicyCacheBase::PolicyCacheBase(long minVal, long maxCst, StrategySelector* sel, const Strategy& strat, bool mt)
    : ExtendedCache(minVal, maxCst, sel, strat), threaded(mt), pool(this), shards(mt), lists(shards),
      locks(mt, shards, *this),
      waits(mt), maintenance(mt, maintenanceSeam, shards, locks, writes, waits), detached(locks.listLock),
      entryWaits(mt, this, locks, waits, detached), reads(shards), holds(mt, shards, waits), writes(mt, locks, shards, pool, *this),
      store(marking(this, new ConnectionStore(*this))), partsSeam(new PartsSeam(*this)),
      deletes(new Deletes(mt, *partsSeam, shards, locks, detached, maintenance, writes, waits)),
      readout(new CacheReadout(mt, shards, locks, *this, detached, maintenance, reads)),
      newObjects(new NewObjects(mt, *partsSeam, shards, locks, strategies, holds, maintenance, writes, *deletes)),
      addedHolds(new AddedHolds(mt, *partsSeam, shards, locks, holds, writes, waits)) {
    nameLists();
}

PolicyCacheBase::~PolicyCacheBase() = default;

void PolicyCacheBase::nameLists() {
    // Made, not yet seen by another thread: no lock.
    lists.name(maintenance.doomedList());
    lists.name(maintenance.zombieList());
    lists.name(writes.failedList());
    lists.name(detached.sentinel());
}

void PolicyCacheBase::useStore(std::unique_ptr<EntryStore> replacement) {
    store = marking(this, replacement ? replacement.release() : new ConnectionStore(*this));
}

long PolicyCacheBase::getActiveCost() {
    settleKeptHolds();
    return shards.activeCost();
}

long PolicyCacheBase::getLockedCost() {
    settleKeptHolds();
    return shards.lockedCost();
}

// ---------------------------------------------------------------- helpers

template <class Work>
void PolicyCacheBase::workOrEnd(CacheItemBase& item, CacheListSentinel& failList, CacheItemBase::State failState,
                                Work work) {
    undoOnFailure(work, [&] { linkAndEndBusy(failList, item, failState); });
}

void PolicyCacheBase::endBusy(CacheItemBase& item, CacheItemBase::State state) {
    item.setState(state);
    waits.wakeAll();
}

void PolicyCacheBase::linkAndEndBusy(CacheListSentinel& sentinel, CacheItemBase& item,
                                     CacheItemBase::State state) {
    {
        // Linked and no longer busy in one step: whoever takes an entry
        // from a list under its locks never finds it busy.
        ListLock list(*this, item);
        sentinel.addPrev(item);
        item.writeFailed = &sentinel == &failedList();
        // Doomed, dropped or parked: work for updateDirty, also for one
        // under way (see policy/writeBack.h).
        mark(item);
        item.setState(state);
    }
    waits.wakeAll();
}

void PolicyCacheBase::countNewHold(CacheItemBase& item, long cost) {
    item.isLocked = true;
    item.cost = static_cast<std::int32_t>(cost); // costOf's range
    shards.countHeld(item, cost);
}

// DetachedEntries names listLock through a reference of its own: not checked.
bool PolicyCacheBase::retire(CacheItemBase& item) ZORV_NO_THREAD_SAFETY_ANALYSIS { return detached.retire(item); }

void PolicyCacheBase::deleteAll(std::vector<CacheItemBase*>& items) {
    for (CacheItemBase* item : items) freeEntry(*item);
    items.clear();
}

EntryHandle PolicyCacheBase::newEntry(const Strategy& strat, const PersIdentification& persId) {
    EntryHandle item = newItem(strategies.intern(strat), persId);
    ZORV_ASSERT_TEXT(item->getState() == CacheItemBase::ST_BUSY, assertTexts().busy);
    item->shard = shardIndex(persId);
    return item;
}

CacheItemBase* PolicyCacheBase::createEntry(const Strategy& strat, const PersIdentification& persId) {
    EntryHandle item = newEntry(strat, persId);
    {
        // Hits read the shard's index under its shard lock alone; an index
        // that cannot grow throws with nothing changed, and the handle gives
        // the entry back. The index changes under contLock and the shard's
        // lock: a new entry is in no list, so listLock is not needed.
        ShardHold shard(shards.of(*item).lock, threaded);
        const long size = indexInsert(*item);
        ZORV_ASSERT_TEXT(size > 0, "cont.find(persId) == cont.end()");
    }
    return item.release(); // the index's now
}

void PolicyCacheBase::countOffIdle(CacheItemBase& item, long& costChange) {
    item.remove();
    shards.countOffIdle(item);
    costChange -= item.cost;
}

void PolicyCacheBase::countOnIdle(CacheItemBase& item) { shards.countIdle(item); }

void PolicyCacheBase::takeOffLists(CacheItemBase& item, long& costChange) {
    switch (item.getState()) {
    case CacheItemBase::ST_BORN:
    case CacheItemBase::ST_ADULT:
        countOffIdle(item, costChange);
        break;
    case CacheItemBase::ST_HIST:
        dropEvicted(item);
        break;
    case CacheItemBase::ST_DOOMED:
    case CacheItemBase::ST_ZOMBIE:
        item.remove();
        break;
    default:
        ZORV_UNREACHABLE;
    }
}

ZORV_HIT_PATH bool PolicyCacheBase::hasBackgroundWork() const {
    return maintenance.hasWork();
}

namespace {
// The whole microseconds of nanos, 0 <= nanos < 10^9: nanos * 274877907 /
// 2^38 rounded down, which equals nanos / 1000 over that range (274877907 is
// 2^38 / 1000 rounded up, and its excess adds less than 2 * 10^-4 to a
// quotient whose fraction is at most 0.999). Written out because GCC laid
// the hit's end out for size and divided with a division instruction there,
// tens of cycles on every hit.
ZORV_HIT_PATH long nanosToMicros(long nanos) {
    return static_cast<long>((static_cast<std::uint64_t>(nanos) * 274877907ULL) >> 38);
}
} // namespace

ZORV_HIT_PATH bool PolicyCacheBase::limitsSurelyHold(long now) {
    if (shards.totalCost() > getMaxCost()) return false;
    const long floor = shards.idleFloor();
    if (floor == LONG_MAX) return true; // nothing idle
    // The worst value is at least floor - now. The coarse clock reads the
    // precise one's last tick, so it is behind by less than a tick
    // (milliseconds), and a time the caller read is older by the operation
    // at most: a second of slack keeps the answer safe, and the coarse
    // reading costs far less than a precise one on every hit. Both readings
    // are microseconds since boot: the difference cannot overflow.
    if (now < 0) {
        struct timespec ts;
        if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return false;
        now = ts.tv_sec * 1000000L + nanosToMicros(ts.tv_nsec);
    }
    const long slack = 1000000L;
    return floor - now - slack >= getMinValue();
}

ZORV_HIT_PATH bool PolicyCacheBase::quietEnd(long now) { return limitsSurelyHold(now) && !hasBackgroundWork(); }

ZORV_HIT_PATH void PolicyCacheBase::finish(const Strategy& strat, long costChange, const StrategySelector* sel, long now) {
    // The operation's effect is done: a failing report or eviction must not
    // make it look failed. The next eviction tries again.
    try {
        strat.wakeUpMaintainer(costChange);
        if (quietEnd(now)) return;
        imposeOrMaintain(sel != nullptr ? sel->select() : strat, sel, now);
    } catch (const std::exception& exc) {
        logNotImposed(exc.what());
    } catch (...) {
        logNotImposed(nullptr);
    }
}

ZORV_HIT_PATH void PolicyCacheBase::finishRelease(const Listener& listener, long costChange, long now, bool quiet) {
    try {
        listener.report(costChange);
        if (quiet || quietEnd(now)) return;
        // A plain strategy reports exactly as the entry's copy did.
        const Strategy reportTo(true, false, USDeferred, RSCache, listener.data, listener.wake, nullptr);
        imposeOrMaintain(reportTo, nullptr, now);
    } catch (const std::exception& exc) {
        logNotImposed(exc.what());
    } catch (...) {
        logNotImposed(nullptr);
    }
}

void PolicyCacheBase::finishWalk(const Strategy& strat, long costChange, const StrategySelector& sel) {
    finish(strat, costChange, &sel);
}

void PolicyCacheBase::imposeOrMaintain(const Strategy& reportTo, const StrategySelector* sel, long now) {
    if (limitsSurelyHold(now)) {
        // What imposing the limits does when there is nothing to evict:
        // the background work of a cache nobody else maintains.
        if (!reportTo.hasMaintainer()) {
            long ignored = 0;
            while (maintainerStep(ignored)) {
            }
        }
    } else if (sel != nullptr) {
        imposeLimits(*sel);
    } else {
        imposeLimitsThrough(reportTo);
    }
}

void PolicyCacheBase::logNotImposed(const char* why) {
    // Every operation's end tries again while the cause lasts (a full disk):
    // one line per interval for all caches. Never destroyed: caches may be
    // destroyed by static destructors.
    static RepeatedLog* const notImposed = new RepeatedLog(LogWriter::WARNING);
    notImposed->note(TimeStamp::now().micros(),
                     why != nullptr ? std::string("Cache limits not imposed after the operation: ") + why
                                    : std::string("Cache limits not imposed after the operation"));
}

void PolicyCacheBase::writeObject(CacheItemBase& item, bool isNew) {
    store->write(item.persId, *item.objectPtr, isNew);
}

void PolicyCacheBase::storeIdle(CacheItemBase& item, CacheItemBase::State st) {
    if (st == CacheItemBase::ST_DOOMED)
        store->remove(item.persId);
    else
        writeObject(item, st == CacheItemBase::ST_BORN);
}

// ---------------------------------------------------------------- holds

ZORV_HIT_PATH void PolicyCacheBase::moveToLocked(CacheItemBase& item, bool mayStay) {
    Shard& shard = shardOf(item);
    // A hit leaves a clean entry in its list (see ShardSet::cleanTail): the list
    // changes at most once for many hits and releases, at the tail.
    if (!mayStay || !item.isIn(shard.cleanList[item.side])) item.remove();
    shards.idleToHeld(shard, item.side, firstHoldSide, item.cost);
    item.side = firstHoldSide;
    item.isLocked = true;
}

ZORV_HIT_PATH bool PolicyCacheBase::registerHold(CacheItemBase& item, bool rdonly, bool mayStay) {
    holdRecord(item);
    if (!rdonly) markHeld(item);
    if (item.isLocked) return false;
    moveToLocked(item, mayStay);
    return true;
}

ZORV_HIT_PATH void PolicyCacheBase::registerHit(CacheItemBase& item, bool rdonly, ReadingStrategy rStrat, HitState& hit) {
    if (registerHold(item, rdonly, false)) {
        // A new entry has nothing stored to compare with.
        hit.revalidation = item.getState() != CacheItemBase::ST_BORN && rStrat != RSCache &&
                           !item.objectPtr->isDirty() && (rStrat == RSDatabase || revalidatesByTimestamp(item));
        if (hit.revalidation) {
            ZORV_ASSERT_TEXT(item.getState() == CacheItemBase::ST_ADULT, assertTexts().adult);
            // Busy before the locks go: a hit under the shard lock alone
            // must not hand out the object the revalidation may replace.
            item.setState(CacheItemBase::ST_BUSY);
        }
    }
}

PolicyCacheBase::Hold PolicyCacheBase::acquireHold(OptLock& cont, CacheItemBase& item, bool rdonly,
                                                   ReadingStrategy rStrat, HitState& hit) {
    bool releasing;
    {
        // The common case takes the hold and registers it under one hold of
        // the locks.
        ListLock list(*this, item);
        if (holds.conflictsWithOwn(item, rdonly)) {
            list.unlock();
            cont.unlock();
            EntryHolds::refuseOwnHoldConflict();
        }
        releasing = item.releasing;
        // Room for the holder before the hold: recording it cannot fail then.
        holdReserve(item);
        if (!releasing && holdTryTake(item, rdonly)) {
            registerHit(item, rdonly, rStrat, hit);
            return TAKEN;
        }
    }
    if (releasing) {
        // Its last release is writing it: wait for the end, then look again
        // (refused from that write's own statement, and in the
        // single-threaded form, where nobody else would end it).
        entryWaits.waitReleased(cont, item, [this, &item] {
            ListLock list(*this, item);
            return !item.releasing;
        });
        return RETRY;
    }
    if (!threaded) {
        // Raises: no other thread gives a hold back meanwhile. The room
        // reserved above stays, as holders only leave meanwhile.
        holds.take(item, rdonly);
        ListLock list(*this, item); // takes nothing in this form
        registerHit(item, rdonly, rStrat, hit);
        return TAKEN;
    }
    pin(item);
    cont.unlock();
    holds.take(item, rdonly);
    cont.lock();
    bool same = indexFind(item.persId) == &item;
    std::exception_ptr noRoom; // the holder could not be recorded
    {
        ListLock list(*this, item);
        const CacheItemBase::State st = item.getState();
        same = same && !item.releasing && (st == CacheItemBase::ST_BORN || st == CacheItemBase::ST_ADULT);
        if (same) noRoom = holdRoomFor(item);
        if (same && !noRoom)
            registerHit(item, rdonly, rStrat, hit);
        else
            holdGiveBack(item);
    }
    if (!same || noRoom) waits.wakeAll(); // a load or makePersistent may wait for this hold
    unpin(item);
    if (noRoom) {
        cont.unlock();
        std::rethrow_exception(noRoom);
    }
    return same ? TAKEN : RETRY;
}

CacheItemBase& PolicyCacheBase::addLock(CacheItemBase& item, bool rdonly) { return addedHolds->addLock(item, rdonly); }
ZORV_HIT_PATH CacheListSentinel& PolicyCacheBase::idleListOf(CacheItemBase& item, UpdatingStrategy uStrat) {
    Shard& shard = shardOf(item);
    const bool toDirty = threaded && uStrat == USAsync && item.objectPtr->isDirty();
    return (toDirty ? shard.dirtyList : shard.cleanList)[item.side];
}

ZORV_HIT_PATH void PolicyCacheBase::moveToIdle(CacheItemBase& item, UpdatingStrategy uStrat, long released) {
    // A new object is owed to the database whatever its holders did to its
    // flag (it is public): every write that looks at the flag inserts it.
    if (item.getState() == CacheItemBase::ST_BORN) item.objectPtr->setDirty(true);
    Shard& shard = shardOf(item);
    item.isLocked = false;
    shards.heldToIdle(shard, item.side, item.cost);
    shards.stampRelease(shard, item, released);
    if (item.writeFailed) {
        if (item.isLinked()) item.remove();
        parkReleased(item);
        return;
    }
    shards.linkReleased(shard, idleListOf(item, uStrat), item);
}

template <class Lock>
void PolicyCacheBase::releaseDetached(Lock& list, CacheItemBase& item) {
    // Out of the index: never written; the last hold deletes it.
    long change = 0;
    if (item.isLocked) {
        item.isLocked = false;
        shards.countOffHeld(item);
        change = -item.cost;
    }
    holdGiveBack(item);
    const bool deletable = lastGone(item);
    const Listener listener(strategyOf(item));
    list.unlock();
    if (deletable)
        freeEntry(item);
    else
        waits.wakeAll();
    finishRelease(listener, change, -1);
}

namespace {
// Counts a release whose end touches the cache after its hold is given back
// (see Shard::releasing): from before the hold goes until that end is over.
class CountedRelease {
public:
    // releasing: the shard's count; null: not counted.
    explicit CountedRelease(std::atomic<int>* releasing) : count(releasing) {
        if (count != nullptr) count->fetch_add(1, std::memory_order_relaxed);
    }
    ~CountedRelease() {
        if (count != nullptr) count->fetch_sub(1, std::memory_order_release);
    }
    CountedRelease(const CountedRelease&) = delete;
    CountedRelease& operator=(const CountedRelease&) = delete;

private:
    std::atomic<int>* const count;
};

// How the last release of the entry writes it.
ZORV_HIT_PATH UpdatingStrategy releaseStrategy(const CacheItemBase& item, const StrategyTable::Kept& strat) {
    const UpdatingStrategy uStrat = strat.getUpdatingStrategy();
    if (uStrat == USImmed && item.getState() == CacheItemBase::ST_BORN) {
        // Made persistent under load locking: never written at once.
        ZORV_ASSERT_TEXT(strat.getLoadLocking(), "item.strat.getLoadLocking()");
        return USAsync;
    }
    return uStrat;
}
} // namespace

template <class Lock>
void PolicyCacheBase::releaseOneOfSeveral(Lock& lock, CacheItemBase& item, bool moved) {
    holdDrop(item, moved);
    const bool wake = item.pins > 0;
    // The other holders may give theirs back before the waiters are woken.
    CountedRelease counted(wake ? &shardOf(item).releasing : nullptr);
    holdGiveBack(item);
    lock.unlock();
    if (wake) waits.wakeAll();
}

template <class Lock>
ZORV_HIT_PATH void PolicyCacheBase::releaseToIdle(Lock& lock, CacheItemBase& item, const StrategyTable::Kept& strat,
                                                  UpdatingStrategy uStrat, long released) {
    moveToIdle(item, uStrat, released);
    // The release time serves as the time: no second clock reading.
    const long now = released / 1000;
    const bool wake = item.pins > 0;
    if (threaded && !wake) shareIfQuiet(item);
    // Asked before the hold goes: the common end, with nothing to do but its
    // report, touches the cache no more and is not counted.
    const bool quiet = !wake && quietEnd(now);
    CountedRelease counted(quiet ? nullptr : &shardOf(item).releasing);
    holdGiveBack(item);
    const Listener listener(strat);
    lock.unlock();
    if (wake) waits.wakeAll();
    finishRelease(listener, 0, now, quiet);
}

ZORV_HIT_PATH bool PolicyCacheBase::quickRelease(CacheItemBase& item, long released) {
    ShardHold shard(shards.of(item).lock, threaded);
    if (item.detached || item.holders.empty()) return false;
    if (item.holders.size() > 1) {
        releaseOneOfSeveral(shard, item, false);
        return true;
    }
    const StrategyTable::Kept& strat = strategyOf(item);
    const UpdatingStrategy uStrat = releaseStrategy(item, strat);
    // Parking it, or writing it, needs the cache-wide lists.
    if (item.writeFailed || (uStrat == USImmed && item.objectPtr->isDirty())) return false;
    holdDropLast(item, false);
    releaseToIdle(shard, item, strat, uStrat, released);
    return true;
}

void PolicyCacheBase::rmLock(CacheItemBase& item) {
    // Read outside the locks: a clock reading is a call into the kernel's
    // shared page.
    const long released = ShardSet::releaseClock();
    bool moved = false;
    if (threaded) {
        const KeptRelease kept = releaseKept(item, released);
        if (kept == RELEASED) return;
        moved = kept == MOVED;
    }
    if (!moved && quickRelease(item, released)) return;
    releaseCounted(item, released, moved);
}

void PolicyCacheBase::releaseCounted(CacheItemBase& item, long released, bool moved) {
    // The long way counts itself whole: most of its ends touch the cache
    // after the hold is given back. The hold is still the caller's here.
    CountedRelease counted(&shardOf(item).releasing);
    ListLock list(*this, item);
    if (item.holders.empty()) EntryHolds::refuseReleaseWithoutHold();
    if (item.holders.size() > 1) {
        releaseOneOfSeveral(list, item, moved);
        return;
    }
    holdDropLast(item, moved);
    if (item.detached) {
        releaseDetached(list, item);
        return;
    }
    const StrategyTable::Kept& strat = strategyOf(item);
    const UpdatingStrategy uStrat = releaseStrategy(item, strat);
    if (uStrat == USImmed && item.objectPtr->isDirty()) {
        ZORV_ASSERT_TEXT(item.getState() == CacheItemBase::ST_ADULT, assertTexts().adultWritten);
        // Still counted as held and out of every list; newcomers wait for
        // `releasing` to end. The caller's hold keeps writers away.
        item.releasing = true;
        list.unlock();
        try {
            store->write(item.persId, *item.objectPtr, false);
        } catch (...) {
            const long failed = ShardSet::releaseClock();
            list.lock();
            item.releasing = false;
            if (item.detached) {
                releaseDetached(list, item);
            } else {
                item.writeFailed = true;
                moveToIdle(item, USDeferred, failed); // parked, still dirty
                holdGiveBack(item);
                list.unlock();
                waits.wakeAll();
            }
            ZORV_LOG_RETHROW(exc);
        }
        const long written = ShardSet::releaseClock();
        list.lock();
        item.releasing = false;
        item.writeFailed = false;
        if (item.detached) {
            releaseDetached(list, item);
            return;
        }
        // Newcomers waiting for the write are pinned, so they are woken.
        releaseToIdle(list, item, strat, uStrat, written);
        return;
    }
    releaseToIdle(list, item, strat, uStrat, released);
}

// ---------------------------------------------------------------- holds kept by their thread

void PolicyCacheBase::settleKeptHolds() {
    if (!threaded) return;
    ListLock list(*this);
    unshareAll();
}

ZORV_HIT_PATH CacheItemBase* PolicyCacheBase::sharedHit(const PersIdentification& persId) {
    CacheItemBase* handedOver;
    if (CacheItemBase* item = reads.take(persId, shardIndex(persId), handedOver)) {
        // In a large cache it would be missed where it is read: the object
        // the caller reads first. Fetched now, it comes while the hit ends
        // and the caller works (the entry's release touches the line the
        // take fetched).
        __builtin_prefetch(item->objectPtr);
        return item;
    }
    // An unsharer counted the hold meanwhile: given back as the entry's own.
    if (handedOver != nullptr) releaseCounted(*handedOver, ShardSet::releaseClock(), true);
    return nullptr;
}

ZORV_HIT_PATH PolicyCacheBase::KeptRelease PolicyCacheBase::releaseKept(CacheItemBase& item, long released) {
    std::atomic<std::uintptr_t>* slot = nullptr;
    const SharedReads::Kept kept = SharedReads::findKept(item, slot);
    if (kept != SharedReads::KEPT) return kept == SharedReads::MOVED ? MOVED : NOT_KEPT;
    // Still held: the entry is there. Its release time (left in place in
    // its clean list) is stored without a look at the one there, in one
    // store. So of the releases of several threads within one tick of the
    // coarse clock, the last stored wins, as their order is no finer than
    // that tick; one thread's releases still come in their order. The idle
    // entries' floor goes below the time first.
    const long now = released / 1000;
    shards.lowerIdleFloorMicros(now);
    // A shared entry is on the side a hit puts it, which it keeps while shared.
    shards.lowerSideFloor(item.shard, firstHoldSide, released);
    item.releasedAt.setLeftInPlace(released);
    const Listener listener(strategyOf(item));
    const bool quiet = quietEnd(now);
    CountedRelease counted(quiet ? nullptr : &shardOf(item).releasing);
    if (!SharedReads::giveBack(*slot, item)) return MOVED;
    finishRelease(listener, 0, now, quiet);
    return RELEASED;
}

ZORV_HIT_PATH void PolicyCacheBase::shareIfQuiet(CacheItemBase& item) {
    // Only where a read hit would change nothing but the hold: clean,
    // unmarked, resident, on the side a hit puts it, in its clean list, no
    // waiter, no walk writing idle entries.
    if (item.shared || item.getState() != CacheItemBase::ST_ADULT || item.marked || item.writeFailed ||
        item.detached || item.releasing || item.pins != 0 || item.side != firstHoldSide ||
        !item.isIn(shardOf(item).cleanList[item.side]) || item.objectPtr->isDirty() ||
        writes.walksUnderWay())
        return;
    readsShare(item);
}

void PolicyCacheBase::unshare(CacheItemBase& item) {
    if (!item.shared) return;
    // Every hold a thread kept becomes a read hold like any other, its
    // thread unnamed: the entry is idle and unheld but for such holds, so
    // each try succeeds.
    for (unsigned n = readsUnshare(item); n > 0; --n) {
        holdAddMoved(item);
        if (!item.isLocked) moveToLocked(item, true);
    }
}

void PolicyCacheBase::unshareShard(Shard& shard) {
    shard.index.forEachShared([this](CacheItemBase& item) ZORV_NO_THREAD_SAFETY_ANALYSIS { unshare(item); });
}

void PolicyCacheBase::unshareAll() {
    if (!threaded) return;
    for (unsigned i = 0; i < shards.count(); ++i) unshareShard(shards[i]);
}

// ---------------------------------------------------------------- lookup

void PolicyCacheBase::revalidate(CacheItemBase& item, const Strategy& strat, ReadingStrategy rStrat) {
    try {
        bool reload = rStrat == RSDatabase;
        if (!reload) {
            if (item.persId.getIDType() == PersIdentification::OID) {
                OidObject* cached = dynamic_cast<OidObject*>(item.objectPtr);
                reload = cached == nullptr || !store->versionMatches(item.persId, *cached);
            } else {
                reload = true; // the policy asked for it
            }
        }
        if (reload) {
            const OwnStatements::LoadAnswers asked(this, item.persId, strat);
            DatabaseObject* fresh = store->load(item.persId, asked.wait, asked.locking);
            ZORV_ASSERT_TEXT(fresh != nullptr, "objectPtr != NULL");
            item.replaceObject(fresh);
        }
    }
    catch (ZorvException&) {
        ZORV_LOG_CAUGHT_AS(ZorvException&);
        // The cached copy stays: it is the best there is.
        ZORV_LOG_SOLVED;
    }
    catch (...) {
        // Anything else (out of memory) passes on: the caller gets no lock,
        // so the busy phase ends and the hold it took goes back. The object
        // was clean and is the cached copy still: the release writes nothing.
        endBusy(item, CacheItemBase::ST_ADULT);
        rmLock(item);
        throw;
    }
}

CacheLock& PolicyCacheBase::loadInto(OptLock& cont, CacheItemBase& item, const StrategySelector& sel,
                                     const Strategy& strat, bool rdonly) {
    item.setState(CacheItemBase::ST_BUSY);
    cont.unlock();
    DatabaseObject* obj = nullptr;
    long cost = 0;
    bool locking = false;
    workOrEnd(item, maintenance.zombieList(), CacheItemBase::ST_ZOMBIE, [&] {
        const OwnStatements::LoadAnswers asked(this, item.persId, strat);
        locking = asked.locking;
        // Measured before the entry takes it: a cost function that fails
        // drops the entry as a failed load does, and the object with it.
        // Both run with the entry busy, marked as the load's statement is:
        // a call back for the entry is refused, not left waiting for itself.
        const OwnStatements::Frame measuring(this, item.persId);
        std::unique_ptr<DatabaseObject> loaded(store->load(item.persId, asked.wait, locking));
        if (loaded) cost = CacheItemBase::costOf(strat, *loaded);
        obj = loaded.release();
    });
    ZORV_ASSERT_TEXT(obj != nullptr, "objectPtr != NULL");
    item.objectPtr = obj;
    // A waiter that took the entry's lock before it became busy gives it back
    // once it sees the state; no cache lock is held here.
    holds.take(item, rdonly);
    bool wake;
    {
        ListLock list(*this, item);
        holdRecord(item);
        // A load-locking strategy's entries leave at the end of the
        // transaction.
        if (!rdonly || locking) mark(item);
        item.writeFailed = false; // a new life
        countNewHold(item, cost);
        // The busy phase ends here. Whoever waits for it pinned the entry
        // first (under this lock) and looks at the state after reading the
        // wake-up count: a pin after this sees the state, one before is
        // woken. The common load has no waiter and wakes nobody.
        item.setState(CacheItemBase::ST_ADULT);
        wake = item.pins > 0;
    }
    if (wake) waits.wakeAll();
    finish(strat, cost, &sel);
    return item;
}

bool PolicyCacheBase::holdsLoaded(const StrategySelector& sel, const PersIdentification& persId) {
    if (sel.select(persId).getReadingStrategy() != RSCache) return false;
    OptLock cont(locks.contLock, threaded);
    // Entries leave the index and are deleted under contLock only.
    const CacheItemBase* item = indexFind(persId);
    if (item == nullptr) return false;
    const CacheItemBase::State st = item->getState();
    return st == CacheItemBase::ST_BORN || st == CacheItemBase::ST_ADULT;
}

ZORV_HIT_PATH CacheItemBase* PolicyCacheBase::quickHit(const PersIdentification& persId, bool rdonly) {
    const unsigned shard = shardIndex(persId);
    ShardHold lock(shards[shard].lock, threaded);
    if (writes.walksUnderWay()) return nullptr;
    CacheItemBase* item = findInShard(shard, persId);
    if (item == nullptr) return nullptr;
    shardLockIsOf(*item, shard);
    // Its holds counted before they are looked at.
    if (item->shared) unshare(*item);
    // The state first: the fields of an entry in another state may be
    // changing under listLock alone.
    const CacheItemBase::State st = item->getState();
    if (st != CacheItemBase::ST_BORN && st != CacheItemBase::ST_ADULT) return nullptr;
    // Parked in failedList, or to be marked for updateDirty: the
    // cache-wide lists change on the long way.
    if (item->releasing || item->writeFailed || (!rdonly && !item->marked)) return nullptr;
    // A conflict with the caller's own hold is refused on the long way.
    if (holds.conflictsWithOwn(*item, rdonly)) return nullptr;
    // Room for the holder before the hold (a third holder needs it):
    // recording it cannot fail then.
    holdReserve(*item);
    if (!holdTryTake(*item, rdonly)) return nullptr;
    // RSCache: a first hold never revalidates.
    registerHold(*item, rdonly, true);
    return item;
}

CacheLock& PolicyCacheBase::getCacheLock(const StrategySelector& sel, const PersIdentification& persId,
                                         bool rdonly) {
    const Strategy& strat = sel.select(persId);
    // Asked once, with nothing held: never again under a lock.
    const ReadingStrategy rStrat = strat.getReadingStrategy();
    // Both forms: the single-threaded one goes straight to its entry too,
    // with one lookup and no second pass through the states.
    if (rStrat == RSCache) {
        if (threaded && rdonly) {
            if (CacheItemBase* item = sharedHit(persId)) {
                finish(strat, 0, &sel);
                return *item;
            }
        }
        if (CacheItemBase* item = quickHit(persId, rdonly)) {
            finish(strat, 0, &sel);
            return *item;
        }
    }
    return holdTheLongWay(sel, strat, rStrat, persId, rdonly);
}

CacheLock& PolicyCacheBase::holdTheLongWay(const StrategySelector& sel, const Strategy& strat,
                                           ReadingStrategy rStrat, const PersIdentification& persId, bool rdonly) {
    // A load records its holder without reserving room first.
    CallerHolds::enrol();
    OptLock cont(locks.contLock, threaded);
    for (;;) {
        CacheItemBase* item = indexFind(persId);
        if (item == nullptr) {
            item = createEntry(strat, persId);
            item->side = 0;
            return loadInto(cont, *item, sel, strat, rdonly);
        }
        switch (item->getState()) {
        case CacheItemBase::ST_BUSY:
            awaitNonBusy(cont, *item);
            continue;
        case CacheItemBase::ST_BORN:
        case CacheItemBase::ST_ADULT: {
            HitState hit;
            if (acquireHold(cont, *item, rdonly, rStrat, hit) == RETRY) continue;
            if (hit.revalidation) {
                cont.unlock();
                revalidate(*item, strat, rStrat);
                endBusy(*item, CacheItemBase::ST_ADULT);
            } else {
                cont.unlock();
            }
            finish(strat, 0, &sel);
            return *item;
        }
        case CacheItemBase::ST_DOOMED:
            cont.unlock();
            throwNotPresent(persId);
            break; // not reached; the compiler cannot see through the virtual call
        case CacheItemBase::ST_ZOMBIE: {
            // A dropped entry starts a new life: loaded again, under the
            // strategy selected now (kept first: that may fail).
            const StrategyTable::Index kept = strategies.intern(strat);
            ListLock list(*this, *item);
            item->remove();
            item->side = 0;
            item->strat = kept;
            list.unlock();
            return loadInto(cont, *item, sel, strat, rdonly);
        }
        case CacheItemBase::ST_HIST: {
            ListLock list(*this, *item);
            onEvictedHit(*item);
            list.unlock();
            return loadInto(cont, *item, sel, strat, rdonly);
        }
        }
        ZORV_UNREACHABLE;
    }
}

// ---------------------------------------------------------------- making persistent

CacheLock& PolicyCacheBase::makePersistent(const StrategySelector& sel, const PersIdentification& persId,
                                           DatabaseObject& object) {
    return newObjects->makePersistent(sel, persId, object);
}

void PolicyCacheBase::updateDirty(const StrategySelector& sel) { writes.writeBack(sel, true); }

void PolicyCacheBase::updateDirtyExceptFailed(const StrategySelector& sel) { writes.writeBack(sel, false); }

void PolicyCacheBase::removeAll(const StrategySelector& sel) { writes.removeAll(sel); }

void PolicyCacheBase::clear(const StrategySelector& sel) { writes.clear(sel); }

bool PolicyCacheBase::leaveIndex(CacheItemBase& item) {
    unmark(item);
    return indexErase(item);
}

bool PolicyCacheBase::leaveIndexFor(CacheItemBase& item, CacheItemBase& fresh) {
    unmark(item);
    return indexReplace(item, fresh);
}

bool PolicyCacheBase::discard(CacheItemBase& item, long& costChange) {
    ZORV_ASSERT(leaveIndex(item));
    if (item.isLocked) {
        // Held: dropped all the same; the holders keep valid handles and the
        // last rmLock deletes it unwritten.
        detachHeld(item);
        return false;
    }
    takeOffLists(item, costChange);
    return retire(item);
}

void PolicyCacheBase::dbDelete(const StrategySelector& sel, const PersIdentification& persId) {
    deletes->dbDelete(sel, persId);
}

void PolicyCacheBase::cacheDelete(const StrategySelector& sel, const PersIdentification& persId) {
    deletes->cacheDelete(sel, persId);
}

void PolicyCacheBase::throwNotPresent(const PersIdentification& persId) const {
    ZORV_LOG_THROW(ZorvNotFoundException(notPresentMessage(persId)));
}

std::string PolicyCacheBase::notPresentMessage(const PersIdentification& persId) {
    return "Item not present: " + persId.toString() + " (its delete is pending)";
}

// ---------------------------------------------------------------- the maintenance's seam

void PolicyCacheBase::MaintenanceSeam::deleteDoomed(CacheItemBase& item) { cache.deletes->deleteDoomed(item); }

const char* PolicyCacheBase::MaintenanceSeam::checkText(Maintenance::Check check) const {
    const AssertTexts& t = cache.assertTexts();
    switch (check) {
    case Maintenance::BORN_VICTIM:
        return t.bornVictim;
    case Maintenance::DIRTY_TAKEN:
        return t.dirtyTaken;
    case Maintenance::DOOMED_TAKEN:
        return t.doomedTaken;
    case Maintenance::ZOMBIE_TAKEN:
        return t.zombieTaken;
    }
    ZORV_UNREACHABLE;
}

CacheListSentinel& PolicyCacheBase::MaintenanceSeam::idleListOf(CacheItemBase& item, UpdatingStrategy uStrat) {
    return cache.idleListOf(item, uStrat);
}


// ---------------------------------------------------------------- the readout's questions

void PolicyCacheBase::countsLocked(Counts& c) const {
    readout->counts(c);
    for (int side = 0; side < 2; ++side) c.evicted[side] = evictedListed(side);
}

void PolicyCacheBase::tableEntries(std::vector<CacheItemBase*>& out) const { readout->tableEntries(out); }

bool PolicyCacheBase::anyHeld(bool byCallingThreadOnly) const { return readout->anyHeld(byCallingThreadOnly); }

bool PolicyCacheBase::callingThreadHoldsEntry() const { return readout->callingThreadHoldsEntry(); }

bool PolicyCacheBase::hasHeldEntries() const { return readout->hasHeldEntries(); }

int PolicyCacheBase::stateOf(const PersIdentification& persId) { return readout->stateOf(persId); }

bool PolicyCacheBase::describe(const PersIdentification& persId, int& side, bool& held) {
    return readout->describe(persId, side, held);
}

long PolicyCacheBase::indexedCount() { return readout->indexedCount(); }

void PolicyCacheBase::discardEntries() noexcept {
    std::vector<CacheItemBase*> entries;
    try {
        indexEntries(entries);
    } catch (...) {
        LogWriter::logError("Destroying a cache: its entries could not be listed; they are not freed");
        return;
    }
    bool held = false;
    for (CacheItemBase* item : entries) {
        held = held || !item->holders.empty();
        CallerHolds::forgetAll(*item);
        item->pins = 0;
        leaveIndex(*item);
        freeEntry(*item);
    }
    while (CacheItemBase* d = detached.takeAny()) {
        held = held || !d->holders.empty();
        freeEntry(*d);
    }
    if (held)
        LogWriter::logError("Destroying a cache while some of its cached objects are still locked; "
                            "their locks are no longer valid");
}

} // namespace zorv
