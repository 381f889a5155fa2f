// The index forms in which the library provides its policy caches: over an
// ordered map (identity order) and over a hash map of identities. The
// templates are instantiated once, in cacheTemplatesInst.cpp.
#pragma once

#include <map>
#include <unordered_map>

#include "zorv/cache/arcCache.h"
#include "zorv/cache/arcCacheST.h"
#include "zorv/cache/lruCache.h"
#include "zorv/cache/lruCacheST.h"
#include "zorv/persIdentification.h"

namespace zorv {

typedef std::map<PersIdentification, ArcCacheItem*> ArcCacheMap;
typedef std::unordered_map<PersIdentification, ArcCacheItem*> ArcCacheHashMap;

extern template class IndexedCache<ArcCacheMap, ArcCacheBase>;
extern template class IndexedCache<ArcCacheHashMap, ArcCacheBase>;
extern template class ArcCacheST<ArcCacheMap>;
extern template class ArcCacheST<ArcCacheHashMap>;
extern template class ArcCache<ArcCacheMap>;
extern template class ArcCache<ArcCacheHashMap>;

typedef std::map<PersIdentification, LruCacheItem*> LruCacheMap;
typedef std::unordered_map<PersIdentification, LruCacheItem*> LruCacheHashMap;

extern template class IndexedCache<LruCacheMap, LruCacheBase>;
extern template class IndexedCache<LruCacheHashMap, LruCacheBase>;
extern template class LruCacheST<LruCacheMap>;
extern template class LruCacheST<LruCacheHashMap>;
extern template class LruCache<LruCacheMap>;
extern template class LruCache<LruCacheHashMap>;

} // namespace zorv
