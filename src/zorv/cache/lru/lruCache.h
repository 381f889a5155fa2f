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
//
// A form of PolicyCache (policyCache.h): an alias, so the class cannot be
// declared ahead with `template <class C> class LruCache;`; include this header.
#pragma once

#include "zorv/cache/lru/lruCacheBase.h"
#include "zorv/cache/policy/policyCache.h"

namespace zorv {

template <class C>
using LruCache = PolicyCache<LruCacheBase, C, true>;

} // namespace zorv
