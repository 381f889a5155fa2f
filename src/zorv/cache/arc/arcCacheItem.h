// The entry of the ARC caches, and the CacheLock they hand out.
//
// Everything but the side is the shared entry (cacheItemBase.h): the object,
// the holds, the state and the list links. The side is the replacement
// policy's: an entry starts on the recency side (`frequent` false) and moves
// to the frequency side when a lookup finds it idle or as a ghost; it never
// moves back. A ghost (ST_HIST) keeps its identity, strategy and side in the
// index after its object was evicted.
//
// Thread-safety: as the shared entry; the cache guards the side.
#pragma once

#include "zorv/cache/policy/cacheItemBase.h"

namespace zorv {

class ArcCacheBase;

class ArcCacheItem : public CacheItemBase {
public:
    // A new entry of cache; obj (owned from now on) may be null.
    ArcCacheItem(ArcCacheBase& cache, StrategyTable::Index strat, const PersIdentification& persId, DatabaseObject* obj,
                 State state);

    void setFrequent(bool frequent) { side = frequent ? 1 : 0; }
    bool isFrequent() const { return side == 1; }
};

} // namespace zorv
