// A strategy selector with one strategy per type.
//
// `select(persId)` gives the strategy of the identity's exact type
// (PersIdentification::getType), else the one for all other types, else the
// selector's default strategy. There is no lookup through parent types: a
// subclass without an entry of its own gets the entry for all other types,
// never its parent's.
//
// Every strategy the selector creates, and its default strategy, carry the
// selector's wake-up data, wake-up function and cost function (a cache
// keeper passes itself and its report function). Setting a type's strategy
// again changes the same strategy object, so references from `select` see
// the new values.
//
// The wake-up data is not owned, but a selector may be given a share of
// whatever keeps it alive (`dataOwner`): the selector and its clones then
// keep it alive as long as they live, so that a strategy copy taken from
// them never reports to freed data while the cache holding that copy lives
// (a cache is deleted before the strategy selector of its composed cache).
//
// The strategy a class gets is looked up once and remembered (a cache asks
// on every lookup); a type's first setStrategy forgets what was remembered.
//
// Ownership: the selector owns its strategies. Thread-safety: no lock;
// lookups may run at once, changes must not overlap them.
#pragma once

#include <map>
#include <memory>

#include "zorv/cache/strategy/strategySelector.h"
#include "zorv/cache/strategy/typeMemo.h"

namespace zorv {

class Type;

class SimpleStrategySelector : public StrategySelector {
public:
    typedef Strategy::WakeUpMntrFunction WakeUpMntrFunction;
    typedef Strategy::CostFunction CostFunction;

    SimpleStrategySelector(void* wakeUpData, WakeUpMntrFunction wakeUpFunction, CostFunction costFunction,
                           std::shared_ptr<void> dataOwner = nullptr);
    ~SimpleStrategySelector() override;
    SimpleStrategySelector& operator=(const SimpleStrategySelector&) = delete;

    const Strategy& select() const override;
    const Strategy& select(const PersIdentification& persId) const override;
    // A deep copy: the clone owns strategies of its own with the same values.
    StrategySelector* clone() const override;

    void setStrategy(const Type& type, bool loadWait, bool loadLocking, UpdatingStrategy uStrat,
                     ReadingStrategy rStrat);
    // The strategy for all other types.
    void setStrategy(bool loadWait, bool loadLocking, UpdatingStrategy uStrat, ReadingStrategy rStrat);
    // Takes every strategy offline, the default one last, and drops the
    // selector's own functions (the wake-up data stays): afterwards nothing
    // chosen by this selector or a clone of it reports to anybody, also
    // strategies set later.
    void offline();

protected:
    // type null: all other types.
    void setStrategyInternal(const Type* type, bool loadWait, bool loadLocking, UpdatingStrategy uStrat,
                             ReadingStrategy rStrat);

private:
    SimpleStrategySelector(const SimpleStrategySelector& other); // for clone
    // select(persId)'s first time for a class: the map's answer, remembered.
    const Strategy& lookUp(const Type* type) const;

    // One strategy per type; the key null stands for all other types.
    std::map<const Type*, std::unique_ptr<Strategy>> stratMap;
    void* wakeUpData; // not owned
    WakeUpMntrFunction wakeUpFunction;
    CostFunction costFunction;
    std::shared_ptr<void> dataOwner; // keeps wakeUpData alive; may be null
    // select(persId)'s answers from stratMap as it is (the strategies stay
    // where they are while the selector lives).
    mutable TypeMemo<const Strategy*> chosen;
};

} // namespace zorv
