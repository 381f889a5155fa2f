/*
 * Plain Cache operations forward to their selector-taking twins with the cache's own selector, and
 * the measuring hooks answer as an empty cache would. Limit enforcement reads the clock once. It
 * then evicts through removeWorst while total cost exceeds maxCost or the worst value is below
 * minValue, and reports each freed cost through the chosen strategy. When that strategy has no
 * maintainer, it runs maintainer steps itself. setLimits stores both limits before imposing them.
 */
#include "zorv/cache/interface/extendedCache.h"

#include "zorvcommon/timeStamp.h"

namespace zorv {

// A null external selector makes getStrategySelector fall back on defaultStratSel, built from the
// copy of strat.
ExtendedCache::ExtendedCache(long minVal, long maxCst, const Strategy& strat)
    : ExtendedCache(minVal, maxCst, nullptr, strat) {}

ExtendedCache::ExtendedCache(long minVal, long maxCst, StrategySelector* sel)
    : ExtendedCache(minVal, maxCst, sel, Strategy::lazy) {}

// defaultStrategy is declared before defaultStratSel, so it is already initialized when the
// selector is constructed from it.
ExtendedCache::ExtendedCache(long minVal, long maxCst, StrategySelector* sel, Strategy strat)
    : defaultStrategy(strat), defaultStratSel(defaultStrategy), stratSel(sel), minValue(minVal), maxCost(maxCst) {}

ExtendedCache::~ExtendedCache() = default;

const StrategySelector& ExtendedCache::getStrategySelector() const {
    // The choice is made on every call, so a null stratSel always means the default selector.
    return stratSel != nullptr ? *stratSel : defaultStratSel;
}

void ExtendedCache::clear() { clear(getStrategySelector()); }

void ExtendedCache::release(const StrategySelector& sel) {
    // The clearing handed to releaseClearing runs under sel, not under the cache's own selector.
    releaseClearing([&] { clear(sel); });
}

CacheLock& ExtendedCache::makePersistent(const PersIdentification& persId, DatabaseObject& object) {
    return makePersistent(getStrategySelector(), persId, object);
}

bool ExtendedCache::holdsLoaded(const PersIdentification& persId) {
    return holdsLoaded(getStrategySelector(), persId);
}

// This base holds no entries, so nothing is ever loaded in it.
bool ExtendedCache::holdsLoaded(const StrategySelector&, const PersIdentification&) { return false; }

CacheLock& ExtendedCache::getCacheLock(const PersIdentification& persId, bool rdonly) {
    return getCacheLock(getStrategySelector(), persId, rdonly);
}

void ExtendedCache::dbDelete(const PersIdentification& persId) { dbDelete(getStrategySelector(), persId); }

void ExtendedCache::cacheDelete(const PersIdentification& persId) { cacheDelete(getStrategySelector(), persId); }

void ExtendedCache::updateDirty() { updateDirty(getStrategySelector()); }
void ExtendedCache::updateDirtyExceptFailed() { updateDirtyExceptFailed(getStrategySelector()); }
void ExtendedCache::updateDirtyExceptFailed(const StrategySelector& sel) { updateDirty(sel); }

void ExtendedCache::removeAll() { removeAll(getStrategySelector()); }

// The base hooks describe an empty cache: zero cost and no work.
long ExtendedCache::getActiveCost() { return 0; }

long ExtendedCache::getLockedCost() { return 0; }

long ExtendedCache::getTotalCost() { return getActiveCost() + getLockedCost(); }

// cacheValueMax makes worstValueBelow false for any minVal up to cacheValueMax, so an empty cache
// never breaks the value limit.
long ExtendedCache::getWorstValue(const TimeStamp&) { return cacheValueMax; }

// Zero means nothing was removed, which ends the eviction loop in imposeLimitsThrough at once.
long ExtendedCache::removeWorst() { return 0; }

long ExtendedCache::removeWorstUnwritten() { return 0; }

// The costChange argument is left untouched, and false ends the caller's step loop.
bool ExtendedCache::maintainerStep(long&) { return false; }

long ExtendedCache::getSleepTime(const TimeStamp&, long) { return cacheIdleSleep; }

bool ExtendedCache::limitsBroken(const TimeStamp& current, long minVal, long maxCst) {
    // The cost first: it is a sum of counters, while the worst value may
    // look at every idle list of the cache.
    return getTotalCost() > maxCst || worstValueBelow(current, minVal);
}

// For example, a worst value of 5 with minVal 10 counts as below the limit; with minVal 5 it does
// not.
bool ExtendedCache::worstValueBelow(const TimeStamp& current, long minVal) { return getWorstValue(current) < minVal; }

bool ExtendedCache::imposeLimits(const StrategySelector& sel, long minVal, long maxCst) {
    // A copy: the selector may change its strategy while we evict.
    const Strategy strat(sel.select());
    // Eviction uses the copied strategy, so later changes of the selector do not redirect the
    // reports.
    return imposeLimitsThrough(strat, minVal, maxCst);
}

bool ExtendedCache::imposeLimitsThrough(const Strategy& reportTo) {
    return imposeLimitsThrough(reportTo, getMinValue(), getMaxCost());
}

bool ExtendedCache::imposeLimitsThrough(const Strategy& strat, long minVal, long maxCst) {
    // One reading serves every check, including the final one, so all values are judged at the
    // same moment.
    const TimeStamp current = TimeStamp::now();
    while (limitsBroken(current, minVal, maxCst)) {
        const long change = removeWorst();
        // Without this break, a cache that cannot free anything would loop forever while its
        // limits stay broken.
        if (change == 0) break;
        strat.wakeUpMaintainer(change);
    }
    // Without a listener nobody else runs the background work.
    if (!strat.hasMaintainer()) {
        // The step's cost change is discarded here and is not reported through strat.
        long ignored = 0;
        while (maintainerStep(ignored)) {
        }
    }
    // For example, with maxCost 100 and a total of 130, a removeWorst returning -40 leaves 90, so
    // the loop ends and the result is true.
    return !limitsBroken(current, minVal, maxCst);
}

bool ExtendedCache::imposeLimits(long minVal, long maxCst) {
    return imposeLimits(getStrategySelector(), minVal, maxCst);
}

bool ExtendedCache::imposeLimits(const StrategySelector& sel) { return imposeLimits(sel, getMinValue(), getMaxCost()); }

bool ExtendedCache::imposeLimits() { return imposeLimits(getStrategySelector(), getMinValue(), getMaxCost()); }

bool ExtendedCache::setLimits(const StrategySelector& sel, long minVal, long maxCst) {
    // Relaxed stores are not published together, so a concurrent reader may see one new limit and
    // one old. The call below uses the arguments, not a reload.
    minValue.store(minVal, std::memory_order_relaxed);
    maxCost.store(maxCst, std::memory_order_relaxed);
    return imposeLimits(sel, minVal, maxCst);
}

bool ExtendedCache::setLimits(long minVal, long maxCst) { return setLimits(getStrategySelector(), minVal, maxCst); }

} // namespace zorv
