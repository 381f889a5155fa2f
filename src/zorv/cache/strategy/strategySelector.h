// Chooses the caching strategy of an identity.
//
// This base answers every identity, and the question for all other types
// (`select()`), with its own default strategy. SimpleStrategySelector keeps
// one strategy per type.
//
// The returned references stay valid as long as the selector.
//
// Thread-safety: no lock; lookups may run on many threads at once, but not
// while the selector is being changed.
#pragma once

#include "zorv/cache/strategy/strategy.h"

namespace zorv {

class PersIdentification;

class StrategySelector {
public:
    // Default strategy: the values of Strategy::lazy, in an object of its own.
    StrategySelector();
    explicit StrategySelector(const Strategy& strat);
    StrategySelector(const StrategySelector& other) = default;
    StrategySelector& operator=(const StrategySelector& other) = default;
    virtual ~StrategySelector();

    // The strategy for all other types.
    virtual const Strategy& select() const;
    virtual const Strategy& select(const PersIdentification& persId) const;
    // An independent copy of the same kind, owned by the caller.
    virtual StrategySelector* clone() const;

protected:
    Strategy defaultStrategy;
};

} // namespace zorv
