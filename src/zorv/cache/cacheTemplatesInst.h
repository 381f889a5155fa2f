// The forms in which the library provides its policy caches: the ordered
// one (ArcCacheMap, LruCacheMap: updateDirty, clear and removeAll visit the
// entries in identity order) and the hashed one (in the index's own order);
// both find entries in the same index (indexedCache.h). The templates are
// instantiated once, in cacheTemplatesInst.cpp.
#pragma once

#include <map>
#include <unordered_map>

#include "zorv/cache/arc/arcCache.h"
#include "zorv/cache/arc/arcCacheST.h"
#include "zorv/cache/lru/lruCache.h"
#include "zorv/cache/lru/lruCacheST.h"
#include "zorv/persIdentification.h"

namespace zorv {

typedef std::map<PersIdentification, ArcCacheItem*> ArcCacheMap;
typedef std::unordered_map<PersIdentification, ArcCacheItem*> ArcCacheHashMap;

extern template class IndexedCache<ArcCacheMap, ArcCacheBase>;
extern template class IndexedCache<ArcCacheHashMap, ArcCacheBase>;
extern template class PolicyCache<ArcCacheBase, ArcCacheMap, false>;
extern template class PolicyCache<ArcCacheBase, ArcCacheHashMap, false>;
extern template class PolicyCache<ArcCacheBase, ArcCacheMap, true>;
extern template class PolicyCache<ArcCacheBase, ArcCacheHashMap, true>;

typedef std::map<PersIdentification, LruCacheItem*> LruCacheMap;
typedef std::unordered_map<PersIdentification, LruCacheItem*> LruCacheHashMap;

extern template class IndexedCache<LruCacheMap, LruCacheBase>;
extern template class IndexedCache<LruCacheHashMap, LruCacheBase>;
extern template class PolicyCache<LruCacheBase, LruCacheMap, false>;
extern template class PolicyCache<LruCacheBase, LruCacheHashMap, false>;
extern template class PolicyCache<LruCacheBase, LruCacheMap, true>;
extern template class PolicyCache<LruCacheBase, LruCacheHashMap, true>;

} // namespace zorv
