// A cache that works under strategies, keeps its own limits and offers the
// hooks through which a cache keeper measures, evicts and maintains it.
//
// Every cache operation exists twice: the plain form of Cache, and a twin
// that takes the strategy selector to use for that call. The composed cache
// calls the twins with its own selector (it alone may: the twins are
// protected); the plain forms call them with the cache's own selector, that
// is the external selector given at construction when there is one, else a
// selector that answers everything with the cache's default strategy. The
// release has its twin too (`release(sel)`: setConnection(nullptr) clearing
// under sel), so a composed cache that releases its caches is heard by
// whoever counts their costs through its selector, even for an entry given
// back between the composed cache's clear and the cache's own release.
//
// Hooks (public; the keeper's maintainer calls them):
//   getActiveCost   summed cost of the entries nobody holds
//   getLockedCost   summed cost of the entries callers hold
//   getWorstValue   value at `current` of the entry removeWorst would remove
//                   (lower is worse), within cacheValueMin..cacheValueMax;
//                   cacheValueMax when there is none
//   removeWorst     removes that entry (written back first when dirty) and
//                   returns the change of cost (minus its cost); 0 when
//                   nothing was removed. The caller reports the change.
//   removeWorstUnwritten
//                   removeWorst when that entry needs no write (stored and
//                   clean); else removes nothing and returns 0. For a caller
//                   that must not write through the cache's connection (its
//                   thread may hold a lock that write would wait for). A
//                   cache that cannot tell frees nothing (this base).
//   maintainerStep  one pass of background work; its change of cost goes to
//                   costChange; true when it did work (call again)
//   getSleepTime    how long from `current` the cache may be left alone
//   isMultiThreaded whether several threads may enter the cache at once
//                   (so a keeper's maintainer thread may step it while the
//                   connection's threads use it); true unless a cache says
//                   it guards nothing
// This base has no entries: no cost, nothing to evict, no background work,
// a sleep of cacheIdleSleep, and no entry that the calling thread holds.
//
// Limits: `imposeLimits` evicts while the worst value is below minValue or
// active plus locked cost is above maxCost, stopping early when removeWorst
// frees nothing. Each eviction is reported through the strategy for all
// other types of the selector the current operation used (the selector forms;
// the plain forms use the cache's own selector), so a keeper that counted an
// object when it came in hears when it leaves. When that strategy has no
// maintainer the cache runs its own maintainer step until it reports no work.
// Implementations call `imposeLimits(sel)` at the end of their operations.
//
// Ownership: the external selector is not owned and must outlive the cache.
// Thread-safety: this base takes no lock; the limits are atomic and may be
// changed at any time. Each implementation guards its own data.
#pragma once

#include <atomic>

#include "zorv/cache/interface/cache.h"
#include "zorv/cache/strategy/strategySelector.h"

namespace zorv {

class TimeStamp;

class ExtendedCache : public Cache {
    friend class ComposedCache; // the only caller of the twins from outside

public:
    // Default strategy: a copy of strat; no external selector.
    ExtendedCache(long minValue, long maxCost, const Strategy& strat);
    // Default strategy: the values of Strategy::lazy; stratSel (not owned).
    ExtendedCache(long minValue, long maxCost, StrategySelector* stratSel);
    ~ExtendedCache() override;

    void clear() override;
    CacheLock& makePersistent(const PersIdentification& persId, DatabaseObject& object) override;
    CacheLock& getCacheLock(const PersIdentification& persId, bool rdonly) override;
    void dbDelete(const PersIdentification& persId) override;
    void cacheDelete(const PersIdentification& persId) override;
    void updateDirty() override;
    void updateDirtyExceptFailed() override;
    void removeAll() override;
    bool holdsLoaded(const PersIdentification& persId) override;

    virtual long getActiveCost();
    virtual long getLockedCost();
    // Active plus locked cost: what the cost limit is checked against. A
    // cache that keeps the sum whole answers without adding its parts.
    virtual long getTotalCost();
    virtual long getWorstValue(const TimeStamp& current);
    virtual long removeWorst();
    virtual long removeWorstUnwritten();
    virtual bool maintainerStep(long& costChange);
    virtual long getSleepTime(const TimeStamp& current, long minValue);
    virtual bool isMultiThreaded() const { return true; }

    // True when the limits hold afterwards (measured at the same clock reading).
    virtual bool imposeLimits(const StrategySelector& sel, long minValue, long maxCost);
    bool imposeLimits(long minValue, long maxCost);
    bool imposeLimits(const StrategySelector& sel);
    bool imposeLimits();
    // The same with the cache's own limits, reporting each eviction through
    // reportTo: for operations that have no selector at hand (the release of
    // an entry reports through the strategy copy the entry keeps).
    bool imposeLimitsThrough(const Strategy& reportTo);
    // Stores both limits, then imposes them at once.
    bool setLimits(const StrategySelector& sel, long minValue, long maxCost);
    bool setLimits(long minValue, long maxCost);

    long getMinValue() const { return minValue.load(std::memory_order_relaxed); }
    long getMaxCost() const { return maxCost.load(std::memory_order_relaxed); }

protected:
    // For the copy constructors of the caches, through which `clone` gives a
    // new, empty cache with the same limits, external selector and default
    // strategy.
    ExtendedCache(long minValue, long maxCost, StrategySelector* stratSel, Strategy strat);

    // The external selector when set, else the default one.
    const StrategySelector& getStrategySelector() const;
    StrategySelector* getExternalSelector() const { return stratSel; }
    const Strategy& getDefaultStrategy() const { return defaultStrategy; }

    virtual void clear(const StrategySelector& sel) = 0;
    // setConnection(nullptr), with its clear under sel.
    virtual void release(const StrategySelector& sel);
    virtual CacheLock& makePersistent(const StrategySelector& sel, const PersIdentification& persId,
                                      DatabaseObject& object) = 0;
    virtual CacheLock& getCacheLock(const StrategySelector& sel, const PersIdentification& persId, bool rdonly) = 0;
    // holdsLoaded under sel's strategies; false here.
    virtual bool holdsLoaded(const StrategySelector& sel, const PersIdentification& persId);
    virtual void dbDelete(const StrategySelector& sel, const PersIdentification& persId) = 0;
    virtual void cacheDelete(const StrategySelector& sel, const PersIdentification& persId) = 0;
    virtual void updateDirty(const StrategySelector& sel) = 0;
    // Without an override: updateDirty(sel).
    virtual void updateDirtyExceptFailed(const StrategySelector& sel);
    virtual void removeAll(const StrategySelector& sel) = 0;
    // Whether the worst value at `current` is below minValue; here
    // getWorstValue(current) < minValue. A cache that can tell more cheaply
    // that it is not answers so, and the same.
    virtual bool worstValueBelow(const TimeStamp& current, long minValue);

private:
    bool imposeLimitsThrough(const Strategy& reportTo, long minValue, long maxCost);
    bool limitsBroken(const TimeStamp& current, long minValue, long maxCost);

    Strategy defaultStrategy;
    StrategySelector defaultStratSel; // answers everything with defaultStrategy
    StrategySelector* stratSel;       // external selector, not owned; may be null
    std::atomic<long> minValue;
    std::atomic<long> maxCost;
};

} // namespace zorv
