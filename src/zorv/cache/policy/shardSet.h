// The shard set of a policy cache: the shards (each a spin lock, its idle
// lists and the counts of its entries), the order of the idle lists, the
// cache's whole cost and the idle floor. PolicyCacheBase holds one by value
// and is its only user; every count, cost and idle-list order of the cache
// is changed here and nowhere else.
//
// Thread-safety: the set itself (count, bits, the array) is fixed at
// construction. A shard's `lock` guards that shard's lists, lastRelease and
// the fields of its entries; its counts change under it and are read
// without it (relaxed atomics). totalCost changes under the cache's
// listLock as well, and is read without a lock; idleFloor and dirtyTotal are
// read without a lock. Whoever calls a method here holds the locks it names
// (REQUIRES lines); the set takes no lock itself.
//
// Ownership: the set owns the shards; the entries in their lists belong to
// the cache (lists link them, nothing here deletes one).
//
// 1. Shards (multi-threaded form). The identities are spread by hash over
//    count() shards, each with its own lock, its index, its
//    idle lists and its counts. A hit of a resident entry and its release
//    touch the entry's shard only, so threads that read different entries
//    do not share a lock, list head or counter. The single-threaded form
//    has one shard; its dirty lists stay empty (no background writer).
//    The shard locks are spin locks (SpinLock): every thread's hit and
//    release take one for a few dozen instructions, and a sleeping mutex
//    would put the waiters of a hot shard into the kernel. So nothing waits
//    while holding a shard lock (a hold of an entry is only tried there),
//    and the sections under every shard (the keeper's questions, counts)
//    stay short; eviction's search takes one shard's lock at a time.
//    Several shard locks are taken in shard order.
//
// 2. Counts. The counts and the active and locked costs are kept per shard
//    (the entry's shard); the cache's figures are their sums, and totalCost
//    (active plus locked, which a hold or a release does not change) is
//    kept whole, and so are the entries of each side (idle and held, which
//    only a first hold that moves an entry to the other side changes on the
//    hit path), which eviction asks for at every miss of a full cache.
//
// 3. Idle-list order. Idle lists are ordered by the time of release, newest
//    at the head; eviction and the background write take the oldest tail of
//    all shards. An entry takes its place in a clean list by its release
//    time when it is linked: the common hit and its release leave a clean
//    entry where it is, so that many reads of an entry change no list, and
//    such a release only records its later time and that it left the entry
//    in place (ReleaseTime::leftInPlace; no field keeps the time it was
//    linked at). Invariant: every entry ahead of an unmarked entry has a
//    release time no earlier than its own (linking at the head takes the
//    newest time, insertByTime walks past later times only, and a marked
//    entry's time only grows). Whoever looks for the oldest clean entry
//    settles the list's tail first (cleanTail): a held entry leaves the
//    list (its last release links it again at the head), a marked one is
//    placed again by its time; a tail that is neither is the oldest entry
//    of its list (give or take a tick of the coarse clock, see the read
//    holds threads keep). Release
//    times are nanoseconds of the coarse monotonic clock, strictly
//    increasing on each thread (releaseClock), so a single thread's
//    releases have one order across shards and both forms evict the same
//    entries for the same sequence of calls; releases of different threads
//    within one tick of the coarse clock (milliseconds) are ordered by no
//    more than that tick.
//
// 4. Side floors. Eviction asks at every miss of a full cache for the idle
//    entry of a side released longest ago. Each shard keeps, per side, a
//    floor: a time no later than the release of any entry in its clean and
//    dirty lists of the side (LONG_MAX when none may be there), lowered
//    where an entry joins them or a kept read hold stamps one, and set to
//    the shard's true oldest whenever the search settles that shard. The
//    search visits the shards by their floors, lowest first, and stops at a
//    floor later than the oldest entry found: a shard it skips cannot hold
//    an older one. It settles the shards it visits as a full pass would, and
//    the result is the one of a pass over every shard (the oldest release,
//    clean on equal age, the lower shard on equal age and kind): whichever
//    shards are settled, one thread's sequence of calls evicts the same
//    entries.
#pragma once

#include <atomic>
#include <climits>
#include <ctime>
#include <memory>

#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/cacheListSentinel.h"
#include "zorv/cache/policy/listPlaces.h"
#include "zorv/cache/policy/shardIndex.h"
#include "zorv/persIdentification.h"
#include "zorvcommon/spinLock.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

// The members a hit or a release runs are always inlined: the split adds no
// call to the hit path.
class ShardSet {
public:
    // One shard: a lock, the idle lists and the counts of its entries.
    // Aligned so that two shards never share a cache line. The lock, the
    // release time and the counts fill the first line: a hit or a release
    // takes them together, so one line moves with the lock. The four
    // lists' sentinels follow (40 bytes each), then the clean lists' kept
    // places, which only eviction's searches read.
    struct alignas(64) Shard {
        Shard();
        // Held for a few dozen instructions by the hit path of every thread
        // that reads the shard's entries: a spin lock, since a sleeping
        // mutex's kernel wait and wake-up under contention cost far more.
        SpinLock lock;
        // Releases of this shard's entries whose end still touches the
        // cache after their hold is given back (it wakes waiters, imposes
        // the limits, or takes rmLock's long way), until that end is over:
        // hasHeldEntries counts them as holds, so the cache is not deleted
        // under such an end. The common quick release, whose end only
        // reports, is not counted: no locked instruction is added to it.
        std::atomic<int> releasing{0};
        // Release times never go back in one list (nanoseconds; see
        // stampRelease). Guarded by lock.
        long lastRelease = 0;
        // Changed under lock, read without.
        std::atomic<long> activeCnt[2];
        std::atomic<long> lockedCnt[2];
        std::atomic<long> activeCost;
        std::atomic<long> lockedCost;
        // Guarded by lock.
        CacheListSentinel cleanList[2];
        CacheListSentinel dirtyList[2];
        // The places the clean lists keep (listPlaces.h). Guarded by lock.
        ListPlaces cleanPlaces[2];
        // The shard's index (shardIndex.h): changed under the cache's
        // contLock and this lock, read under either.
        ShardIndex index;
    };

    // The condition texts of the idle-list order, in the policy's terms.
    struct OrderTexts {
        const char* newerAhead;  // on the head side of an entry put into a clean list
        const char* olderBehind; // and on its tail side
    };

    // Shards of the multi-threaded form: 32, enough that a few hot entries
    // seldom share one. More spread reads further (8 threads reading 16
    // shared keys: 92 ns a read at 32 shards, 83 at 64, 68 at 256), but the
    // keeper's questions and the counts look at every shard under every
    // shard's lock, and eviction's search reads every shard's side floor
    // (when it looked at every shard under every shard's lock, a miss was
    // 45 % dearer at 64 shards and four times as dear at 256: cache_bench
    // Scale*, Miss/*).
    static constexpr unsigned multiThreadedShardBits = 5;

    explicit ShardSet(bool threaded);
    ShardSet(const ShardSet&) = delete;
    ShardSet& operator=(const ShardSet&) = delete;

    // 1 in the single-threaded form, else a power of two.
    unsigned count() const { return shardCount; }
    // The codes of the shards' lists (see listCodes.h): shard i's list of
    // the side, clean or dirty, is 1 + 4 i + 2 dirty + side, so the codes
    // 1 to listCodes() are the shards' and a code is found by arithmetic.
    static constexpr unsigned char listCode(unsigned shard, bool dirty, int side) {
        return static_cast<unsigned char>(1 + 4 * shard + 2 * (dirty ? 1 : 0) + side);
    }
    unsigned listCodes() const { return 4 * shardCount; }
    // The list of a code from 1 to listCodes().
    CacheListSentinel& listOfCode(unsigned char code) const {
        const unsigned c = code - 1U;
        Shard& shard = shards[c >> 2];
        return ((c & 2) != 0 ? shard.dirtyList : shard.cleanList)[c & 1];
    }
    [[gnu::always_inline]] Shard& operator[](unsigned i) const { return shards[i]; }
    [[gnu::always_inline]] Shard& of(const CacheItemBase& item) const { return shards[item.shard]; }
    // The shard of an identity: the top bits of its mixed hash (where
    // hashes that differ in their high bits only, small integer ids, differ
    // too), which sits in the line a compare reads; 0 in the
    // single-threaded form.
    [[gnu::always_inline]] unsigned indexOf(const PersIdentification& persId) const {
        if (shardCount == 1) return 0;
        return persId.mixedHash() >> (32 - shardBits);
    }

    // --- Counts. Each REQUIRES the entry's shard lock (and the cache's
    // listLock where totalCost changes: countHeld, countIdle,
    // countOffIdle, countOffHeld).
    // A new life's first hold, counted as locked on the entry's side.
    void countHeld(const CacheItemBase& item, long cost);
    // An idle entry counted (or no longer counted) on its side.
    void countIdle(const CacheItemBase& item);
    void countOffIdle(const CacheItemBase& item);
    // A held entry that leaves the cache's figures (detached).
    void countOffHeld(const CacheItemBase& item);
    // A first hold: idle on fromSide, held on toSide, at the entry's cost.
    [[gnu::always_inline]] void idleToHeld(Shard& shard, int fromSide, int toSide, long cost) {
        if (fromSide != toSide) {
            addToWhole(sides[fromSide], -1);
            addToWhole(sides[toSide], 1);
        }
        addTo(shard.activeCnt[fromSide], -1);
        addTo(shard.activeCost, -cost);
        addTo(shard.lockedCnt[toSide], 1);
        addTo(shard.lockedCost, cost);
    }
    // A last release: held, then idle, on the side.
    [[gnu::always_inline]] void heldToIdle(Shard& shard, int side, long cost) {
        addTo(shard.lockedCnt[side], -1);
        addTo(shard.activeCnt[side], 1);
        addTo(shard.lockedCost, -cost);
        addTo(shard.activeCost, cost);
    }

    // Sums over the shards, read without a lock (relaxed): exact under every
    // shard's lock.
    long activeCost() const;
    long lockedCost() const;
    // Entries of each side (count[side]), idle and held; kept whole, so no
    // walk: exact under every shard's lock, else as the relaxed counts are.
    void sideCounts(long (&count)[2]) const {
        count[0] = sides[0].load(std::memory_order_relaxed);
        count[1] = sides[1].load(std::memory_order_relaxed);
    }
    // Held entries: 0 tells that nothing is held, except holds other
    // threads are taking right now.
    long lockedTotal() const;
    // Active plus locked cost of all shards; read without a lock.
    [[gnu::always_inline]] long totalCost() const { return total.load(std::memory_order_relaxed); }
    // Entries in the dirty lists of all shards; read without a lock.
    long dirtyTotal() const { return dirty.load(std::memory_order_relaxed); }

    // --- Idle-list order (section 3).
    // The release clock: nanoseconds of the coarse monotonic clock (its
    // tick is milliseconds; a precise reading costs several times a whole
    // hit on some virtual machines), strictly increasing on the calling
    // thread: a reading that does not move on is taken as the last one
    // plus 1. An age is the precise time minus a release time, so an entry
    // may look older than it is by one tick of the coarse clock, never
    // younger.
    // Inline, and its last reading a plain thread-local word (__thread,
    // which no initialiser can have): every release reads it, and a call
    // or a thread_local's wrapper check there cost about what the reading
    // does.
    [[gnu::always_inline]] static long releaseClock() {
        // Per thread: one thread's releases never share a time, so their
        // order is the same in every shard and in both forms.
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        long now = ts.tv_sec * 1000000000L + ts.tv_nsec;
        if (now <= lastReleaseClock) now = lastReleaseClock + 1;
        lastReleaseClock = now;
        return now;
    }
    // The key of a release in microseconds, as the keeper's TimeStamp reads.
    static long releaseMicros(const CacheItemBase& item) { return item.releasedAt / 1000; }
    // An entry released at `released` (nanoseconds) joined an idle list.
    // REQUIRES: a shard lock.
    [[gnu::always_inline]] void lowerIdleFloor(long released) { lowerIdleFloorMicros(released / 1000); }
    // The entry's shard may hold, on `side`, an idle entry released at
    // `released` (nanoseconds): its side floor (section 4) goes no later.
    // Takes no lock (a kept read hold's release stamps without one).
    [[gnu::always_inline]] void lowerSideFloor(unsigned shard, int side, long released) {
        std::atomic<long>& floor = sideFloor[side * shardCount + shard];
        long at = floor.load(std::memory_order_relaxed);
        while (released < at && !floor.compare_exchange_weak(at, released, std::memory_order_relaxed)) {
        }
    }
    // lowerIdleFloor for a release at t microseconds (released / 1000).
    [[gnu::always_inline]] void lowerIdleFloorMicros(long t) {
        long floor = idleFloorUs.load(std::memory_order_relaxed);
        // Releases into other shards lower it at the same time.
        while (t < floor && !idleFloorUs.compare_exchange_weak(floor, t, std::memory_order_relaxed)) {
        }
    }
    // A last release of the shard's entry, at `released` (read before the
    // shard lock was taken): a release that read the clock earlier but came
    // in later takes the last one's time, so the shard's idle lists stay
    // newest first. REQUIRES: the shard's lock.
    [[gnu::always_inline]] void stampRelease(Shard& shard, CacheItemBase& item, long released) {
        if (shard.lastRelease < released) shard.lastRelease = released;
        item.releasedAt = shard.lastRelease;
    }
    // The entry, stamped, joins the head of `list`, one of the shard's idle
    // lists; left in that clean list by the hit, it stays there, later than
    // the place it has and marked so, until cleanTail meets it. REQUIRES:
    // the shard's lock.
    [[gnu::always_inline]] void linkReleased(Shard& shard, CacheListSentinel& list, CacheItemBase& item) {
        if (item.isIn(list) && &list == &shard.cleanList[item.side]) {
            item.releasedAt.markLeftInPlace();
            return;
        }
        if (item.isLinked()) item.remove();
        list.addNext(item);
        lowerIdleFloor(item.releasedAt);
        lowerSideFloor(item.shard, item.side, item.releasedAt);
    }
    // Read without a lock: a time (microseconds) no later than the release
    // of any entry in the clean and dirty lists; LONG_MAX when none may be
    // there. Lowered (never raised) when an entry joins those lists, set to
    // the true oldest release whenever that is looked up under every
    // shard's lock (oldestIdleTail: eviction and the keeper ask for it). So
    // the end of a hit or a release tells, with no lock and no list walk,
    // that no idle entry aged below minValue.
    [[gnu::always_inline]] long idleFloor() const { return idleFloorUs.load(std::memory_order_relaxed); }
    // Links an idle entry into a clean list by its release time, ahead of
    // the first entry released no later, and clears its left-in-place
    // mark. REQUIRES: the list's shard lock.
    void insertByTime(CacheListSentinel& sentinel, CacheItemBase& item, const OrderTexts& texts);
    // The oldest entry of the shard's clean list of the side, its tail
    // settled first; null when it holds no idle entry. REQUIRES: the
    // shard's lock.
    CacheItemBase* cleanTail(Shard& shard, int side, const OrderTexts& texts);
    // The idle entry of the side released longest ago: the oldest tail of
    // the side's clean and dirty lists of all shards (clean on equal age,
    // then the lower shard); null when all are empty. Visits the shards by
    // their side floors (section 4), settling each it visits.
    // REQUIRES: every shard's lock; or, with lockEach, the cache's listLock
    // and no shard lock: each shard's lock is taken while it is looked at,
    // so the answer is exact for one thread, and for several as of the
    // moments each shard was looked at (the caller checks the entry under
    // its shard's lock: isOldestOfItsShard). The common answer, found in
    // the first shard looked at, keeps that shard's lock held (see
    // takeKeptShard): still the oldest there, it needs no second look.
    CacheItemBase* oldestIdle(int side, const OrderTexts& texts, bool lockEach = false) ZORV_NO_THREAD_SAFETY_ANALYSIS;
    // Whether the last search with lockEach kept the lock of the entry's
    // shard, which the caller then holds (and gives back); a lock kept for
    // another shard is given back here. REQUIRES: listLock, as the search.
    bool takeKeptShard(const CacheItemBase& item) ZORV_NO_THREAD_SAFETY_ANALYSIS;
    // The idle entry is still the oldest of its shard on its side (the
    // shard's tails settled again). REQUIRES: the entry's shard lock.
    bool isOldestOfItsShard(const CacheItemBase& item, const OrderTexts& texts);
    // Settles the shard's tails of the side and sets its side floor to its
    // oldest idle entry there: after an eviction took the oldest, the next
    // search finds the floors true. REQUIRES: the shard's lock.
    void settleFloor(unsigned shard, int side, const OrderTexts& texts);
    // The dirty entry of the side released longest ago, of all shards; null
    // when none. REQUIRES: every shard's lock.
    CacheItemBase* oldestDirty(int side);
    // The idle entry released longest ago (a tail of the four idle lists);
    // null when none is idle; sets the idle floor to it. REQUIRES: every
    // shard's lock.
    CacheItemBase* oldestIdleTail(const OrderTexts& texts);

private:
    // Adds to a counter that only holders of one lock change: no
    // read-modify-write needed, and readers without the lock see either
    // value.
    [[gnu::always_inline]] static void addTo(std::atomic<long>& counter, long delta) {
        counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    }
    // Adds to a counter of the whole set that holders of different shard
    // locks change: a read-modify-write, but in the single-threaded form.
    [[gnu::always_inline]] void addToWhole(std::atomic<long>& counter, long delta) {
        if (shardCount == 1)
            addTo(counter, delta);
        else
            counter.fetch_add(delta, std::memory_order_relaxed);
    }

    // The calling thread's last releaseClock reading; read and written by
    // that thread alone.
    static __thread long lastReleaseClock __attribute__((tls_model("initial-exec")));

    const unsigned shardBits;
    const unsigned shardCount; // 1 << shardBits
    const std::unique_ptr<Shard[]> shards;
    // Active plus locked cost of all shards: a hold or a release moves cost
    // between the two and leaves this unchanged. Changed under the cache's
    // listLock and the entry's shard lock, read without.
    std::atomic<long> total{0};
    // Entries of each side, idle and held, of all shards: changed under the
    // entry's shard lock (see addToWhole), read without a lock.
    std::atomic<long> sides[2] = {{0}, {0}};
    // Entries in the dirty lists of all shards (their sentinels count into
    // it); read without a lock.
    std::atomic<long> dirty{0};
    // The oldest idle entry of the shard on the side (clean on equal age;
    // isDirty tells which), its tails settled first; sets the shard's side
    // floor to it. REQUIRES: the shard's lock.
    CacheItemBase* oldestOf(unsigned shard, int side, const OrderTexts& texts, bool& isDirty);

    // The shard whose lock the last search with lockEach kept held for its
    // answer, shardCount for none. Guarded by the cache's listLock, under
    // which that search runs.
    unsigned keptShard;
    // See idleFloor().
    std::atomic<long> idleFloorUs{LONG_MAX};
    // The side floors (section 4), nanoseconds, side by side: shard i's of
    // side s at [s * shardCount + i], so that the search reads one side's
    // in a few lines. Lowered without a lock (lowerSideFloor), set under
    // the shard's lock (oldestOf); read without a lock.
    const std::unique_ptr<std::atomic<long>[]> sideFloor;
};

} // namespace zorv
