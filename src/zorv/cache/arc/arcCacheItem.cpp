/*
 * Constructs the ARC entry by handing every argument to the shared entry, CacheItemBase.
 */
#include "zorv/cache/arc/arcCacheItem.h"

#include "zorv/cache/arc/arcCacheBase.h"

namespace zorv {

ArcCacheItem::ArcCacheItem(ArcCacheBase& owner, StrategyTable::Index st, const PersIdentification& id,
                           DatabaseObject* obj, State s)
    : CacheItemBase(owner, st, id, obj, s) {}

} // namespace zorv
