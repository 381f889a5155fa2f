// The LRU cache for one thread at a time (see lruCacheBase.h for the policy
// and policyCacheBase.h for entries, holds and write-back).
//
// It takes no lock of its own: one application thread uses it, and no
// keeper's maintainer thread may step it meanwhile (isMultiThreaded is false,
// so a keeper knows). It has no background writer: under USAsync a dirty
// object waits for updateDirty, clear or eviction.
//
// C: std::map<PersIdentification, LruCacheItem*> or
// std::unordered_map<PersIdentification, LruCacheItem*> (cacheTemplatesInst.h).
// clone gives a new, empty, unbound cache with the same limits, external
// selector and default strategy.
#pragma once

#include "zorv/cache/indexedCache.h"
#include "zorv/cache/lruCacheBase.h"

namespace zorv {

template <class C>
class LruCacheST : public IndexedCache<C, LruCacheBase> {
    typedef IndexedCache<C, LruCacheBase> Base;

public:
    LruCacheST(long minValue, long maxCost, const Strategy& strat) : Base(minValue, maxCost, strat, false) {}
    // stratSel is not owned and must outlive the cache and its clones; null:
    // the default strategy for every type.
    LruCacheST(long minValue, long maxCost, StrategySelector* stratSel) : Base(minValue, maxCost, stratSel, false) {}
    LruCacheST& operator=(const LruCacheST&) = delete;

    ExtendedCache* clone() override { return new LruCacheST(*this); }

private:
    LruCacheST(const LruCacheST& src)
        : Base(src.getMinValue(), src.getMaxCost(), src.getExternalSelector(), src.getDefaultStrategy(), false) {}
};

} // namespace zorv
