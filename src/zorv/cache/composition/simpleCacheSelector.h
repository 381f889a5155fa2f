// A cache selector with one cache per type.
//
// `selectCache` gives the cache of the identity's exact type, else the cache
// for all other types (the key null), else null; there is no lookup through
// parent types. The map orders its keys as pointers, so the walk starts with
// the cache for all other types.
//
// Ownership: a cache registered with isMine true belongs to the selector.
// The selector releases (`setConnection(nullptr)`) an owned cache before it
// deletes it, and deletes each owned cache exactly once:
// - registering the cache that a type already has keeps it (once) and takes
//   the new isMine;
// - replacing or removing a type's owned cache releases and deletes it,
//   unless another type still has the same cache: then that type's record
//   owns it from now on;
// - when the old cache's release fails, the failure passes on and the
//   registration is unchanged, so nothing it holds is lost;
// - the destructor releases and deletes every owned cache (a failed release
//   is logged; the cache is deleted anyway and logs the usage error).
// Caches not owned are neither released nor deleted. An owned cache is
// marked so (Cache::setOwned), the mark taken back when its last owning
// record gives it back to the caller (registered again with isMine false).
//
// The route of a class (its cache, and whether its family shares it) is
// worked out from the map once and remembered: a cache consults the selector
// on every lookup. Every change of the registration forgets what was
// remembered.
//
// Thread-safety: no lock. Lookups and `getCaches` may run on many threads
// at once; `setCache` must not overlap them, and only one walk through
// `firstCache`/`nextCache` may be under way at a time.
#pragma once

#include <map>

#include "zorv/cache/composition/cacheSelector.h"
#include "zorv/cache/strategy/typeMemo.h"

namespace zorv {

class Type;

class SimpleCacheSelector : public CacheSelector {
public:
    struct CacheRecord {
        ExtendedCache* cache; // never null inside the map
        bool isMine;          // the selector releases and deletes the cache
    };

    SimpleCacheSelector();
    ~SimpleCacheSelector() override;

    ExtendedCache* firstCache() override;
    ExtendedCache* nextCache() override;
    ExtendedCache* selectCache(const PersIdentification& persId) override;
    bool routesFamilyAlike(const Type& type) const override;
    std::vector<ExtendedCache*> getCaches() const override;
    CacheSelector* clone() const override;

    // Registers, replaces or (cache null) removes the cache of a type.
    void setCache(const Type& type, ExtendedCache* cache, bool isMine);
    // The same for all other types.
    void setCache(ExtendedCache* cache, bool isMine);
    // The cache registered for exactly this type (null: for all other
    // types), or null when there is none.
    ExtendedCache* findCache(const Type* type) const;

protected:
    // type null: all other types.
    void setCacheInternal(const Type* type, ExtendedCache* cache, bool isMine);

private:
    typedef std::map<const Type*, CacheRecord> CacheMap;

    // What selectCache and routesFamilyAlike answer for one class.
    struct Route {
        ExtendedCache* cache; // null: none
        bool familyAlike;
    };

    // Another record than `except` that refers to cache, or end().
    CacheMap::iterator findOther(const ExtendedCache* cache, CacheMap::iterator except);
    // Whether another record than `except` owns cache.
    bool ownedByAnother(const ExtendedCache* cache, CacheMap::iterator except);
    // The route of `type`, remembered after the first time.
    inline Route routeOf(const Type& type) const;
    // routeOf's first time: the walk of the map.
    Route workOutRoute(const Type& type) const;
    // The cache of exactly `type`, else the one for all other types, else null.
    ExtendedCache* ownCache(const Type& type) const;

    CacheMap cacheMap;
    mutable TypeMemo<Route> routes; // answers from cacheMap as it is
    CacheMap::iterator lastIter; // the shared walk position
};

} // namespace zorv
