// Lets any plain cache (such as the void cache) stand where an extended
// cache is expected.
//
// Every operation, plain or twin, calls the plain operation of the same name
// on the wrapped cache; a twin's selector is ignored. callingThreadHoldsEntry
// is the wrapped cache's answer. The hooks keep the defaults of
// ExtendedCache: the wrapped cache has no cost, nothing to evict and no
// background work, and asks for cacheIdleSleep of sleep. The limits
// are cacheValueMin and cacheValueMax, which can never be broken, so the
// adapter never evicts.
//
// Binding: the adapter applies the binding rules of Cache to itself, then
// passes the same argument to the wrapped cache; a refusal by its own rules
// leaves the wrapped cache untouched, and when the wrapped cache refuses (or
// its release fails) the adapter takes its own binding back before the
// failure passes on. Releasing clears the wrapped cache twice (through the
// adapter's clear, then its own release), which is harmless.
//
// Ownership: with `own` the adapter deletes the wrapped cache when it is
// destroyed, and marks it owned (Cache::setOwned). A clone wraps (and owns) a clone of the wrapped cache, so the
// two never delete the same cache.
// Thread-safety: that of the wrapped cache; the adapter has no state of its
// own besides its binding.
#pragma once

#include "zorv/cache/interface/extendedCache.h"

namespace zorv {

class FakeExtendedCache : public ExtendedCache {
public:
    FakeExtendedCache(Cache* cache, bool own);
    ~FakeExtendedCache() override;

    void setConnection(Connection* conn) override;
    void clear() override;
    CacheLock& makePersistent(const PersIdentification& persId, DatabaseObject& object) override;
    CacheLock& getCacheLock(const PersIdentification& persId, bool rdonly) override;
    CacheLock& getConstLock(const PersIdentification& persId) override;
    void dbDelete(const PersIdentification& persId) override;
    void cacheDelete(const PersIdentification& persId) override;
    void updateDirty() override;
    void updateDirtyExceptFailed() override;
    void removeAll() override;
    Cache* clone() override;
    bool callingThreadHoldsEntry() const override;
    bool hasHeldEntries() const override;

    Cache& getWrappedCache() const { return *cache; }
    // Whether the adapter deletes the wrapped cache (for a caller that hands
    // the cache over only once its registration has succeeded).
    void setOwnership(bool owns) {
        if (owns != own) cache->setOwned(owns);
        own = owns;
    }

protected:
    void clear(const StrategySelector& sel) override;
    // setConnection(nullptr): the wrapped cache is released too.
    void release(const StrategySelector& sel) override;
    CacheLock& makePersistent(const StrategySelector& sel, const PersIdentification& persId,
                              DatabaseObject& object) override;
    CacheLock& getCacheLock(const StrategySelector& sel, const PersIdentification& persId, bool rdonly) override;
    void dbDelete(const StrategySelector& sel, const PersIdentification& persId) override;
    void cacheDelete(const StrategySelector& sel, const PersIdentification& persId) override;
    void updateDirty(const StrategySelector& sel) override;
    void updateDirtyExceptFailed(const StrategySelector& sel) override;
    void removeAll(const StrategySelector& sel) override;

private:
    Cache* cache; // the wrapped cache, never null
    bool own;     // delete `cache` on destruction
};

} // namespace zorv
