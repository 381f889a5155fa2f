/*
 * Adapts a plain Cache to the ExtendedCache interface by forwarding every call to the wrapped
 * cache. Each overload that takes a strategy selector ignores it and calls the plain form, so only
 * the wrapped cache's own behaviour applies. The adapter is built with the full cache value range
 * and the default strategy. When it owns the wrapped cache, it marks that cache as owned and
 * deletes it on destruction. A clone always owns its copy.
 */
#include "zorv/cache/composition/fakeExtendedCache.h"

#include <memory>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

FakeExtendedCache::FakeExtendedCache(Cache* wrapped, bool owns)
    : ExtendedCache(cacheValueMin, cacheValueMax, Strategy::defaultStrategy), cache(wrapped), own(owns) {
    // A clone whose wrapped cache's clone returned null ends here, and clone's unique_ptr has
    // nothing to leak.
    if (cache == nullptr) ZORV_LOG_THROW(ZorvIncorrectUsageException("FakeExtendedCache needs a cache to wrap"));
    if (own) cache->setOwned(true);
}

FakeExtendedCache::~FakeExtendedCache() {
    // Runs while the wrapped cache still exists, before an owning adapter deletes it.
    releaseBeforeDestroy();
    if (own) delete cache;
}

void FakeExtendedCache::setConnection(Connection* conn) {
    // Saved so that the adapter can return to its earlier binding if the wrapped cache refuses the
    // new one, keeping both bound alike.
    Connection* const before = boundConnection();
    Cache::setConnection(conn);
    try {
        cache->setConnection(conn);
    } catch (...) {
        // The wrapped cache kept its binding: the adapter keeps its own too.
        restoreBinding(before);
        throw;
    }
}

void FakeExtendedCache::clear() { cache->clear(); }

CacheLock& FakeExtendedCache::makePersistent(const PersIdentification& persId, DatabaseObject& object) {
    return cache->makePersistent(persId, object);
}

CacheLock& FakeExtendedCache::getCacheLock(const PersIdentification& persId, bool rdonly) {
    return cache->getCacheLock(persId, rdonly);
}

CacheLock& FakeExtendedCache::getConstLock(const PersIdentification& persId) { return cache->getConstLock(persId); }

void FakeExtendedCache::dbDelete(const PersIdentification& persId) { cache->dbDelete(persId); }

void FakeExtendedCache::cacheDelete(const PersIdentification& persId) { cache->cacheDelete(persId); }

void FakeExtendedCache::updateDirty() { cache->updateDirty(); }

void FakeExtendedCache::updateDirtyExceptFailed() { cache->updateDirtyExceptFailed(); }

void FakeExtendedCache::removeAll() { cache->removeAll(); }

bool FakeExtendedCache::callingThreadHoldsEntry() const { return cache->callingThreadHoldsEntry(); }
bool FakeExtendedCache::hasHeldEntries() const { return cache->hasHeldEntries(); }

Cache* FakeExtendedCache::clone() {
    std::unique_ptr<Cache> copy(cache->clone());
    // The copy is held by the unique_ptr until the adapter owns it. If the constructor throws, the
    // copy is deleted.
    Cache* adapter = new FakeExtendedCache(copy.get(), true);
    copy.release();
    return adapter;
}

void FakeExtendedCache::clear(const StrategySelector&) { clear(); }

// A release here is only an unbind through setConnection(nullptr). The strategy selector plays no
// part.
void FakeExtendedCache::release(const StrategySelector&) { setConnection(nullptr); }

CacheLock& FakeExtendedCache::makePersistent(const StrategySelector&, const PersIdentification& persId,
                                             DatabaseObject& object) {
    return makePersistent(persId, object);
}

CacheLock& FakeExtendedCache::getCacheLock(const StrategySelector&, const PersIdentification& persId, bool rdonly) {
    return getCacheLock(persId, rdonly);
}

void FakeExtendedCache::dbDelete(const StrategySelector&, const PersIdentification& persId) { dbDelete(persId); }

void FakeExtendedCache::cacheDelete(const StrategySelector&, const PersIdentification& persId) {
    cacheDelete(persId);
}

void FakeExtendedCache::updateDirty(const StrategySelector&) { updateDirty(); }

void FakeExtendedCache::updateDirtyExceptFailed(const StrategySelector&) { updateDirtyExceptFailed(); }

void FakeExtendedCache::removeAll(const StrategySelector&) { removeAll(); }

} // namespace zorv
