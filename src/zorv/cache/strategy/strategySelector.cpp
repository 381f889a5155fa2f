/*
 * The base selector answers every identity with its one default strategy. clone uses the defaulted
 * copy constructor, so the copy's default is a strategy object of its own.
 */
#include "zorv/cache/strategy/strategySelector.h"

namespace zorv {

StrategySelector::StrategySelector() : defaultStrategy(Strategy::lazy) {}

StrategySelector::StrategySelector(const Strategy& strat) : defaultStrategy(strat) {}

StrategySelector::~StrategySelector() = default;

const Strategy& StrategySelector::select() const { return defaultStrategy; }

const Strategy& StrategySelector::select(const PersIdentification&) const { return defaultStrategy; }

StrategySelector* StrategySelector::clone() const { return new StrategySelector(*this); }

} // namespace zorv
