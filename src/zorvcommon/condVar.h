// A condition variable with its own mutex.
//
// Waits are entered with the mutex held (lock()), release it while waiting
// and return with it held. Deadlines are TimeStamps on the monotonic clock,
// so a change of the wall clock never shortens or stretches a wait.
// `signal` wakes one waiter, `broadcast` all. Spurious wake-ups are possible:
// callers wait in a loop over their own predicate.
// Made with `onSelfWait`, the mutex is owner-checked (see Mutex): a lock by
// the thread that holds it calls onSelfWait, which throws, instead of
// waiting for ever; a waiting thread does not hold it.
#pragma once

#include <pthread.h>

#include "zorvcommon/mutex.h"
#include "zorvcommon/threadSafety.h"
#include "zorvcommon/timeStamp.h"

namespace zorv {

class ZORV_CAPABILITY("mutex") CondVar {
public:
    CondVar();
    explicit CondVar(void (*onSelfWait)());
    ~CondVar();
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // Inline: a cache takes and gives back its lock on every access. The
    // analysis sees this class as the capability, not its mutex.
    void lock() ZORV_ACQUIRE() ZORV_NO_THREAD_SAFETY_ANALYSIS { m.lock(); }
    void unlock() ZORV_RELEASE() ZORV_NO_THREAD_SAFETY_ANALYSIS { m.unlock(); }
    void signal();
    void broadcast();
    void wait() ZORV_REQUIRES(this);
    // False when the deadline passed without a signal.
    bool wait(const TimeStamp& deadline) ZORV_REQUIRES(this);

private:
    void init();

    Mutex m;
    pthread_cond_t c;
};

} // namespace zorv
