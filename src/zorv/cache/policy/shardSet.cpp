#include "zorv/cache/policy/shardSet.h"

#include "zorvcommon/trace.h"

namespace zorv {

__thread long ShardSet::lastReleaseClock = 0;

namespace {

// `candidate` when it was released before `oldest` (or there is none yet),
// else `oldest`: an entry of the same age does not replace it.
CacheItemBase* older(CacheItemBase* oldest, CacheItemBase* candidate) {
    return candidate != nullptr && (oldest == nullptr || candidate->releasedAt < oldest->releasedAt) ? candidate
                                                                                                      : oldest;
}

CacheItemBase* olderTail(CacheItemBase* oldest, const CacheListSentinel& list) { return older(oldest, list.tail()); }

} // namespace

ShardSet::Shard::Shard() : activeCost(0), lockedCost(0) {
    for (int side = 0; side < 2; ++side) {
        activeCnt[side].store(0, std::memory_order_relaxed);
        lockedCnt[side].store(0, std::memory_order_relaxed);
    }
}

ShardSet::ShardSet(bool threaded)
    : shardBits(threaded ? multiThreadedShardBits : 0), shardCount(1u << shardBits), shards(new Shard[shardCount]) {
    for (unsigned i = 0; i < shardCount; ++i)
        for (CacheListSentinel& list : shards[i].dirtyList) list.countAlsoInto(dirty);
}

void ShardSet::countHeld(const CacheItemBase& item, long cost) {
    Shard& shard = of(item);
    addTo(shard.lockedCnt[item.side], 1);
    addTo(shard.lockedCost, cost);
    addTo(total, cost);
    addToWhole(sides[item.side], 1);
}

void ShardSet::countIdle(const CacheItemBase& item) {
    Shard& shard = of(item);
    addTo(shard.activeCnt[item.side], 1);
    addTo(shard.activeCost, item.cost);
    addTo(total, item.cost);
    addToWhole(sides[item.side], 1);
}

void ShardSet::countOffIdle(const CacheItemBase& item) {
    Shard& shard = of(item);
    addTo(shard.activeCnt[item.side], -1);
    addTo(shard.activeCost, -item.cost);
    addTo(total, -item.cost);
    addToWhole(sides[item.side], -1);
}

void ShardSet::countOffHeld(const CacheItemBase& item) {
    Shard& shard = of(item);
    addTo(shard.lockedCnt[item.side], -1);
    addTo(shard.lockedCost, -item.cost);
    addTo(total, -item.cost);
    addToWhole(sides[item.side], -1);
}

long ShardSet::activeCost() const {
    long sum = 0;
    for (unsigned i = 0; i < shardCount; ++i) sum += shards[i].activeCost.load(std::memory_order_relaxed);
    return sum;
}

long ShardSet::lockedCost() const {
    long sum = 0;
    for (unsigned i = 0; i < shardCount; ++i) sum += shards[i].lockedCost.load(std::memory_order_relaxed);
    return sum;
}

long ShardSet::lockedTotal() const {
    long sum = 0;
    for (unsigned i = 0; i < shardCount; ++i)
        sum += shards[i].lockedCnt[0].load(std::memory_order_relaxed) +
               shards[i].lockedCnt[1].load(std::memory_order_relaxed);
    return sum;
}

void ShardSet::insertByTime(CacheListSentinel& sentinel, CacheItemBase& item, const OrderTexts& texts) {
    const long released = item.releasedAt;
    lowerIdleFloor(released);
    item.releasedAt = released; // placed by its time now
    // Ahead of entries released at the same moment: it is evicted after them.
    CacheItemBase* at = sentinel.head();
    while (at != nullptr && at->releasedAt > released) at = sentinel.after(*at);
    sentinel.addPrev(item, at);
    const CacheItemBase* newer = sentinel.before(item);
    ZORV_ASSERT_TEXT(newer == nullptr || newer->releasedAt >= released, texts.newerAhead);
    ZORV_ASSERT_TEXT(at == nullptr || at->releasedAt <= released, texts.olderBehind);
}

CacheItemBase* ShardSet::cleanTail(Shard& shard, int side, const OrderTexts& texts) {
    CacheListSentinel& list = shard.cleanList[side];
    for (;;) {
        CacheItemBase* tail = list.tail();
        if (tail == nullptr || (!tail->isLocked && !tail->releasedAt.leftInPlace())) return tail;
        // Left in place by a hit: held entries belong to no list (their
        // last release links them again); an entry released since goes
        // where its new time puts it, nearer the head.
        tail->remove();
        if (!tail->isLocked) insertByTime(list, *tail, texts);
    }
}

CacheItemBase* ShardSet::oldestIdle(int side, const OrderTexts& texts) {
    CacheItemBase* clean = nullptr;
    CacheItemBase* dirtyTail = nullptr;
    for (unsigned i = 0; i < shardCount; ++i) {
        clean = older(clean, cleanTail(shards[i], side, texts));
        dirtyTail = olderTail(dirtyTail, shards[i].dirtyList[side]);
    }
    // Clean on equal age, whichever shards the two are in: a dirty tail
    // must be older than every clean one to be taken.
    return older(clean, dirtyTail);
}

CacheItemBase* ShardSet::oldestDirty(int side) {
    CacheItemBase* oldest = nullptr;
    for (unsigned i = 0; i < shardCount; ++i) oldest = olderTail(oldest, shards[i].dirtyList[side]);
    return oldest;
}

CacheItemBase* ShardSet::oldestIdleTail(const OrderTexts& texts) {
    CacheItemBase* const oldest = older(oldestIdle(0, texts), oldestIdle(1, texts));
    // Looked up anyway, with every shard still: the floor may rise to the
    // true oldest release.
    idleFloorUs.store(oldest != nullptr ? releaseMicros(*oldest) : LONG_MAX, std::memory_order_relaxed);
    return oldest;
}

} // namespace zorv
