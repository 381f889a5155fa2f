// The LRU cache for several threads at once: application threads through
// their connections, and a keeper's maintainer thread without any connection
// lock (see lruCacheBase.h for the policy and policyCacheBase.h for entries,
// holds, locks and write-back).
//
// Idle entries sit in a clean or a dirty list, newest first; the dirty list
// holds the entries released with a dirty object under USAsync, which the
// maintainer step writes in the background, oldest first, one per call.
// The victim of an eviction is the older of the two tails, the clean one on
// equal age. `clear` traces its start and end at TRACE level.
//
// C: std::map<PersIdentification, LruCacheItem*> or
// std::unordered_map<PersIdentification, LruCacheItem*> (cacheTemplatesInst.h).
// clone gives a new, empty, unbound cache with the same limits, external
// selector and default strategy.
#pragma once

#include "zorv/cache/indexedCache.h"
#include "zorv/cache/lruCacheBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

template <class C>
class LruCache : public IndexedCache<C, LruCacheBase> {
    typedef IndexedCache<C, LruCacheBase> Base;

public:
    LruCache(long minValue, long maxCost, const Strategy& strat) : Base(minValue, maxCost, strat, true) {}
    // stratSel is not owned and must outlive the cache and its clones; null:
    // the default strategy for every type.
    LruCache(long minValue, long maxCost, StrategySelector* stratSel) : Base(minValue, maxCost, stratSel, true) {}
    LruCache& operator=(const LruCache&) = delete;

    ExtendedCache* clone() override { return new LruCache(*this); }
    using Base::clear;

protected:
    void clear(const StrategySelector& sel) override {
        ZORV_FUNC_INVOKED;
        Base::clear(sel);
        ZORV_FUNC_ENDED;
    }

private:
    LruCache(const LruCache& src)
        : Base(src.getMinValue(), src.getMaxCost(), src.getExternalSelector(), src.getDefaultStrategy(), true) {}
};

} // namespace zorv
