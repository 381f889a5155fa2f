/*
 * Provides the least-recently-used hooks for the shared policy cache core. The victim is the
 * oldest idle entry of side 0. An evicted entry is registered as dropped and becomes ST_ZOMBIE,
 * and nothing of it is remembered, so the history hooks are unreachable. counters takes every lock
 * to read a consistent snapshot of the core's per-side counts. The closing-check tables are picked
 * by walk and by threading, and their texts are kept exactly as log readers match them.
 */
#include "zorv/cache/lru/lruCacheBase.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"

namespace zorv {

// This warning is logged by revalidatesByTimestamp for each identity that is not of type OID.
const char* const LruCacheBase::timestampWarning =
    "Timestamp reading strategy: an object identified by key values has no serial id to compare; reloading it";

// Each constructor forwards unchanged to the core, and mt becomes the core's threaded flag.
LruCacheBase::LruCacheBase(long minVal, long maxCst, const Strategy& strat, bool mt)
    : PolicyCacheBase(minVal, maxCst, strat, mt) {}

LruCacheBase::LruCacheBase(long minVal, long maxCst, StrategySelector* sel, bool mt)
    : PolicyCacheBase(minVal, maxCst, sel, mt) {}

LruCacheBase::LruCacheBase(long minVal, long maxCst, StrategySelector* sel, const Strategy& strat, bool mt)
    : PolicyCacheBase(minVal, maxCst, sel, strat, mt) {}

// Compares all ten figures, so two snapshots are equal only when every count, cost and list size
// matches.
bool LruCacheBase::Counters::operator==(const Counters& o) const {
    return activeCnt == o.activeCnt && lockedCnt == o.lockedCnt && activeCost == o.activeCost &&
           lockedCost == o.lockedCost && clean == o.clean && dirty == o.dirty && doomed == o.doomed &&
           zombies == o.zombies && detached == o.detached && indexed == o.indexed;
}

LruCacheBase::Counters LruCacheBase::counters() const {
    Counts c;
    {
        // indexSize reads the index, the counts are per shard: every lock.
        InspectLock lock(*this);
        // The lock is released at the end of this block, before the copying below, so the copy
        // runs unlocked on the local snapshot.
        countsLocked(c);
    }
    Counters out;
    // Only slot 0 of the per-side arrays is read, because LRU uses a single side.
    out.activeCnt = c.activeCnt[0];
    out.lockedCnt = c.lockedCnt[0];
    out.activeCost = c.activeCost;
    out.lockedCost = c.lockedCost;
    out.clean = c.clean[0];
    out.dirty = c.dirty[0];
    out.doomed = c.doomed;
    out.zombies = c.zombies;
    out.detached = c.detached;
    out.indexed = c.indexed;
    return out;
}

EntryHandle LruCacheBase::newItem(StrategyTable::Index strat, const PersIdentification& persId) {
    // Each new entry is an LruCacheItem tied to this cache, its strategy index and persId.
    return makeItem<LruCacheItem>(*this, strat, persId);
}

// A hit changes nothing of the policy: recency is the time of the release.
CacheItemBase* LruCacheBase::chooseVictim() { return oldestIdle(0); }

// Empty: the LRU policy has nothing of its own to update when an eviction begins.
void LruCacheBase::onEvicting(CacheItemBase&) {}

// Empty for the same reason when an eviction is abandoned.
void LruCacheBase::onEvictionFailed(CacheItemBase&) {}

CacheItemBase::State LruCacheBase::onEvicted(CacheItemBase& item) {
    // addDropped files the entry among the dropped ones, and the returned ST_ZOMBIE tells the core
    // its new state.
    addDropped(item);
    return CacheItemBase::ST_ZOMBIE;
}

// Evicted entries are dropped entries: nothing to trim.
CacheItemBase* LruCacheBase::nextToForget() { return nullptr; }

// There are no remembered (ST_HIST) entries in an LRU cache.
void LruCacheBase::onEvictedHit(CacheItemBase&) { ZORV_UNREACHABLE; }

// This is reachable only for remembered entries, which this policy never creates.
void LruCacheBase::dropEvicted(CacheItemBase&) { ZORV_UNREACHABLE; }

bool LruCacheBase::revalidatesByTimestamp(const CacheItemBase& item) {
    // The warning is logged on every such call, and the answer is true for every item whatever its
    // identity type.
    if (item.persId.getIDType() != PersIdentification::OID) LogWriter::logWarning(timestampWarning);
    return true;
}

void LruCacheBase::throwNotPresent(const PersIdentification& persId) const {
    // This never returns: it logs and raises a ZorvException carrying the core's not-present
    // message for persId.
    ZORV_LOG_THROW(ZorvException(notPresentMessage(persId)));
}

const PolicyCacheBase::AssertTexts& LruCacheBase::assertTexts() const {
    // A function-local static is built once, thread-safely, and the core quotes these texts when
    // its assertions fail.
    static const AssertTexts texts = {
        "item->state != LruCacheItem::ST_BUSY",
        "item->state == LruCacheItem::ST_BUSY",
        "item->state == LruCacheItem::ST_ADULT",
        "item.state == LruCacheItem::ST_ADULT",
        "item->state == LruCacheItem::ST_BORN",
        "oldState == LruCacheItem::ST_BORN || oldState == LruCacheItem::ST_ADULT",
        "item.state == LruCacheItem::ST_DOOMED",
        "item->state == LruCacheItem::ST_ZOMBIE",
        "item.prev == &cleanList || item.prev->timeStamp >= item.timeStamp",
        "item.next == &cleanList || item.next->timeStamp <= item.timeStamp",
    };
    return texts;
}

namespace {
// The closing checks by walk and form. The single-threaded form keeps one
// idle list (its dirty list stays empty), named for what it holds. The
// texts are matched by log readers as they are: kept exactly, spacing
// included.
const PolicyCacheBase::ClosingCheck clearedST[] = {
    {PolicyCacheBase::COUNTS, 0, "activeCnt == 0 && lockedCnt == 0"},
    {PolicyCacheBase::COSTS, 0, "activeCost == 0 && lockedCost == 0"},
    {PolicyCacheBase::IDLE, 0, "activeList.prev == &activeList && activeList.next == &activeList"},
    {PolicyCacheBase::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == &doomedList"},
    {PolicyCacheBase::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == &zombieList"},
};
// The threaded form replaces the single IDLE check with separate CLEAN and DIRTY checks, giving
// six checks instead of five.
const PolicyCacheBase::ClosingCheck clearedMT[] = {
    {PolicyCacheBase::COUNTS, 0, "activeCnt == 0 && lockedCnt == 0"},
    {PolicyCacheBase::COSTS, 0, "activeCost == 0 && lockedCost == 0"},
    {PolicyCacheBase::CLEAN, 0, "cleanList.prev == &cleanList && cleanList.next == &cleanList"},
    {PolicyCacheBase::DIRTY, 0, "dirtyList.prev == &dirtyList && dirtyList.next == &dirtyList"},
    {PolicyCacheBase::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == &doomedList"},
    {PolicyCacheBase::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == &zombieList"},
};
// The same checks as the cleared walk, but these list texts have a space after '&' and must stay
// as written.
const PolicyCacheBase::ClosingCheck removedAllST[] = {
    {PolicyCacheBase::COUNTS, 0, "activeCnt == 0 && lockedCnt == 0"},
    {PolicyCacheBase::COSTS, 0, "activeCost == 0 && lockedCost == 0"},
    {PolicyCacheBase::IDLE, 0, "activeList.prev == &activeList && activeList.next == & activeList"},
    {PolicyCacheBase::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == & doomedList"},
    {PolicyCacheBase::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == & zombieList"},
};
const PolicyCacheBase::ClosingCheck removedAllMT[] = {
    {PolicyCacheBase::COUNTS, 0, "activeCnt == 0 && lockedCnt == 0"},
    {PolicyCacheBase::COSTS, 0, "activeCost == 0 && lockedCost == 0"},
    {PolicyCacheBase::CLEAN, 0, "cleanList.prev == &cleanList && cleanList.next == & cleanList"},
    {PolicyCacheBase::DIRTY, 0, "dirtyList.prev == &dirtyList && dirtyList.next == & dirtyList"},
    {PolicyCacheBase::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == & doomedList"},
    {PolicyCacheBase::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == & zombieList"},
};
} // namespace

PolicyCacheBase::ClosingChecks LruCacheBase::closingChecks(Walk walk) const {
    // For example, walk CLEARED on a threaded cache yields clearedMT, and any other walk yields a
    // removedAll table.
    if (walk == CLEARED) return threaded ? checksOf(clearedMT) : checksOf(clearedST);
    return threaded ? checksOf(removedAllMT) : checksOf(removedAllST);
}

} // namespace zorv
