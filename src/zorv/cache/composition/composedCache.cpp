/*
 * Routes each call about one object to the extended cache that the cache selector picks for the
 * identity, handing that cache the composed cache's strategy selector. Whole-cache calls go over a
 * fresh getCaches snapshot. cacheFor is the shared routing path: it checks both selectors, may
 * make the identity learn its stored class, then asks the selector. Binding changes the composed
 * cache through Cache::setConnection first and then each cache. When a cache fails,
 * setEachConnection and restoreBinding put everything back on the earlier binding.
 * setCacheSelector installs a new selector only after the old caches are written back (when bound)
 * and released.
 */
#include "zorv/cache/composition/composedCache.h"

#include "zorv/cache/composition/cacheSelector.h"
#include "zorv/cache/interface/extendedCache.h"
#include "zorv/cache/strategy/strategySelector.h"
#include "zorv/persIdentification.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"
#include "zorvmeta/type.h"

namespace zorv {

ComposedCache::ComposedCache() = default;

ComposedCache::ComposedCache(CacheSelector* cSel, StrategySelector* sSel) : cacheSel(cSel), stratSel(sSel) {}

// releaseBeforeDestroy runs while both selectors still exist. The explicit resets then delete the
// cache selector before the strategy selector, the reverse of the order in which the members would
// be destroyed on their own.
ComposedCache::~ComposedCache() {
    releaseBeforeDestroy();
    cacheSel.reset();
    stratSel.reset();
}

// Every routed operation and every whole-cache operation calls this first, so later code can
// dereference both selectors.
void ComposedCache::checkState() const {
    if (!cacheSel || !stratSel)
        ZORV_LOG_THROW(ZorvInvalidStateException(
            "Must set selectors first. Call the setStrategySelector and setCacheSelector."));
}

ExtendedCache& ComposedCache::cacheFor(const PersIdentification& persId) const {
    checkState();
    // All pointers to one object must meet in one entry: an identity that
    // may name an object of a subclass with a cache of its own learns its
    // stored class before it is routed.
    if (!persId.knowsStoredClass() && !cacheSel->routesFamilyAlike(persId.getType())) {
        Connection* conn = boundConnection();
        if (conn != nullptr) persId.learnStoredClass(*conn);
    }
    ExtendedCache* cache = cacheSel->selectCache(persId);
    // A null result means the selector has neither a cache for the type nor one for all other
    // types.
    if (cache == nullptr)
        ZORV_LOG_THROW(ZorvInvalidStateException("No cache is registered for type " +
                                                 persId.getType().getQualifiedName() +
                                                 " and none for all other types"));
    return *cache;
}

// A null connection releases the cache, which clears it under stratSel, only when a strategy
// selector exists. Without one, the cache just gets setConnection(nullptr).
void ComposedCache::bindCache(ExtendedCache& cache, Connection* conn) {
    if (conn == nullptr && stratSel)
        cache.release(*stratSel);
    else
        cache.setConnection(conn);
}

// Only caches whose isConnectionSet flag flipped are recorded. A cache that was bound both before
// and after counts as unchanged.
void ComposedCache::setEachConnection(const std::vector<ExtendedCache*>& caches, Connection* conn,
                                      Connection* restore) {
    std::vector<ExtendedCache*> changed;
    try {
        for (ExtendedCache* cache : caches) {
            const bool wasBound = cache->isConnectionSet();
            bindCache(*cache, conn);
            if (cache->isConnectionSet() != wasBound) changed.push_back(cache);
        }
    } catch (...) {
        // Example: binding caches A, B, C where C throws. B and then A get `restore`, in reverse
        // order. A failure while restoring is logged and swallowed, so the rethrow passes on C's
        // original exception.
        for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
            try {
                bindCache(**it, restore);
            } catch (const std::exception& exc) {
                LogWriter::logError(std::string("Restoring the binding of a cache failed: ") + exc.what());
            } catch (...) {
                LogWriter::logError("Restoring the binding of a cache failed");
            }
        }
        throw;
    }
}

void ComposedCache::forEachCache(WholeCacheOp op) {
    checkState();
    // The snapshot is taken once, so a cache listed twice by the selector still gets op once only
    // if getCaches dedupes, as its contract says.
    for (ExtendedCache* cache : cacheSel->getCaches()) (cache->*op)(*stratSel);
}

void ComposedCache::setConnection(Connection* conn) {
    ZORV_FUNC_INVOKED;
    if (!cacheSel) return; // an unconfigured composed cache is never bound
    checkState();
    // Captured before the base changes the binding, so both the caches' rollback and
    // restoreBinding return to the same connection.
    Connection* const before = boundConnection();
    Cache::setConnection(conn);
    try {
        setEachConnection(cacheSel->getCaches(), conn, before);
    } catch (...) {
        // A cache kept its binding: so do the others and the composed cache.
        restoreBinding(before);
        throw;
    }
    ZORV_FUNC_ENDED;
}

void ComposedCache::clear() {
    // Without any cache selector this is a no-op. With a cache selector but no strategy selector,
    // forEachCache throws from checkState.
    if (!cacheSel) return;
    forEachCache(&ExtendedCache::clear);
}

CacheLock& ComposedCache::makePersistent(const PersIdentification& persId, DatabaseObject& object) {
    return cacheFor(persId).makePersistent(*stratSel, persId, object);
}

bool ComposedCache::holdsLoaded(const PersIdentification& persId) {
    checkState();
    // Mirrors cacheFor's routing condition, but answers false instead of looking the class up. A
    // missing cache also gives false rather than an exception.
    if (!persId.knowsStoredClass() && !cacheSel->routesFamilyAlike(persId.getType())) return false;
    ExtendedCache* cache = cacheSel->selectCache(persId);
    return cache != nullptr && cache->holdsLoaded(*stratSel, persId);
}

CacheLock& ComposedCache::getCacheLock(const PersIdentification& persId, bool rdonly) {
    return cacheFor(persId).getCacheLock(*stratSel, persId, rdonly);
}

void ComposedCache::dbDelete(const PersIdentification& persId) { cacheFor(persId).dbDelete(*stratSel, persId); }

void ComposedCache::cacheDelete(const PersIdentification& persId) {
    cacheFor(persId).cacheDelete(*stratSel, persId);
}

void ComposedCache::updateDirty() { writeBack(&ExtendedCache::updateDirty); }

void ComposedCache::updateDirtyExceptFailed() { writeBack(&ExtendedCache::updateDirtyExceptFailed); }

void ComposedCache::writeBack(WholeCacheOp op) {
    checkState();
    // One snapshot serves both the hold check and the write-back, so the caches that were checked
    // are the ones that write.
    const std::vector<ExtendedCache*> caches = cacheSel->getCaches();
    // Asked before any cache waits: a cache may wait for a holder that in
    // turn waits for the caller's hold in another cache.
    for (ExtendedCache* cache : caches)
        if (cache->callingThreadHoldsEntry())
            ZORV_LOG_THROW(ZorvIncorrectUsageException(
                "updateDirty waits until every cached object is given back, but the calling thread still holds "
                "one; give it back (rmLock) first"));
    // Only reached when no cache reported a hold by the calling thread.
    for (ExtendedCache* cache : caches) (cache->*op)(*stratSel);
}

void ComposedCache::removeAll() { forEachCache(&ExtendedCache::removeAll); }

bool ComposedCache::callingThreadHoldsEntry() const {
    // An unconfigured composed cache holds nothing. The loop stops at the first cache that reports
    // a hold.
    if (!cacheSel) return false;
    for (ExtendedCache* cache : cacheSel->getCaches())
        if (cache->callingThreadHoldsEntry()) return true;
    return false;
}

bool ComposedCache::hasHeldEntries() const {
    if (!cacheSel) return false;
    for (ExtendedCache* cache : cacheSel->getCaches())
        if (cache->hasHeldEntries()) return true;
    return false;
}

Cache* ComposedCache::clone() {
    // The unique_ptrs delete the selector clones if the second clone or the new ComposedCache
    // throws. They are released only once the copy owns them.
    std::unique_ptr<CacheSelector> cSel(cacheSel ? cacheSel->clone() : nullptr);
    std::unique_ptr<StrategySelector> sSel(stratSel ? stratSel->clone() : nullptr);
    ComposedCache* copy = new ComposedCache(cSel.get(), sSel.get());
    cSel.release();
    sSel.release();
    return copy;
}

void ComposedCache::writeBackAndRelease(ExtendedCache& cache, Connection& conn) {
    // The cache is bound to `conn` only for this write-back. Without a strategy selector, the
    // cache writes back under its own strategy.
    cache.setConnection(&conn);
    try {
        if (stratSel)
            cache.updateDirty(*stratSel);
        else
            cache.updateDirty();
    } catch (...) {
        try {
            // The cache is unbound even when the write-back fails, so it is never left bound to a
            // connection the composed cache is not using.
            bindCache(cache, nullptr);
        } catch (...) {
            // the write-back's failure is the one to report
        }
        throw;
    }
    bindCache(cache, nullptr);
}

void ComposedCache::setCacheSelector(CacheSelector* sel) {
    std::unique_ptr<CacheSelector> incoming(sel);
    // Passing the current selector again must not leave two owners that would both delete it.
    if (incoming == cacheSel) {
        incoming.release();
        return;
    }
    if (cacheSel) {
        // The old caches go away with their selector: write back what they
        // hold, then release them, before anything is deleted. Unbound, they
        // were released (and cleared) already.
        for (ExtendedCache* cache : isConnectionSet() ? cacheSel->getCaches() : std::vector<ExtendedCache*>()) {
            if (stratSel)
                cache->updateDirty(*stratSel);
            else
                cache->updateDirty();
        }
        // A failed release keeps the old selector: its caches stay bound
        // like the composed cache.
        setEachConnection(cacheSel->getCaches(), nullptr, boundConnection());
    }
    cacheSel.swap(incoming);
    // Deletes the old selector, and with it any caches it owns, only after they were released.
    incoming.reset();
    // Without a cache selector a composed cache is never bound.
    if (!cacheSel && isConnectionSet()) Cache::setConnection(nullptr);
    // The new caches join the composed cache's current connection. A failure here leaves the new
    // selector installed.
    if (cacheSel && isConnectionSet()) {
        Connection& conn = getConnection();
        for (ExtendedCache* cache : cacheSel->getCaches()) cache->setConnection(&conn);
    }
}

void ComposedCache::setStrategySelector(StrategySelector* sel) {
    // A null argument deletes the current strategy selector. The same pointer is kept as it is.
    if (sel != stratSel.get()) stratSel.reset(sel);
}

} // namespace zorv
