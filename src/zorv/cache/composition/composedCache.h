// A cache made of other caches: each persistent type gets its own extended
// cache, chosen by a cache selector, and that cache gets the composed
// cache's strategy selector for the call, so the type's strategy applies even
// over the cache's own selector. It holds no objects itself.
//
// Configuration: both selectors must be set before use. Without a cache
// selector the composed cache ignores setConnection and clear (it is never
// bound); every other operation, and setConnection or clear with only a
// cache selector, raises ZorvInvalidStateException "Must set selectors
// first. Call the setStrategySelector and setCacheSelector.". An identity
// whose type has no cache and for which there is no cache for all other
// types raises ZorvInvalidStateException as well.
//
// Whole-cache operations (clear, updateDirty, updateDirtyExceptFailed,
// removeAll, setConnection) go over a snapshot of the selector's caches,
// each cache once; binding and releasing apply the rules of Cache to the
// composed cache first, then pass the connection to each cache (a release
// clears each cache under the composed cache's strategy selector, as the
// composed cache's clear does, so whoever counts costs through it hears what
// leaves). When a cache refuses (or its release fails), the caches before it
// get the composed cache's former binding again, the composed cache takes
// its own back, and the failure passes on. updateDirty (either form) raises
// ZorvIncorrectUsageException before any cache writes back (and may
// wait) when the calling thread holds an entry in any of them.
//
// Ownership: the composed cache owns both selectors (and, through a
// SimpleCacheSelector, the caches registered as the selector's own).
// Replacing the cache selector of a bound composed cache first writes back
// and releases the caches of the old one (nothing dirty is dropped), then
// deletes it and, when the
// composed cache is bound, binds the new selector's caches; the new selector
// is taken over even when that fails. When a release fails, the old
// selector stays with its caches bound again, and the new one is deleted.
// An unbound composed cache has released (and thereby cleared) its caches
// already: replacing its selector writes nothing back and waits for no hold
// (a void cache's updateDirty would wait for holders that may be blocked on
// the stopped connection).
// Replacing the strategy selector deletes the old one. A clone holds clones
// of both selectors, so it shares no cache with its source.
//
// Thread-safety: no lock of its own. Object operations and whole-cache
// operations may run on many threads at once, as far as the chosen caches
// allow; replacing a selector must not overlap any other call (a cache keeper
// does it with the connection's cache stopped).
#pragma once

#include <memory>
#include <vector>

#include "zorv/cache/interface/cache.h"

namespace zorv {

class CacheSelector;
class ExtendedCache;
class StrategySelector;

class ComposedCache : public Cache {
public:
    ComposedCache();
    // Takes both selectors over; either may be null.
    ComposedCache(CacheSelector* cacheSel, StrategySelector* stratSel);
    ~ComposedCache() override;

    void setConnection(Connection* conn) override;
    void clear() override;
    CacheLock& makePersistent(const PersIdentification& persId, DatabaseObject& object) override;
    CacheLock& getCacheLock(const PersIdentification& persId, bool rdonly) override;
    void dbDelete(const PersIdentification& persId) override;
    void cacheDelete(const PersIdentification& persId) override;
    void updateDirty() override;
    void updateDirtyExceptFailed() override;
    void removeAll() override;
    Cache* clone() override;
    // True when one of the selector's caches says so.
    bool callingThreadHoldsEntry() const override;
    bool hasHeldEntries() const override;
    // Asks the cache the identity is routed to; false when routing would
    // first have to look the stored class up (a statement).
    bool holdsLoaded(const PersIdentification& persId) override;

    // Writes back and empties `cache` (one of this composed cache's caches,
    // about to be deleted) through `conn`, then releases it. It goes under
    // this composed cache's strategy selector, so whoever counts the caches'
    // costs through it (a cache keeper) hears what leaves. Only while
    // nothing calls the composed cache (a keeper's stop window, where the
    // cache is unbound: a holder that gave an object back then could not
    // write it, and deleting the cache would drop that change).
    void writeBackAndRelease(ExtendedCache& cache, Connection& conn);

    void setCacheSelector(CacheSelector* sel);
    void setStrategySelector(StrategySelector* sel);
    CacheSelector* getCacheSelector() const { return cacheSel.get(); }
    StrategySelector* getStrategySelector() const { return stratSel.get(); }

private:
    typedef void (ExtendedCache::*WholeCacheOp)(const StrategySelector&);

    void checkState() const;
    // Binds or releases one cache; a release clears under stratSel (when
    // set), so that an entry given back after the composed cache's own clear
    // still leaves where its cost was counted.
    void bindCache(ExtendedCache& cache, Connection* conn);
    // Passes conn to each cache in turn. When one fails, the caches whose
    // binding this changed get `restore` again (as far as they accept it),
    // and the failure passes on.
    void setEachConnection(const std::vector<ExtendedCache*>& caches, Connection* conn, Connection* restore);
    // The cache of persId's type; raises when there is none.
    ExtendedCache& cacheFor(const PersIdentification& persId) const;
    void forEachCache(WholeCacheOp op);
    // updateDirty or updateDirtyExceptFailed over every cache, after the
    // check for the calling thread's holds.
    void writeBack(WholeCacheOp op);

    std::unique_ptr<CacheSelector> cacheSel;
    std::unique_ptr<StrategySelector> stratSel;
};

} // namespace zorv
