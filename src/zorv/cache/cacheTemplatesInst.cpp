#include "zorv/cache/cacheTemplatesInst.h"

namespace zorv {

template class IndexedCache<ArcCacheMap, ArcCacheBase>;
template class IndexedCache<ArcCacheHashMap, ArcCacheBase>;
template class ArcCacheST<ArcCacheMap>;
template class ArcCacheST<ArcCacheHashMap>;
template class ArcCache<ArcCacheMap>;
template class ArcCache<ArcCacheHashMap>;
template class IndexedCache<LruCacheMap, LruCacheBase>;
template class IndexedCache<LruCacheHashMap, LruCacheBase>;
template class LruCacheST<LruCacheMap>;
template class LruCacheST<LruCacheHashMap>;
template class LruCache<LruCacheMap>;
template class LruCache<LruCacheHashMap>;

} // namespace zorv
