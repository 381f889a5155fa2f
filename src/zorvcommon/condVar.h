// A condition variable with its own mutex.
//
// Waits are entered with the mutex held (lock()), release it while waiting
// and return with it held. Deadlines are TimeStamps on the monotonic clock,
// so a change of the wall clock never shortens or stretches a wait.
// `signal` wakes one waiter, `broadcast` all. Spurious wake-ups are possible:
// callers wait in a loop over their own predicate.
#pragma once

#include <pthread.h>

#include "zorvcommon/threadSafety.h"
#include "zorvcommon/timeStamp.h"

namespace zorv {

class ZORV_CAPABILITY("mutex") CondVar {
public:
    CondVar();
    ~CondVar();
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // Inline: a cache takes and gives back its lock on every access.
    void lock() ZORV_ACQUIRE() { pthread_mutex_lock(&m); }
    void unlock() ZORV_RELEASE() { pthread_mutex_unlock(&m); }
    void signal();
    void broadcast();
    void wait() ZORV_REQUIRES(this);
    // False when the deadline passed without a signal.
    bool wait(const TimeStamp& deadline) ZORV_REQUIRES(this);

private:
    pthread_mutex_t m;
    pthread_cond_t c;
};

} // namespace zorv
