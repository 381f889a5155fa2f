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
//
// A form of PolicyCache (policyCache.h): an alias, so the class cannot be
// declared ahead with `template <class C> class LruCacheST;`; include this header.
#pragma once

#include "zorv/cache/lru/lruCacheBase.h"
#include "zorv/cache/policy/policyCache.h"

namespace zorv {

template <class C>
using LruCacheST = PolicyCache<LruCacheBase, C, false>;

} // namespace zorv
