/*
 * Implements the per-type selector: setStrategy feeds setStrategyInternal, which creates or
 * updates a type's strategy in stratMap, with the key null for all other types. select(persId)
 * asks the memo `chosen` first and calls lookUp only on a miss. lookUp takes the exact type's
 * entry, else falls back to select(), and remembers the resulting pointer.
 */
#include "zorv/cache/strategy/simpleStrategySelector.h"

#include "zorv/persIdentification.h"
#include "zorvcommon/codePlacement.h"
#include "zorvcommon/trace.h"

namespace zorv {

// The default strategy starts with lazy's policy values but carries this selector's data and
// functions, so it reports to the same listener as the strategies made later.
SimpleStrategySelector::SimpleStrategySelector(void* data, WakeUpMntrFunction wakeUp, CostFunction costFn,
                                               std::shared_ptr<void> owner)
    : StrategySelector(Strategy(true, false, USDeferred, RSCache, data, wakeUp, costFn)), wakeUpData(data),
      wakeUpFunction(wakeUp), costFunction(costFn), dataOwner(std::move(owner)) {}

SimpleStrategySelector::SimpleStrategySelector(const SimpleStrategySelector& other)
    : StrategySelector(other), wakeUpData(other.wakeUpData), wakeUpFunction(other.wakeUpFunction),
      costFunction(other.costFunction), dataOwner(other.dataOwner) {
    // unique_ptr cannot be copied, so each strategy is copied into a new object. The memo is left
    // default-constructed because the original's remembered pointers point into the original's
    // map.
    for (const auto& entry : other.stratMap) stratMap.emplace(entry.first, std::make_unique<Strategy>(*entry.second));
}

SimpleStrategySelector::~SimpleStrategySelector() = default;

const Strategy& SimpleStrategySelector::select() const {
    auto it = stratMap.find(nullptr);
    return it != stratMap.end() ? *it->second : defaultStrategy;
}

const Strategy& SimpleStrategySelector::select(const PersIdentification& persId) const {
    const Type* type = &persId.getType();
    const Strategy* strategy = nullptr;
    if (chosen.find(type, strategy)) return *strategy;
    return lookUp(type);
}

ZORV_SLOW_PATH const Strategy& SimpleStrategySelector::lookUp(const Type* type) const {
    auto it = stratMap.find(type);
    // Example: with entries only for A and null, a type B falls through to select(), which returns
    // the null entry. B is then remembered with that pointer.
    const Strategy* strategy = it != stratMap.end() ? it->second.get() : &select();
    chosen.remember(type, strategy);
    return *strategy;
}

StrategySelector* SimpleStrategySelector::clone() const { return new SimpleStrategySelector(*this); }

void SimpleStrategySelector::setStrategy(const Type& type, bool loadWait, bool loadLocking, UpdatingStrategy uStrat,
                                         ReadingStrategy rStrat) {
    setStrategyInternal(&type, loadWait, loadLocking, uStrat, rStrat);
}

void SimpleStrategySelector::setStrategy(bool loadWait, bool loadLocking, UpdatingStrategy uStrat,
                                         ReadingStrategy rStrat) {
    setStrategyInternal(nullptr, loadWait, loadLocking, uStrat, rStrat);
}

void SimpleStrategySelector::offline() {
    // Strategies made later (setStrategy, clone) take these: they must not
    // report either.
    wakeUpFunction = nullptr;
    costFunction = nullptr;
    for (auto& entry : stratMap) entry.second->offline();
    defaultStrategy.offline();
}

void SimpleStrategySelector::setStrategyInternal(const Type* type, bool loadWait, bool loadLocking,
                                                 UpdatingStrategy uStrat, ReadingStrategy rStrat) {
    auto iter = stratMap.find(type);
    if (iter == stratMap.end()) {
        // Example: B was remembered with the null entry; without this, a first setStrategy for B
        // would leave the old answer being served.
        chosen.forget(); // the type, or every other type, gets a strategy of its own
        stratMap.emplace(type, std::make_unique<Strategy>(true, false, USDeferred, RSCache, wakeUpData,
                                                          wakeUpFunction, costFunction));
        iter = stratMap.find(type);
    }
    ZORV_ASSERT(iter != stratMap.end());
    // A new entry gets its policy values here, replacing the lazy values it was built with.
    iter->second->set(loadWait, loadLocking, uStrat, rStrat);
}

} // namespace zorv
