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
//
// A form of PolicyCache (policyCache.h): an alias, so the class cannot be
// declared ahead with `template <class C> class ArcCacheST;`; include this header.
#pragma once

#include "zorv/cache/arc/arcCacheBase.h"
#include "zorv/cache/policy/policyCache.h"

namespace zorv {

template <class C>
using ArcCacheST = PolicyCache<ArcCacheBase, C, false>;

} // namespace zorv
