// The ARC cache for several threads at once: application threads through
// their connections, and a keeper's maintainer thread without any connection
// lock (see arcCacheBase.h for the policy and policyCacheBase.h for entries,
// holds, locks and write-back).
//
// Idle entries of each side sit in a clean or a dirty list; the dirty lists
// hold the entries released with a dirty object under USAsync, which the
// maintainer step writes in the background, one per call, the two sides
// taking turns.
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
class ArcCache : public IndexedCache<C, ArcCacheBase> {
    typedef IndexedCache<C, ArcCacheBase> Base;

public:
    ArcCache(long minValue, long maxCost, const Strategy& strat) : Base(minValue, maxCost, strat, true) {}
    // stratSel is not owned and must outlive the cache and its clones; null:
    // the default strategy for every type.
    ArcCache(long minValue, long maxCost, StrategySelector* stratSel) : Base(minValue, maxCost, stratSel, true) {}
    ArcCache& operator=(const ArcCache&) = delete;

    ExtendedCache* clone() override { return new ArcCache(*this); }

private:
    ArcCache(const ArcCache& src)
        : Base(src.getMinValue(), src.getMaxCost(), src.getExternalSelector(), src.getDefaultStrategy(), true) {}
};

} // namespace zorv
