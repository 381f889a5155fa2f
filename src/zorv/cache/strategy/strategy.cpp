/*
 * Defines the four predefined strategies as constants, and the members that read the function
 * pointers. A null wake-up function drops the report, and a null cost function counts each object
 * as 1.
 */
#include "zorv/cache/strategy/strategy.h"

#include "zorv/databaseObject.h"

// Makes the compiler prove that the predefined strategies are initialised
// before any code runs, so no static initialiser elsewhere can see them unset.
#if defined(__clang__)
#define ZORV_CONSTINIT [[clang::require_constant_initialization]]
#elif defined(__GNUC__) && __GNUC__ >= 10
#define ZORV_CONSTINIT __constinit
#else
#define ZORV_CONSTINIT
#endif

namespace zorv {

ZORV_CONSTINIT const Strategy Strategy::eager(true, false, USImmed, RSDatabase, nullptr, nullptr, &Strategy::constCost);
ZORV_CONSTINIT const Strategy Strategy::lazy(true, false, USDeferred, RSCache, nullptr, nullptr, &Strategy::constCost);
ZORV_CONSTINIT const Strategy Strategy::async(true, false, USAsync, RSCache, nullptr, nullptr, &Strategy::constCost);
ZORV_CONSTINIT const Strategy Strategy::xAccess(true, true, USDeferred, RSCache, nullptr, nullptr, &Strategy::constCost);
ZORV_CONSTINIT const Strategy& Strategy::defaultStrategy = Strategy::lazy;

Strategy::~Strategy() = default;

void Strategy::wakeUpMaintainer(long costChange) const {
    // wakeUpData is only passed through to the listener, never read here.
    if (wakeUpFunction != nullptr) wakeUpFunction(wakeUpData, costChange);
}

// So an offline strategy, or one built without a cost function, counts each object as 1, the same
// as constCost.
long Strategy::cost(DatabaseObject& obj) const { return costFunction != nullptr ? costFunction(obj) : 1; }

void Strategy::set(bool newLoadWait, bool newLoadLocking, UpdatingStrategy newUStrat, ReadingStrategy newRStrat) {
    loadWait = newLoadWait;
    loadLocking = newLoadLocking;
    uStrat = newUStrat;
    rStrat = newRStrat;
}

// Only the two functions are cleared; the four policy values keep their settings.
void Strategy::offline() {
    costFunction = nullptr;
    wakeUpFunction = nullptr;
}

long Strategy::constCost(DatabaseObject&) { return 1; }

long Strategy::memoryCost(DatabaseObject& obj) { return obj.getMemCost(); }

} // namespace zorv
