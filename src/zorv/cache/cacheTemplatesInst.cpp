#include "zorv/cache/cacheTemplatesInst.h"

namespace zorv {

template class IndexedCache<ArcCacheMap, ArcCacheBase>;
template class IndexedCache<ArcCacheHashMap, ArcCacheBase>;
template class ArcCacheST<ArcCacheMap>;
template class ArcCacheST<ArcCacheHashMap>;
template class ArcCache<ArcCacheMap>;
template class ArcCache<ArcCacheHashMap>;

} // namespace zorv
