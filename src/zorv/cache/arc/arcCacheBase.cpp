/*
 * Implements the ARC policy's hooks on the shared cache core. chooseVictim picks an idle entry to
 * evict. onEvicting and onEvictionFailed count and uncount the coming ghost, and onEvicted lists
 * it in its side's history. nextToForget trims the histories one ghost per call, and onEvictedHit
 * and dropEvicted take a ghost out when it is found again or dropped. The sides are indexes 0 and
 * 1 into histList and histCnt, the values ArcCacheItem keeps in side. The side choice and target
 * arithmetic are static functions that take every input as an argument.
 */
#include "zorv/cache/arc/arcCacheBase.h"

#include "zorvcommon/trace.h"

namespace zorv {

namespace {
const int recency = 0;
const int frequency = 1;
} // namespace

// Each constructor starts both history counts at 0 and target at 0.5, whatever cache a clone
// copies; nameHistories runs last, once the base is built.
ArcCacheBase::ArcCacheBase(long minVal, long maxCst, const Strategy& strat, bool mt)
    : PolicyCacheBase(minVal, maxCst, strat, mt), histCnt{0, 0}, target(0.5) {
    firstHoldSide = frequency; // used again while idle
    nameHistories();
}

ArcCacheBase::ArcCacheBase(long minVal, long maxCst, StrategySelector* sel, bool mt)
    : PolicyCacheBase(minVal, maxCst, sel, mt), histCnt{0, 0}, target(0.5) {
    firstHoldSide = frequency; // used again while idle
    nameHistories();
}

ArcCacheBase::ArcCacheBase(long minVal, long maxCst, StrategySelector* sel, const Strategy& strat, bool mt)
    : PolicyCacheBase(minVal, maxCst, sel, strat, mt), histCnt{0, 0}, target(0.5) {
    firstHoldSide = frequency; // used again while idle
    nameHistories();
}

void ArcCacheBase::nameHistories() {
    // Made, not yet seen by another thread: no lock.
    for (CacheListSentinel& list : histList) lists.name(list);
}

// Compares every field exactly, the double target included, so two snapshots match only if no
// ghost hit moved target between them.
bool ArcCacheBase::Counters::operator==(const Counters& o) const {
    return rActiveCnt == o.rActiveCnt && rLockedCnt == o.rLockedCnt && fActiveCnt == o.fActiveCnt &&
           fLockedCnt == o.fLockedCnt && rHistCnt == o.rHistCnt && fHistCnt == o.fHistCnt &&
           activeCost == o.activeCost && lockedCost == o.lockedCost && target == o.target && rClean == o.rClean &&
           rDirty == o.rDirty && fClean == o.fClean && fDirty == o.fDirty && doomed == o.doomed &&
           zombies == o.zombies && detached == o.detached && indexed == o.indexed;
}

// The core's counts, the history counts and target are all read under one InspectLock, so they
// agree with each other; copying the locals into out afterwards needs no lock.
ArcCacheBase::Counters ArcCacheBase::counters() const {
    Counts c;
    Counters out;
    {
        // indexSize reads the index, the counts are per shard: every lock.
        InspectLock lock(*this);
        countsLocked(c);
        out.rHistCnt = histCnt[recency];
        out.fHistCnt = histCnt[frequency];
        out.target = target;
    }
    out.rActiveCnt = c.activeCnt[recency];
    out.rLockedCnt = c.lockedCnt[recency];
    out.fActiveCnt = c.activeCnt[frequency];
    out.fLockedCnt = c.lockedCnt[frequency];
    out.activeCost = c.activeCost;
    out.lockedCost = c.lockedCost;
    out.rClean = c.clean[recency];
    out.rDirty = c.dirty[recency];
    out.fClean = c.clean[frequency];
    out.fDirty = c.dirty[frequency];
    out.doomed = c.doomed;
    out.zombies = c.zombies;
    out.detached = c.detached;
    out.indexed = c.indexed;
    return out;
}

// Examples: r 5, f 2 gives 5 / 2 = 2 > 0.5, the recency side. r 3, f 4 gives 0, never above a
// target in [0, 1], so the frequency side. At target 1.0, r 3, f 2 gives 1, not above it, so the
// frequency side. f 0 returns before the division.
bool ArcCacheBase::evictsRecency(long r, long f, double target) {
    if (f == 0) return true;
    // An integer quotient, deliberately: below target 1.0 the recency side
    // loses exactly when r >= f.
    return static_cast<double>(r / f) > target;
}

// fCnt 0 becomes 1. Examples: target 0.5, frequency ghost, rHist 2, fHist 4, fCnt 1 gives 0.5 - 2
// / 4 / 1 = 0.0. A recency ghost with rHist 4, fHist 2, fCnt 2 gives 0.5 + 2 / 4 / 2 = 0.75. rHist
// 8, fHist 2 on a frequency ghost would go below 0 and is clamped to 0.0.
double ArcCacheBase::adaptedTarget(double target, bool frequentGhost, long rHist, long fHist, long fCnt) {
    if (fCnt == 0) fCnt = 1;
    if (frequentGhost) {
        // onEvictedHit calls this while the ghost is still counted in its side's history, so the
        // divisor counts at least that ghost.
        ZORV_ASSERT_TEXT(fHist > 0, "fHistCnt > 0");
        target = target - static_cast<double>(rHist) / fHist / fCnt;
        return target < 0.0 ? 0.0 : target;
    }
    ZORV_ASSERT_TEXT(rHist > 0, "rHistCnt > 0");
    target = target + static_cast<double>(fHist) / rHist / fCnt;
    return target > 1.0 ? 1.0 : target;
}

// The index's entries are ArcCacheItem, made on this cache with the given strategy and identity.
EntryHandle ArcCacheBase::newItem(StrategyTable::Index strat, const PersIdentification& persId) {
    return makeItem<ArcCacheItem>(*this, strat, persId);
}

// count holds the sides' sizes r and f from sideCounts; the result is null only when neither side
// has an idle entry.
CacheItemBase* ArcCacheBase::chooseVictim() {
    long count[2];
    sideCounts(count);
    const int side = evictsRecency(count[recency], count[frequency], target) ? recency : frequency;
    // A side with nothing idle (all held) gives its turn to the other. Else
    // an idle entry of the other side that is due would go nowhere, and its
    // age would send a keeper's thread into its next pass at once, again and
    // again, for as long as the chosen side's entries stay held.
    CacheItemBase* victim = oldestIdle(side);
    return victim != nullptr ? victim : oldestIdle(1 - side);
}

// Counts the ghost before onEvicted lists it; onEvictionFailed takes the count back when the
// eviction does not go through.
void ArcCacheBase::onEvicting(CacheItemBase& item) { ++histCnt[item.side]; }

void ArcCacheBase::onEvictionFailed(CacheItemBase& item) { --histCnt[item.side]; }

// addNext puts the ghost at the head, so the tail is the oldest, the one nextToForget takes first;
// the returned ST_HIST is the ghost state.
CacheItemBase::State ArcCacheBase::onEvicted(CacheItemBase& item) {
    histList[item.side].addNext(item);
    return CacheItemBase::ST_HIST;
}

// Unlinks, uncounts and returns one ghost per call, or null when both histories are within bounds.
// Example: with r 3, f 1, rHistCnt 2, fHistCnt 4, the frequency history (4 > 3) gives its tail.
// With fHistCnt 3 it is skipped, and the recency history (2 > 1) gives its tail.
CacheItemBase* ArcCacheBase::nextToForget() {
    long count[2];
    sideCounts(count);
    // The frequency side's history first, down to r ghosts; then the
    // recency side's, down to f; the oldest ghost of each goes first.
    for (const int side : {frequency, recency}) {
        if (histCnt[side] <= count[1 - side]) continue;
        CacheItemBase* ghost = histList[side].tail();
        // A side whose list has no tail lets the loop go on to the other side.
        if (ghost == nullptr) continue;
        ghost->remove();
        --histCnt[side];
        return ghost;
    }
    return nullptr;
}

// target adapts with counts taken while the ghost is still listed. The old side's count goes down
// before side becomes frequency, since afterwards histCnt[item.side] would name the frequency
// side's count.
void ArcCacheBase::onEvictedHit(CacheItemBase& item) {
    long count[2];
    sideCounts(count);
    target = adaptedTarget(target, item.side == frequency, histCnt[recency], histCnt[frequency], count[frequency]);
    item.remove();
    --histCnt[item.side];
    item.side = frequency;
}

// Takes a ghost out of its history without moving target, unlike a ghost hit.
void ArcCacheBase::dropEvicted(CacheItemBase& item) {
    item.remove();
    --histCnt[item.side];
}

bool ArcCacheBase::revalidatesByTimestamp(const CacheItemBase& item) {
    return item.persId.getIDType() == PersIdentification::OID;
}

// Built once, on the first call, as a function-local static; both threaded forms share these
// texts.
const PolicyCacheBase::AssertTexts& ArcCacheBase::assertTexts() const {
    static const AssertTexts texts = {
        "item->state != ArcCacheItem::ST_BUSY",
        "item->state == ArcCacheItem::ST_BUSY",
        "item->state == ArcCacheItem::ST_ADULT",
        "item.state == ArcCacheItem::ST_ADULT",
        "item->state == ArcCacheItem::ST_BORN",
        "oldState == ArcCacheItem::ST_BORN || oldState == ArcCacheItem::ST_ADULT",
        "item.state == ArcCacheItem::ST_DOOMED",
        "item->state == ArcCacheItem::ST_ZOMBIE",
        "item.prev == cleanList || item.prev->timeStamp >= item.timeStamp",
        "item.next == cleanList || item.next->timeStamp <= item.timeStamp",
    };
    return texts;
}

namespace {
// The closing checks by walk and form. The single-threaded form keeps one
// idle list per side (its dirty lists stay empty), named for what it holds.
// Log readers match the texts as they are: kept exactly, spacing included.
const PolicyCacheBase::ClosingCheck clearedST[] = {
    {PolicyCacheBase::COSTS, 0, "activeCost == 0 && lockedCost == 0"},
    {PolicyCacheBase::IDLE, recency, "rActiveList.prev == &rActiveList && rActiveList.next == &rActiveList"},
    {PolicyCacheBase::IDLE, frequency, "fActiveList.prev == &fActiveList && fActiveList.next == &fActiveList"},
    {PolicyCacheBase::EVICTED, recency, "rHistList.prev == &rHistList && rHistList.next == &rHistList"},
    {PolicyCacheBase::EVICTED, frequency, "fHistList.prev == &fHistList && fHistList.next == &fHistList"},
    {PolicyCacheBase::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == &doomedList"},
    {PolicyCacheBase::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == &zombieList"},
};
// The multi-threaded form checks each side's clean and dirty lists where the single-threaded one
// checks one idle list.
const PolicyCacheBase::ClosingCheck clearedMT[] = {
    {PolicyCacheBase::COSTS, 0, "activeCost == 0 && lockedCost == 0"},
    {PolicyCacheBase::CLEAN, recency, "rCleanList.prev == &rCleanList && rCleanList.next == &rCleanList"},
    {PolicyCacheBase::CLEAN, frequency, "fCleanList.prev == &fCleanList && fCleanList.next == &fCleanList"},
    {PolicyCacheBase::EVICTED, recency, "rHistList.prev == &rHistList && rHistList.next == &rHistList"},
    {PolicyCacheBase::EVICTED, frequency, "fHistList.prev == &fHistList && fHistList.next == &fHistList"},
    {PolicyCacheBase::DIRTY, recency, "rDirtyList.prev == &rDirtyList && rDirtyList.next == &rDirtyList"},
    {PolicyCacheBase::DIRTY, frequency, "fDirtyList.prev == &fDirtyList && fDirtyList.next == &fDirtyList"},
    {PolicyCacheBase::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == &doomedList"},
    {PolicyCacheBase::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == &zombieList"},
};
// removeAll does not look at the histories.
const PolicyCacheBase::ClosingCheck removedAllST[] = {
    {PolicyCacheBase::COUNTS, recency, "rActiveCnt == 0 && rLockedCnt == 0"},
    {PolicyCacheBase::COUNTS, frequency, "fActiveCnt == 0 && fLockedCnt == 0"},
    {PolicyCacheBase::COSTS, 0, "activeCost == 0 && lockedCost == 0"},
    {PolicyCacheBase::IDLE, recency, "rActiveList.prev == &rActiveList && rActiveList.next == & rActiveList"},
    {PolicyCacheBase::IDLE, frequency, "fActiveList.prev == &fActiveList && fActiveList.next == & fActiveList"},
    {PolicyCacheBase::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == & doomedList"},
    {PolicyCacheBase::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == & zombieList"},
};
// Like removedAllST, it has per-side COUNTS checks and no EVICTED ones, but with clean and dirty
// lists per side.
const PolicyCacheBase::ClosingCheck removedAllMT[] = {
    {PolicyCacheBase::COUNTS, recency, "rActiveCnt == 0 && rLockedCnt == 0"},
    {PolicyCacheBase::COUNTS, frequency, "fActiveCnt == 0 && fLockedCnt == 0"},
    {PolicyCacheBase::COSTS, 0, "activeCost == 0 && lockedCost == 0"},
    {PolicyCacheBase::CLEAN, recency, "rCleanList.prev == &rCleanList && rCleanList.next == & rCleanList"},
    {PolicyCacheBase::CLEAN, frequency, "fCleanList.prev == &fCleanList && fCleanList.next == & fCleanList"},
    {PolicyCacheBase::DIRTY, recency, "rDirtyList.prev == &rDirtyList && rDirtyList.next == & rDirtyList"},
    {PolicyCacheBase::DIRTY, frequency, "fDirtyList.prev == &fDirtyList && fDirtyList.next == & fDirtyList"},
    {PolicyCacheBase::DOOMED, 0, "doomedList.prev == &doomedList && doomedList.next == & doomedList"},
    {PolicyCacheBase::ZOMBIE, 0, "zombieList.prev == &zombieList && zombieList.next == & zombieList"},
};
} // namespace

// CLEARED selects the cleared tables, any other walk the removeAll ones; threaded picks the MT
// table of the pair.
PolicyCacheBase::ClosingChecks ArcCacheBase::closingChecks(Walk walk) const {
    if (walk == CLEARED) return threaded ? checksOf(clearedMT) : checksOf(clearedST);
    return threaded ? checksOf(removedAllMT) : checksOf(removedAllST);
}

} // namespace zorv
