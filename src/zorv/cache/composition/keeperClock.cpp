#include "zorv/cache/composition/keeperClock.h"

#include "zorvcommon/condVar.h"

namespace zorv {

KeeperClock::~KeeperClock() = default;

TimeStamp KeeperClock::now() { return TimeStamp::now(); }

bool KeeperClock::park(CondVar& cond, const TimeStamp& deadline) {
    // A wait that reports a time-out early (or a spurious wake-up) is judged
    // by the clock itself.
    cond.wait(deadline);
    return now() < deadline;
}

KeeperClock& KeeperClock::system() {
    static KeeperClock* const clock = new KeeperClock();
    return *clock;
}

} // namespace zorv
