// The entry of the LRU caches, and the CacheLock they hand out.
//
// Everything is the shared entry (cacheItemBase.h): the object, the holds,
// the state and the list links; an LRU entry always stays on side 0. Its
// operations trace themselves at TRACE level, so a trace shows an
// application's lock traffic on these caches and what the cache did with
// each entry: "Function invoked" and "Function ended" from rmLock, remove,
// release and the destructor; "Function invoked" only from getObject,
// addLock, addNext and addPrev (the entry linked); "Function ended" only from
// replaceObject, once the new object is in place.
//
// Thread-safety: as the shared entry; the cache guards its fields.
#pragma once

#include "zorv/cache/policy/cacheItemBase.h"

namespace zorv {

class LruCacheBase;

class LruCacheItem : public CacheItemBase {
public:
    // A new entry of cache; obj (owned from now on) may be null.
    LruCacheItem(LruCacheBase& cache, StrategyTable::Index strat, const PersIdentification& persId, DatabaseObject* obj,
                 State state);
    ~LruCacheItem() override;

    DatabaseObject& getObject() override;
    CacheLock& addLock(bool rdonly) override;
    void rmLock() override;
    bool tracesItself() const override { return true; }
};

} // namespace zorv
