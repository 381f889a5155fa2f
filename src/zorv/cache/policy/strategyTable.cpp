#include "zorv/cache/policy/strategyTable.h"

#include "zorvcommon/lockGuard.h"

namespace zorv {

bool StrategyTable::Kept::sameAs(const Strategy& other) const {
    // The fields a copy takes, read without other's overrides.
    return getLoadWait() == other.Strategy::getLoadWait() && getLoadLocking() == other.Strategy::getLoadLocking() &&
           getUpdatingStrategy() == other.Strategy::getUpdatingStrategy() &&
           getReadingStrategy() == other.Strategy::getReadingStrategy() &&
           getWakeUpData() == other.getWakeUpData() && getWakeUpFunction() == other.getWakeUpFunction() &&
           getCostFunction() == other.getCostFunction();
}

StrategyTable::~StrategyTable() {
    const Kept* k = head.load(std::memory_order_relaxed);
    while (k != nullptr) {
        const Kept* before = k->next;
        delete k;
        k = before;
    }
}

StrategyTable::Ref StrategyTable::add(const Strategy& value) {
    MutexGuard<SpinLock> guard(adding);
    // Another thread may have kept it meanwhile.
    const Kept* last = head.load(std::memory_order_relaxed);
    for (const Kept* k = last; k != nullptr; k = k->next)
        if (k->sameAs(value)) return Ref(*k);
    Kept* kept = new Kept(value);
    kept->next = last;
    head.store(kept, std::memory_order_release);
    return Ref(*kept);
}

unsigned StrategyTable::size() const {
    unsigned n = 0;
    for (const Kept* k = head.load(std::memory_order_acquire); k != nullptr; k = k->next) ++n;
    return n;
}

} // namespace zorv
