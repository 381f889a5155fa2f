#include "zorv/cache/policy/callerHolds.h"


#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/spinLock.h"

namespace zorv {

void CallerHolds::take(CacheItemBase& item, bool rdonly) {
    if (!threaded) {
        // One thread at a time uses the single-threaded form, so nobody
        // could give the hold back while it waited: a hold it cannot take
        // at once conflicts with one its user holds.
        if (!tryTake(item, rdonly)) EntryHolds::refuseOwnHoldConflict();
        return;
    }
    // Tried under the shard lock, where every hold changes, until a give-back
    // wakes us: the caller has the entry pinned (which every release
    // answers with a wake-up) or busy, where only a waiter that took a hold
    // of its former life can stand in the way, and it wakes us as it gives
    // that back.
    waits.waitUntil([this, &item, rdonly] {
        MutexGuard<SpinLock> shard(shards.of(item).lock);
        return tryTake(item, rdonly);
    });
}

std::exception_ptr CallerHolds::roomFor(CacheItemBase& item) {
    try {
        reserve(item);
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

void CallerHolds::addMoved(CacheItemBase& item) {
    const bool taken = item.lock.tryShared();
    ZORV_ASSERT(taken);
    item.holders.addUnnamed();
}

} // namespace zorv
