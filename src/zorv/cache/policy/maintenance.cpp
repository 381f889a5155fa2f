#include "zorv/cache/policy/maintenance.h"

#include <climits>

#include "zorv/databaseObject.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

namespace {
const long noIdleEntrySleep = 5000000L;

// Microseconds from `current` to the point `micros`, saturated as
// TimeStamp's difference is: the same answer as
// TimeStamp::fromMicros(micros) - current, without the two calls and the
// split into seconds that every miss of a full cache paid twice (the limits
// are checked after its eviction and at the end).
long microsAfter(long micros, const TimeStamp& current) {
    const long from = current.micros();
    long diff;
    if (__builtin_sub_overflow(micros, from, &diff)) diff = micros > from ? LONG_MAX : LONG_MIN;
    return diff;
}
} // namespace

// ---------------------------------------------------------------- eviction

void Maintenance::countOffIdle(CacheItemBase& item) {
    item.remove();
    shards.countOffIdle(item);
}

long Maintenance::evictWorst(bool mayWrite) {
    OptLock cont(locks.contLock, threaded);
    CacheItemBase* victim;
    {
        // The victim is the oldest of all shards: the policy's search takes
        // each shard's lock while it looks at it (the shard floors spare it
        // most), and the victim is taken under its own shard's lock if it is
        // still the oldest there. A shared victim may be held by readers who
        // keep their holds: taking its shard's lock counts them, and a held
        // entry is no victim. Else the choice is made again.
        ListLock list(locks, false);
        for (;;) {
            victim = core.chooseVictim();
            if (victim == nullptr) {
                forgetEvicted(list);
                return 0;
            }
            // One thread's search has nothing to check.
            if (!threaded) break;
            // Found in the first shard the search looked at, whose lock it
            // kept: nothing there changed since, unless readers who keep
            // their holds (a shared victim) hold it now.
            if (shards.takeKeptShard(*victim)) {
                const bool wasShared = victim->shared;
                list.adoptShardOf(*victim);
                if (!wasShared) break;
            } else {
                list.addShardOf(*victim);
            }
            if (shards.isOldestOfItsShard(*victim, core.orderTexts())) break;
            list.dropShard();
        }
        // Every busy phase takes its entry off the idle lists first: a busy
        // entry there was left by a fault of whoever made it busy (the
        // maintainer's work, an eviction). Refused before anything changes.
        if (victim->getState() == CacheItemBase::ST_BUSY) {
            list.unlock();
            cont.unlock();
            ZORV_LOG_THROW(ZorvIncorrectUsageException("Incorrect behavior of maintainer"));
        }
        // Idle, so nobody changes its object meanwhile.
        if (!mayWrite && (victim->getState() == CacheItemBase::ST_BORN || victim->objectPtr->isDirty())) return 0;
        countOffIdle(*victim);
        // Its shard's next oldest, while the shard is still: the next
        // eviction's search finds it by the floors.
        shards.settleFloor(victim->shard, victim->side, core.orderTexts());
        core.onEvicting(*victim);
        victim->stateBeforeWork = victim->getState();
        if (victim->stateBeforeWork != CacheItemBase::ST_ADULT)
            ZORV_ASSERT_TEXT(victim->stateBeforeWork == CacheItemBase::ST_BORN, core.checkText(BORN_VICTIM));
        victim->setState(CacheItemBase::ST_BUSY);
    }
    cont.unlock();
    const long cost = victim->cost;
    const bool isNew = victim->stateBeforeWork == CacheItemBase::ST_BORN;
    try {
        // A new object is always inserted, else its row would never exist.
        if (isNew || victim->objectPtr->isDirty()) core.writeEntry(*victim, isNew);
    } catch (...) {
        putBackIdle(*victim);
        throw;
    }
    victim->release();
    // contLock first, in the lock order: the evicted entries the policy
    // lets go leave the index under the same hold of listLock that places
    // the victim.
    cont.lock();
    bool wake;
    {
        ListLock list(locks, *victim);
        victim->setState(core.onEvicted(*victim));
        // Dropped by the policy (LRU): in zombieList, where updateDirty
        // forgets it, also one under way.
        if (victim->getState() == CacheItemBase::ST_ZOMBIE) mark(*victim);
        // Whoever waits for the busy victim found it busy under contLock
        // and pinned it then: with contLock held here, no pin comes later.
        wake = victim->pins > 0;
        list.dropShard();
        forgetEvicted(list);
    }
    if (wake) waits.wakeAll();
    return -cost;
}

void Maintenance::forgetEvicted(ListLock& list) {
    // A deletable entry waits here until the locks are given back: one at
    // a time, so nothing is allocated.
    CacheItemBase* pending = nullptr;
    for (;;) {
        CacheItemBase* item = core.nextToForget();
        if (item == nullptr) break;
        // Its shard is known once the policy has named it.
        list.addShardOf(*item);
        ZORV_ASSERT_TEXT(core.leaveIndex(*item), "iter != cont.end()");
        const bool deletable = core.retire(*item);
        list.dropShard();
        if (!deletable) continue;
        if (pending != nullptr) {
            list.unlock();
            EntryHandle{pending};
            list.lock();
        }
        pending = item;
    }
    list.unlock();
    if (pending != nullptr) EntryHandle{pending};
}

void Maintenance::putBackIdle(CacheItemBase& item) {
    {
        ListLock list(locks, item);
        core.onEvictionFailed(item);
        shards.countIdle(item);
        // Parked: evicting it again would ask the database again at every
        // lookup; updateDirty tries it.
        park(item);
        item.setState(item.stateBeforeWork);
    }
    waits.wakeAll();
}

void Maintenance::countBackIdle(CacheItemBase& item) {
    shards.countIdle(item);
    if (item.writeFailed)
        park(item);
    else
        insertByTime(core.idleListOf(item, item.strategy().getUpdatingStrategy()), item);
    if (item.objectPtr->isDirty()) mark(item);
}

// ---------------------------------------------------------------- the keeper's questions

long Maintenance::oldestRelease() {
    ListLock list(locks);
    CacheItemBase* oldest = shards.oldestIdleTail(core.orderTexts());
    return oldest != nullptr ? ShardSet::releaseMicros(*oldest) : LONG_MAX;
}

long Maintenance::getWorstValue(const TimeStamp& time) {
    const long oldest = oldestRelease();
    if (oldest == LONG_MAX) return cacheValueMax;
    const long value = microsAfter(oldest, time);
    // Within the values' range: an entry idle longer than cacheValueMin
    // units stays at it, so the smallest minimum never finds it due.
    if (value < cacheValueMin) return cacheValueMin;
    return value < cacheValueMax ? value : cacheValueMax;
}

bool Maintenance::worstValueBelow(const TimeStamp& current, long minVal) {
    const long floor = shards.idleFloor();
    if (floor == LONG_MAX) return cacheValueMax < minVal; // nothing idle: getWorstValue's answer
    // A bound below the worst value, which getWorstValue caps at
    // cacheValueMax: it decides only for a minimum within that cap.
    if (minVal <= cacheValueMax && microsAfter(floor, current) >= minVal) return false;
    return getWorstValue(current) < minVal;
}

long Maintenance::getSleepTime(const TimeStamp& current, long minVal) {
    const long oldest = oldestRelease();
    if (oldest == LONG_MAX) return noIdleEntrySleep;
    const long diff = microsAfter(oldest, current);
    // Kept at the smallest value (getWorstValue), it never falls below a
    // minimum that low: nothing is due, and a pass at once would find the
    // same again.
    if (diff <= cacheValueMin && minVal <= cacheValueMin) return noIdleEntrySleep;
    if (diff < minVal) return 0;
    return diff - minVal;
}

// ---------------------------------------------------------------- maintainer step

bool Maintenance::maintainerStep(long& costChange) {
    costChange = 0;
    // Nothing queued: no lock needed to say so.
    if (!hasWork()) return false;
    bool retval;
    try {
        retval = asyncUpdate(costChange);
    }
    catch (ZorvException& exc) {
        ZORV_LOG_CAUGHT_AS(ZorvException& exc);
        ZORV_LOG_RETHROW(exc);
    }
    if (removeDoomed()) retval = true;
    if (removeZombie()) retval = true;
    return retval;
}

bool Maintenance::asyncUpdate(long& costChange) {
    costChange = 0;
    // Nothing in any dirty list (read without a lock, as the end of every
    // operation does): no reason to take every shard's lock.
    if (!threaded || shards.dirtyTotal() == 0) return false;
    OptLock cont(locks.contLock, threaded);
    CacheItemBase* item;
    CacheItemBase::State oldState;
    bool drop = false;
    {
        // The oldest of all shards: every shard still.
        ListLock list(locks);
        // The sides take turns; an empty one gives its turn to the other.
        const int chosen = nextAsyncSide();
        item = shards.oldestDirty(chosen);
        if (item == nullptr) item = shards.oldestDirty(1 - chosen);
        if (item == nullptr) return false;
        oldState = item->getState();
        ZORV_ASSERT_TEXT(oldState == CacheItemBase::ST_BORN || oldState == CacheItemBase::ST_ADULT,
                         core.checkText(DIRTY_TAKEN));
        item->remove();
        if (oldState == CacheItemBase::ST_ADULT && !item->objectPtr->isDirty()) {
            // Written meanwhile (updateDirty): writing it again could
            // overwrite another connection's newer row.
            insertByTime(shards.of(*item).cleanList[item->side], *item);
            return true;
        }
        if (oldState == CacheItemBase::ST_BORN && item->strategy().getLoadLocking()) {
            drop = true;
            countOffIdle(*item);
        }
        item->stateBeforeWork = oldState;
        item->setState(CacheItemBase::ST_BUSY);
    }
    cont.unlock();
    try {
        core.writeEntry(*item, oldState == CacheItemBase::ST_BORN);
    } catch (...) {
        {
            ListLock list(locks, *item);
            if (drop) shards.countIdle(*item);
            // Parked for updateDirty: the next step would only ask again.
            park(*item);
            item->setState(oldState);
        }
        waits.wakeAll();
        throw;
    }
    if (drop) {
        costChange = -item->cost;
        item->release();
        core.linkAndEndBusy(zombieList(), *item, CacheItemBase::ST_ZOMBIE);
        return true;
    }
    {
        ListLock list(locks, *item);
        insertByTime(shards.of(*item).cleanList[item->side], *item);
        item->setState(CacheItemBase::ST_ADULT);
    }
    waits.wakeAll();
    return true;
}

bool Maintenance::removeDoomed() {
    if (doomedList().listSize() == 0) return false;
    OptLock cont(locks.contLock, threaded);
    CacheItemBase* item;
    {
        // Its shard is known once it is found: its lock is taken then.
        ListLock list(locks, false);
        item = doomed.tail();
        if (item == nullptr) return false;
        list.addShardOf(*item);
        ZORV_ASSERT_TEXT(item->getState() == CacheItemBase::ST_DOOMED, core.checkText(DOOMED_TAKEN));
        item->remove();
        item->setState(CacheItemBase::ST_BUSY);
    }
    cont.unlock();
    core.deleteDoomed(*item);
    core.linkAndEndBusy(zombieList(), *item, CacheItemBase::ST_ZOMBIE);
    return true;
}

bool Maintenance::removeZombie() {
    if (zombieList().listSize() == 0) return false;
    OptLock cont(locks.contLock, threaded);
    CacheItemBase* item;
    bool deletable;
    {
        // Its shard is known once it is found: its lock is taken then.
        ListLock list(locks, false);
        item = dropped.head();
        if (item == nullptr) return false;
        list.addShardOf(*item);
        ZORV_ASSERT_TEXT(item->getState() == CacheItemBase::ST_ZOMBIE, core.checkText(ZOMBIE_TAKEN));
        ZORV_ASSERT_TEXT(core.leaveIndex(*item), "iter != cont.end()");
        item->remove();
        deletable = core.retire(*item);
    }
    cont.unlock();
    if (deletable) EntryHandle{item};
    return true;
}

} // namespace zorv
