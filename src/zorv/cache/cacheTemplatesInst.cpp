/*
 * Instantiates, once for the library, the ARC and LRU templates that cacheTemplatesInst.h declares
 * extern. For each policy they are the indexed core over the ordered and the hashed map, and
 * PolicyCache in both forms over each map.
 */
#include "zorv/cache/cacheTemplatesInst.h"

namespace zorv {

template class IndexedCache<ArcCacheMap, ArcCacheBase>;
template class IndexedCache<ArcCacheHashMap, ArcCacheBase>;
// false is the single-threaded form (ArcCacheST), true the multi-threaded one (ArcCache).
template class PolicyCache<ArcCacheBase, ArcCacheMap, false>;
template class PolicyCache<ArcCacheBase, ArcCacheHashMap, false>;
template class PolicyCache<ArcCacheBase, ArcCacheMap, true>;
template class PolicyCache<ArcCacheBase, ArcCacheHashMap, true>;
template class IndexedCache<LruCacheMap, LruCacheBase>;
template class IndexedCache<LruCacheHashMap, LruCacheBase>;
template class PolicyCache<LruCacheBase, LruCacheMap, false>;
template class PolicyCache<LruCacheBase, LruCacheHashMap, false>;
template class PolicyCache<LruCacheBase, LruCacheMap, true>;
template class PolicyCache<LruCacheBase, LruCacheHashMap, true>;

} // namespace zorv
