// The policy caches as users build them: a replacement policy (ArcCacheBase,
// LruCacheBase) over an index form C, for several threads at once or for one
// thread at a time. The four names users write are aliases of it:
// ArcCache<C> and LruCache<C> (multiThreaded), ArcCacheST<C> and
// LruCacheST<C> (one thread); the headers of those names say what each form
// does.
//
// The multi-threaded form may be entered by application threads through
// their connections and by a keeper's maintainer thread without any
// connection lock; idle entries sit in clean or dirty lists, and the dirty
// ones (released dirty under USAsync) are written by the maintainer step in
// the background. The single-threaded form takes no lock of its own: one
// application thread uses it, and no keeper's maintainer thread may step it
// meanwhile (isMultiThreaded is false, so a keeper knows); it has no
// background writer: under USAsync a dirty object waits for updateDirty,
// clear or eviction.
//
// C: std::map<PersIdentification, Entry*> or
// std::unordered_map<PersIdentification, Entry*>, Entry the policy's entry
// type (cacheTemplatesInst.h names them and instantiates every form once).
// clone gives a new, empty, unbound cache of the same form with the same
// limits, external selector and default strategy (and, for ARC, target 0.5).
// A policy whose `tracesClear` is true traces the start and end of `clear`
// at TRACE level in the multi-threaded form.
//
// Thread-safety and ownership: those of the core (policyCacheBase.h).
#pragma once

#include "zorv/cache/policy/indexedCache.h"
#include "zorvcommon/trace.h"

namespace zorv {

template <class Policy, class C, bool multiThreaded>
class PolicyCache : public IndexedCache<C, Policy> {
    typedef IndexedCache<C, Policy> Base;

public:
    PolicyCache(long minValue, long maxCost, const Strategy& strat) : Base(minValue, maxCost, strat, multiThreaded) {}
    // stratSel is not owned and must outlive the cache and its clones; null:
    // the default strategy for every type.
    PolicyCache(long minValue, long maxCost, StrategySelector* stratSel)
        : Base(minValue, maxCost, stratSel, multiThreaded) {}
    PolicyCache& operator=(const PolicyCache&) = delete;

    ExtendedCache* clone() override { return new PolicyCache(*this); }
    using Base::clear;

protected:
    void clear(const StrategySelector& sel) override {
        if (tracesClear) ZORV_FUNC_INVOKED;
        Base::clear(sel);
        if (tracesClear) ZORV_FUNC_ENDED;
    }

private:
    static constexpr bool tracesClear = multiThreaded && Policy::tracesClear;

    PolicyCache(const PolicyCache& src)
        : Base(src.getMinValue(), src.getMaxCost(), src.getExternalSelector(), src.getDefaultStrategy(),
               multiThreaded) {}
};

} // namespace zorv
