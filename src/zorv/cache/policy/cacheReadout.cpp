#include "zorv/cache/policy/cacheReadout.h"

#include <atomic>
#include <thread>

#include "zorv/cache/policy/callerHolds.h"

namespace zorv {

namespace {
// The idle entries of a clean list: those a hit left there while held are
// not.
long idleIn(const CacheListSentinel& list) {
    long n = 0;
    for (const CacheItemBase* item = list.head(); item != nullptr; item = list.after(*item))
        n += item->isLocked ? 0 : 1;
    return n;
}
} // namespace

void CacheReadout::counts(CacheFigures::Counts& c) const {
    c = CacheFigures::Counts();
    for (unsigned i = 0; i < shards.count(); ++i) {
        const ShardSet::Shard& shard = shards[i];
        for (int side = 0; side < 2; ++side) {
            c.activeCnt[side] += shard.activeCnt[side].load(std::memory_order_relaxed);
            c.lockedCnt[side] += shard.lockedCnt[side].load(std::memory_order_relaxed);
            c.clean[side] += idleIn(shard.cleanList[side]);
            c.dirty[side] += shard.dirtyList[side].listSize();
        }
        c.activeCost += shard.activeCost.load(std::memory_order_relaxed);
        c.lockedCost += shard.lockedCost.load(std::memory_order_relaxed);
    }
    c.doomed = maintenance.doomedList().listSize();
    c.zombies = maintenance.zombieList().listSize();
    c.detached = detachedCount();
    c.indexed = indexSize();
}

int CacheReadout::stateOf(const PersIdentification& persId) const {
    OptLock cont(locks.contLock, threaded);
    CacheItemBase* item = find(persId);
    return item == nullptr ? -1 : static_cast<int>(item->getState());
}

bool CacheReadout::describe(const PersIdentification& persId, int& side, bool& held) const {
    OptLock cont(locks.contLock, threaded);
    CacheItemBase* item = find(persId);
    if (item == nullptr) return false;
    ListLock list(locks, *item);
    side = item->side;
    held = item->isLocked;
    return true;
}

long CacheReadout::indexedCount() const {
    OptLock cont(locks.contLock, threaded);
    return indexSize();
}

void CacheReadout::tableEntries(std::vector<CacheItemBase*>& out) const {
    out.clear();
    out.reserve(static_cast<size_t>(indexSize()));
    for (unsigned i = 0; i < shards.count(); ++i) shards[i].index.forEach([&out](CacheItemBase& item) { out.push_back(&item); });
}

long CacheReadout::indexSize() const {
    long n = 0;
    for (unsigned i = 0; i < shards.count(); ++i) n += static_cast<long>(shards[i].index.size());
    return n;
}

bool CacheReadout::anyHeld(bool byCallingThreadOnly) const {
    const std::thread::id self = std::this_thread::get_id();
    // A held entry of the index counts as locked: with none counted, a
    // commit need not look at every entry to know that none is held.
    if (shards.lockedTotal() != 0) {
        std::vector<CacheItemBase*> entries;
        tableEntries(entries);
        for (CacheItemBase* item : entries) {
            if (item->holders.empty()) continue;
            if (!byCallingThreadOnly || CallerHolds::heldBy(*item, self)) return true;
        }
    }
    return !byCallingThreadOnly && anyDetachedHeld();
}

bool CacheReadout::callingThreadHoldsEntry() const {
    if (threaded && reads.keepsHold()) return true;
    // Every hold, detached ones included, is counted as locked; the calling
    // thread sees its own counts.
    if (shards.lockedTotal() == 0) return false;
    OptLock cont(locks.contLock, threaded);
    ListLock list(locks);
    return anyHeld(true);
}

bool CacheReadout::hasHeldEntries() const {
    OptLock cont(locks.contLock, threaded);
    ListLock list(locks);
    settler.settleAll();
    if (anyHeld(false)) return true;
    // A release that gave its hold back before the shard locks were taken
    // here counted itself first; the acquire pairs with its end.
    for (unsigned i = 0; i < shards.count(); ++i)
        if (shards[i].releasing.load(std::memory_order_acquire) != 0) return true;
    return false;
}

} // namespace zorv
