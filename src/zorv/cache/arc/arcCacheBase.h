// The adaptive replacement policy on the shared cache core: the base of
// ArcCacheST<C> (one thread) and ArcCache<C> (several threads and a keeper's
// maintainer at once), the two forms of PolicyCache (policyCache.h).
//
// Sides: the recency side (r: entries used once since they came in) and the
// frequency side (f: used again while idle, or come back as ghosts). Their
// sizes r and f count idle and held entries alike. Each side remembers the
// identities it evicted, newest first, as ghosts (ST_HIST) in rHistList and
// fHistList, counted by rHistCnt and fHistCnt.
//
// Eviction (removeWorst): the side is the recency side when f is 0, else
// when the integer quotient r / f is greater than `target`; the victim is the
// side's idle entry released longest ago (multi-threaded: the older of the
// clean and dirty tails, clean on equal age). When the chosen side has no
// idle entry the other side gives one (else a due entry there would keep a
// keeper's thread passing without a pause). The victim is written when new or
// dirty, loses its object and becomes a ghost at the head of its side's
// history. Every call then trims the histories: the frequency side keeps at
// most r ghosts, the recency side at most f, the oldest going first, one
// ghost at a time (nextToForget).
//
// Ghost hit (a lookup that finds a ghost), with fCnt = f, or 1 when f is 0:
// a frequency-side ghost lowers `target` by rHistCnt / fHistCnt / fCnt, a
// recency-side ghost raises it by fHistCnt / rHistCnt / fCnt (floating point,
// counts taken before the ghost leaves its list), clamped to [0, 1]; the
// entry is loaded again onto the frequency side. `target` starts at 0.5 in
// every new cache (clones included) and only ghost hits change it.
//
// RSTimestamp revalidates objects identified by object id only: a
// key-identified object has no serial id to compare.
//
// Thread-safety and ownership: those of the core (policyCacheBase.h); the
// histories, their counts and `target` are guarded by listLock. r and f are
// the core's whole counts of the sides: at the choice of a victim, a trim
// or a ghost hit as the shards' relaxed counts are at that moment (exact
// when one thread uses the cache).
#pragma once

#include "zorv/cache/arc/arcCacheItem.h"
#include "zorv/cache/policy/policyCacheBase.h"

namespace zorv {

class ArcCacheBase : public PolicyCacheBase {
public:
    // The policy's figures at one moment (consistent with each other).
    struct Counters {
        long rActiveCnt, rLockedCnt, fActiveCnt, fLockedCnt, rHistCnt, fHistCnt;
        long activeCost, lockedCost;
        double target;
        long rClean, rDirty, fClean, fDirty, doomed, zombies, detached, indexed;
        bool operator==(const Counters& o) const;
    };
    Counters counters() const;

    // The side choice: true for the recency side.
    static bool evictsRecency(long r, long f, double target);
    // target after a ghost hit.
    static double adaptedTarget(double target, bool frequentGhost, long rHistCnt, long fHistCnt, long fCnt);
    // `clear` writes no TRACE lines of its own (policyCache.h).
    static constexpr bool tracesClear = false;

protected:
    ArcCacheBase(long minValue, long maxCost, const Strategy& strat, bool threaded);
    ArcCacheBase(long minValue, long maxCost, StrategySelector* stratSel, bool threaded);
    // For the copy constructors behind clone.
    ArcCacheBase(long minValue, long maxCost, StrategySelector* stratSel, const Strategy& strat, bool threaded);

    EntryHandle newItem(StrategyTable::Index strat, const PersIdentification& persId) override;
    CacheItemBase* chooseVictim() override ZORV_REQUIRES(locks.contLock, locks.listLock);
    void onEvicting(CacheItemBase& item) override ZORV_REQUIRES(locks.listLock, shards.of(item).lock);
    void onEvictionFailed(CacheItemBase& item) override ZORV_REQUIRES(locks.listLock, shards.of(item).lock);
    CacheItemBase::State onEvicted(CacheItemBase& item) override ZORV_REQUIRES(locks.listLock, shards.of(item).lock);
    CacheItemBase* nextToForget() override ZORV_REQUIRES(locks.contLock, locks.listLock);
    void onEvictedHit(CacheItemBase& item) override ZORV_REQUIRES(locks.contLock, locks.listLock, shards.of(item).lock);
    void dropEvicted(CacheItemBase& item) override ZORV_REQUIRES(locks.listLock, shards.of(item).lock);
    bool revalidatesByTimestamp(const CacheItemBase& item) override ZORV_REQUIRES(shards.of(item).lock);
    const AssertTexts& assertTexts() const override;
    ClosingChecks closingChecks(Walk walk) const override;
    long evictedListed(int side) const override ZORV_REQUIRES(locks.listLock) { return histList[side].listSize(); }
    // Gives the histories their codes (listCodes.h), in the constructor.
    void nameHistories() ZORV_NO_THREAD_SAFETY_ANALYSIS;

    // Guarded by listLock.
    CacheListSentinel histList[2] ZORV_GUARDED_BY(locks.listLock); // rHistList, fHistList
    long histCnt[2] ZORV_GUARDED_BY(locks.listLock);               // rHistCnt, fHistCnt
    double target ZORV_GUARDED_BY(locks.listLock);
};

} // namespace zorv
