// The ARC cache for one thread at a time (see arcCacheBase.h for the policy
// and policyCacheBase.h for entries, holds and write-back).
//
// It takes no lock of its own: one application thread uses it, and no
// keeper's maintainer thread may step it meanwhile (isMultiThreaded is false,
// so a keeper knows). It has no background writer: under USAsync a dirty
// object waits for updateDirty, clear or eviction.
//
// C: std::map<PersIdentification, ArcCacheItem*> or
// std::unordered_map<PersIdentification, ArcCacheItem*> (cacheTemplatesInst.h).
// clone gives a new, empty, unbound cache with the same limits, external
// selector and default strategy, and target 0.5.
#pragma once

#include "zorv/cache/arcCacheBase.h"
#include "zorv/cache/indexedCache.h"

namespace zorv {

template <class C>
class ArcCacheST : public IndexedCache<C, ArcCacheBase> {
    typedef IndexedCache<C, ArcCacheBase> Base;

public:
    ArcCacheST(long minValue, long maxCost, const Strategy& strat) : Base(minValue, maxCost, strat, false) {}
    // stratSel is not owned and must outlive the cache and its clones; null:
    // the default strategy for every type.
    ArcCacheST(long minValue, long maxCost, StrategySelector* stratSel) : Base(minValue, maxCost, stratSel, false) {}
    ArcCacheST& operator=(const ArcCacheST&) = delete;

    ExtendedCache* clone() override { return new ArcCacheST(*this); }

private:
    ArcCacheST(const ArcCacheST& src)
        : Base(src.getMinValue(), src.getMaxCost(), src.getExternalSelector(), src.getDefaultStrategy(), false) {}
};

} // namespace zorv
