// The caching policy of one persistent type.
//
// A strategy says how objects are loaded (`loadWait`, `loadLocking`, passed
// as the wait and lock flags of PersIdentification::load), when changes are
// written back (`uStrat`), when a cached copy is read again (`rStrat`), whom
// the caches tell about changes of their cost (`wakeUpFunction` with
// `wakeUpData`), and what one object costs (`costFunction`; none: 1).
//
// A strategy is a value: copies are independent, `set` and `offline` change
// only the strategy they are called on. The ARC and LRU caches keep a copy in
// every entry, so later changes of a selector's strategy do not reach
// existing entries.
//
// The predefined strategies `eager`, `lazy`, `async` and `xAccess` are
// constant-initialised (they exist before any static initialiser of any
// translation unit runs, so other static initialisers may use them), have no
// wake-up function and cost every object `constCost`. `defaultStrategy` is
// the very object `lazy`.
//
// Thread-safety: no lock. Reading a strategy from many threads is safe;
// changing one while caches read it is the caller's business (the cache
// keeper does so only while the connection's cache is stopped).
#pragma once

#include "zorv/cache/strategy/types.h"

namespace zorv {

class DatabaseObject;

class Strategy {
public:
    typedef void (*WakeUpMntrFunction)(void* wakeUpData, long costChange);
    typedef long (*CostFunction)(DatabaseObject& obj);

    constexpr Strategy(bool wait, bool locking, UpdatingStrategy updating, ReadingStrategy reading, void* wakeData,
                       WakeUpMntrFunction wakeFunction, CostFunction costOf)
        : loadWait(wait), loadLocking(locking), uStrat(updating), rStrat(reading), wakeUpData(wakeData),
          wakeUpFunction(wakeFunction), costFunction(costOf) {}
    Strategy(const Strategy& other) = default;
    Strategy& operator=(const Strategy& other) = default;
    virtual ~Strategy();

    virtual bool getLoadWait() const { return loadWait; }
    virtual bool getLoadLocking() const { return loadLocking; }
    virtual UpdatingStrategy getUpdatingStrategy() const { return uStrat; }
    virtual ReadingStrategy getReadingStrategy() const { return rStrat; }
    // Tells the listener (if any) that a cache's cost changed by costChange;
    // 0 reports a use that changed no cost.
    virtual void wakeUpMaintainer(long costChange) const;
    // True exactly when somebody listens: a cache whose strategy has no
    // maintainer does its own background work.
    virtual bool hasMaintainer() const { return wakeUpFunction != nullptr; }
    virtual long cost(DatabaseObject& obj) const;
    // Replaces the four policy values; wake-up data and both functions stay.
    virtual void set(bool loadWait, bool loadLocking, UpdatingStrategy uStrat, ReadingStrategy rStrat);
    // Drops both functions (the wake-up data stays): afterwards the strategy
    // reports nothing and costs every object 1.
    virtual void offline();

    void* getWakeUpData() const { return wakeUpData; }
    WakeUpMntrFunction getWakeUpFunction() const { return wakeUpFunction; }
    CostFunction getCostFunction() const { return costFunction; }

    static const Strategy eager;   // wait, no row lock, USImmed, RSDatabase
    static const Strategy lazy;    // wait, no row lock, USDeferred, RSCache
    static const Strategy async;   // wait, no row lock, USAsync, RSCache
    static const Strategy xAccess; // wait, row lock, USDeferred, RSCache
    static const Strategy& defaultStrategy;

    // Every object costs 1.
    static long constCost(DatabaseObject& obj);
    // An object costs its own memory cost (Object::getMemCost).
    static long memoryCost(DatabaseObject& obj);

private:
    bool loadWait;
    bool loadLocking;
    UpdatingStrategy uStrat;
    ReadingStrategy rStrat;
    void* wakeUpData; // not owned
    WakeUpMntrFunction wakeUpFunction;
    CostFunction costFunction;
};

} // namespace zorv
