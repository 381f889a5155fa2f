// Where a cache keeper reads the time and parks its maintainer thread.
//
// The keeper never calls the system clock or waits with a deadline itself:
// it asks its clock, so a test can give it a clock that stands still, read
// the deadline the thread parks on, and decide when the time has come.
//
//   now   the current time
//   park  waits on cond, whose lock the caller holds, until deadline or a
//         wake-up of cond; returns with the lock held again. False when the
//         deadline has passed, true otherwise (woken, or woken spuriously:
//         the caller checks its own condition and parks again).
//
// The system clock is `KeeperClock::system()`: the monotonic clock of
// TimeStamp and a timed wait of CondVar.
// Thread-safety: the keeper calls both operations from any of its threads;
// implementations must allow that.
#pragma once

#include "zorvcommon/condVar.h"
#include "zorvcommon/threadSafety.h"
#include "zorvcommon/timeStamp.h"

namespace zorv {

class KeeperClock {
public:
    KeeperClock() = default;
    KeeperClock(const KeeperClock&) = delete;
    KeeperClock& operator=(const KeeperClock&) = delete;
    virtual ~KeeperClock();

    virtual TimeStamp now();
    virtual bool park(CondVar& cond, const TimeStamp& deadline) ZORV_REQUIRES(cond);

    // The process's system clock; never destroyed.
    static KeeperClock& system();
};

} // namespace zorv
