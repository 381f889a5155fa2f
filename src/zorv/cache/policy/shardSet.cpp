#include "zorv/cache/policy/shardSet.h"

#include "zorvcommon/trace.h"

namespace zorv {

__thread long ShardSet::lastReleaseClock = 0;

namespace {

// A search for an entry's place in a clean list keeps every so many entries
// it passes as places (listPlaces.h).
const int placeEvery = 8;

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

// Every shard list's code fits a byte, beside the cache-wide lists' codes.
static_assert(ShardSet::listCode((1U << ShardSet::multiThreadedShardBits) - 1, true, 1) < 200,
              "the shards' list codes fit a byte, with room for the cache's other lists");

ShardSet::ShardSet(bool threaded)
    : shardBits(threaded ? multiThreadedShardBits : 0), shardCount(1u << shardBits), shards(new Shard[shardCount]),
      keptShard(shardCount), sideFloor(new std::atomic<long>[2 * shardCount]) {
    for (unsigned i = 0; i < shardCount; ++i) {
        for (CacheListSentinel& list : shards[i].dirtyList) list.countAlsoInto(dirty);
        for (int side = 0; side < 2; ++side) {
            shards[i].cleanList[side].keepPlacesIn(shards[i].cleanPlaces[side]);
            shards[i].cleanList[side].setListCode(listCode(i, false, side));
            shards[i].dirtyList[side].setListCode(listCode(i, true, side));
        }
        shards[i].index.setShardBits(shardBits);
    }
    for (unsigned i = 0; i < 2 * shardCount; ++i) sideFloor[i].store(LONG_MAX, std::memory_order_relaxed);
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
    lowerSideFloor(item.shard, item.side, released);
    item.releasedAt = released; // placed by its time now
    // Ahead of entries released at the same moment: it is evicted after them.
    // The search starts past the entries a kept place tells are newer, and
    // keeps places on its way (an entry not left in place, every few
    // steps) and where it ends, for the next searches.
    CacheItemBase* at = sentinel.searchStart(released);
    int passed = 0;
    while (at != nullptr && at->releasedAt > released) {
        long placed;
        if (++passed % placeEvery == 0 && at->releasedAt.placedTime(placed)) sentinel.keepPlace(*at, placed);
        at = sentinel.after(*at);
    }
    sentinel.addPrev(item, at);
    sentinel.keepPlace(item, released);
    const CacheItemBase* newer = sentinel.before(item);
    ZORV_ASSERT_TEXT(newer == nullptr || newer->releasedAt.mayStandAheadOf(released), texts.newerAhead);
    ZORV_ASSERT_TEXT(at == nullptr || at->releasedAt.mayStandBehind(released), texts.olderBehind);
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

CacheItemBase* ShardSet::oldestOf(unsigned at, int side, const OrderTexts& texts, bool& isDirty) {
    Shard& shard = shards[at];
    CacheItemBase* oldest = cleanTail(shard, side, texts);
    CacheItemBase* const dirtyTail = shard.dirtyList[side].tail();
    isDirty = dirtyTail != nullptr && (oldest == nullptr || dirtyTail->releasedAt < oldest->releasedAt);
    if (isDirty) oldest = dirtyTail;
    sideFloor[static_cast<unsigned>(side) * shardCount + at].store(
        oldest != nullptr ? static_cast<long>(oldest->releasedAt) : LONG_MAX, std::memory_order_relaxed);
    return oldest;
}

CacheItemBase* ShardSet::oldestIdle(int side, const OrderTexts& texts, bool lockEach) {
    // An answer not taken gives its lock back before the next search.
    if (keptShard != shardCount) {
        shards[keptShard].lock.unlock();
        keptShard = shardCount;
    }
    const std::atomic<long>* const floors = &sideFloor[static_cast<unsigned>(side) * shardCount];
    // The oldest so far, by release, then kind (clean first: a dirty tail
    // must be older than every clean one to be taken, whichever shards the
    // two are in), then shard.
    CacheItemBase* best = nullptr;
    long bestReleased = LONG_MAX;
    bool bestDirty = false;
    unsigned bestShard = 0;
    // keep: with lockEach, the shard's lock stays held (the caller gives it
    // back or keeps it for the answer).
    auto visit = [&](unsigned at, bool keep) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        bool isDirty;
        CacheItemBase* candidate;
        long released;
        if (lockEach) {
            SpinLock& lock = shards[at].lock;
            lock.lock();
            candidate = oldestOf(at, side, texts, isDirty);
            released = candidate != nullptr ? static_cast<long>(candidate->releasedAt) : LONG_MAX;
            if (!keep) lock.unlock();
        } else {
            candidate = oldestOf(at, side, texts, isDirty);
            released = candidate != nullptr ? static_cast<long>(candidate->releasedAt) : LONG_MAX;
        }
        if (candidate == nullptr) return;
        if (best == nullptr || released < bestReleased ||
            (released == bestReleased && (isDirty != bestDirty ? !isDirty : at < bestShard))) {
            best = candidate;
            bestReleased = released;
            bestDirty = isDirty;
            bestShard = at;
        }
    };
    // The shard with the lowest floor first: its oldest entry is most
    // likely the oldest of all (an eviction settles its shard's floor
    // again), and bounds the rest.
    unsigned first = shardCount;
    long lowest = LONG_MAX;
    long second = LONG_MAX;
    for (unsigned i = 0; i < shardCount; ++i) {
        const long floor = floors[i].load(std::memory_order_relaxed);
        if (floor < lowest) {
            second = lowest;
            lowest = floor;
            first = i;
        } else if (floor < second) {
            second = floor;
        }
    }
    if (first == shardCount) return nullptr; // every list of the side may be empty
    visit(first, lockEach);
    // Older than every other shard's floor: the common answer, one shard
    // looked at. Its shard's lock, held since, stays held for the caller:
    // nothing in the shard changed, so it is still the oldest there.
    if (best != nullptr && bestReleased < second) {
        if (lockEach) keptShard = first;
        return best;
    }
    if (lockEach) shards[first].lock.unlock();
    // Every entry of a shard is released at or after its floor: a shard
    // whose floor is later than the oldest found holds none older.
    for (unsigned i = 0; i < shardCount; ++i) {
        if (i == first) continue;
        const long floor = floors[i].load(std::memory_order_relaxed);
        if (floor == LONG_MAX || (best != nullptr && floor > bestReleased)) continue;
        visit(i, false);
    }
    return best;
}

bool ShardSet::takeKeptShard(const CacheItemBase& item) {
    if (keptShard == shardCount) return false;
    const bool taken = keptShard == item.shard;
    if (!taken) shards[keptShard].lock.unlock();
    keptShard = shardCount;
    return taken;
}

bool ShardSet::isOldestOfItsShard(const CacheItemBase& item, const OrderTexts& texts) {
    bool isDirty;
    return oldestOf(item.shard, item.side, texts, isDirty) == &item;
}

void ShardSet::settleFloor(unsigned at, int side, const OrderTexts& texts) {
    bool isDirty;
    oldestOf(at, side, texts, isDirty);
}

CacheItemBase* ShardSet::oldestDirty(int side) {
    CacheItemBase* oldest = nullptr;
    for (unsigned i = 0; i < shardCount; ++i) oldest = olderTail(oldest, shards[i].dirtyList[side]);
    return oldest;
}

CacheItemBase* ShardSet::oldestIdleTail(const OrderTexts& texts) {
    CacheItemBase* const oldest = older(oldestIdle(0, texts, false), oldestIdle(1, texts, false));
    // Looked up anyway, with every shard still: the floor may rise to the
    // true oldest release.
    idleFloorUs.store(oldest != nullptr ? releaseMicros(*oldest) : LONG_MAX, std::memory_order_relaxed);
    return oldest;
}

} // namespace zorv
