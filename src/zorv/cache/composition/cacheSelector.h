// Chooses the extended cache of an identity and lists all caches.
//
// `selectCache` gives the cache for an identity's type, or null when there is
// none. `firstCache`/`nextCache` walk the caches through one shared position
// (one walk at a time); `getCaches` gives an independent snapshot of the
// caches, each once, in walk order, so whole-cache operations on several
// threads never disturb each other. `clone` gives an independent selector
// whose caches are clones of this one's, so that each connection of a
// cached database gets caches of its own.
//
// Thread-safety: no lock; lookups and snapshots may run at once, changes
// must not overlap them.
#pragma once

#include <vector>

namespace zorv {

class ExtendedCache;
class PersIdentification;
class Type;

class CacheSelector {
public:
    CacheSelector() = default;
    CacheSelector(const CacheSelector&) = delete;
    CacheSelector& operator=(const CacheSelector&) = delete;

    virtual ExtendedCache* firstCache() = 0;
    // Only after firstCache, and never again once it returned null.
    virtual ExtendedCache* nextCache() = 0;
    virtual ExtendedCache* selectCache(const PersIdentification& persId) = 0;
    // Whether objects of `type` and of every class derived from it go to
    // one cache: then an identity that does not know its stored class yet
    // is routed without looking the class up. The default cannot tell.
    virtual bool routesFamilyAlike(const Type& type) const {
        (void)type;
        return false;
    }
    virtual ~CacheSelector();

    virtual std::vector<ExtendedCache*> getCaches() const = 0;
    // A new selector holding clones of the caches, owned by the caller; the
    // clone owns its caches.
    virtual CacheSelector* clone() const = 0;
};

} // namespace zorv
