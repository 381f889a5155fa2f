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
//
// A form of PolicyCache (policyCache.h): an alias, so the class cannot be
// declared ahead with `template <class C> class ArcCache;`; include this header.
#pragma once

#include "zorv/cache/arc/arcCacheBase.h"
#include "zorv/cache/policy/policyCache.h"

namespace zorv {

template <class C>
using ArcCache = PolicyCache<ArcCacheBase, C, true>;

} // namespace zorv
