// The least-recently-used policy on the shared cache core: the base of
// LruCacheST<C> (one thread) and LruCache<C> (several threads and a keeper's
// maintainer at once), the two forms of PolicyCache (policyCache.h).
//
// One side only (side 0): every entry is on it. A hit just takes the
// caller's hold; it moves nothing. The victim of an eviction is the idle
// entry released longest ago (multi-threaded: the older of the tails of the
// clean and the dirty list, the clean one on equal age). It is written when
// new or dirty, loses its object and becomes a dropped entry (ST_ZOMBIE) at
// the tail of the zombie list; the maintainer step forgets dropped entries,
// and a lookup that meets one loads the identity again in its place. Nothing
// of an evicted identity is remembered.
//
// Where the LRU caches differ from the ARC caches on purpose:
//   - a lookup of an identity whose delete is pending raises a plain
//     ZorvException "Item not present: <object> ...";
//   - RSTimestamp on an object identified by key values (which has no serial
//     id to compare) logs the warning "Timestamp reading strategy: an object
//     identified by key values has no serial id to compare; reloading it"
//     and reloads it, as RSDatabase would;
//   - cacheDelete does nothing: the entry stays and the next lookup is a hit.
//
// Thread-safety and ownership: those of the core (policyCacheBase.h).
#pragma once

#include "zorv/cache/lru/lruCacheItem.h"
#include "zorv/cache/policy/policyCacheBase.h"

namespace zorv {

class LruCacheBase : public PolicyCacheBase {
public:
    // The policy's figures at one moment (consistent with each other).
    struct Counters {
        long activeCnt, lockedCnt, activeCost, lockedCost;
        long clean, dirty, doomed, zombies, detached, indexed;
        bool operator==(const Counters& o) const;
    };
    Counters counters() const;

    static const char* const timestampWarning;
    // The multi-threaded form traces the start and end of `clear` at TRACE
    // level (policyCache.h).
    static constexpr bool tracesClear = true;

protected:
    LruCacheBase(long minValue, long maxCost, const Strategy& strat, bool threaded);
    LruCacheBase(long minValue, long maxCost, StrategySelector* stratSel, bool threaded);
    // For the copy constructors behind clone.
    LruCacheBase(long minValue, long maxCost, StrategySelector* stratSel, const Strategy& strat, bool threaded);

    EntryHandle newItem(StrategyTable::Index strat, const PersIdentification& persId) override;
    CacheItemBase* chooseVictim() override ZORV_REQUIRES(locks.contLock, locks.listLock);
    void onEvicting(CacheItemBase& item) override ZORV_REQUIRES(locks.listLock, shards.of(item).lock);
    void onEvictionFailed(CacheItemBase& item) override ZORV_REQUIRES(locks.listLock, shards.of(item).lock);
    CacheItemBase::State onEvicted(CacheItemBase& item) override ZORV_REQUIRES(locks.listLock, shards.of(item).lock);
    CacheItemBase* nextToForget() override ZORV_REQUIRES(locks.contLock, locks.listLock);
    void onEvictedHit(CacheItemBase& item) override ZORV_REQUIRES(locks.contLock, locks.listLock, shards.of(item).lock);
    void dropEvicted(CacheItemBase& item) override ZORV_REQUIRES(locks.listLock, shards.of(item).lock);
    bool revalidatesByTimestamp(const CacheItemBase& item) override ZORV_REQUIRES(shards.of(item).lock);
    [[noreturn]] void throwNotPresent(const PersIdentification& persId) const override;
    const AssertTexts& assertTexts() const override;
    ClosingChecks closingChecks(Walk walk) const override;
    // Evicted entries are dropped ones, in the zombie list.
    long evictedListed(int) const override ZORV_REQUIRES(locks.listLock) { return 0; }
};

} // namespace zorv
