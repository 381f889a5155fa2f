// A plain, non-recursive mutex over pthreads (so ThreadSanitizer sees it).
// Not copyable. Use MutexGuard (lockGuard.h) rather than lock/unlock pairs.
#pragma once

#include <pthread.h>

#include "zorvcommon/threadSafety.h"

namespace zorv {

class ZORV_CAPABILITY("mutex") Mutex {
public:
    Mutex();
    // adaptive: a locker spins briefly before it sleeps; for locks held for
    // a few instructions by many threads, where sleeping costs more than the
    // wait.
    explicit Mutex(bool adaptive);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Inline: a statement takes and gives back several locks.
    void lock() ZORV_ACQUIRE() { pthread_mutex_lock(&m); }
    void unlock() ZORV_RELEASE() { pthread_mutex_unlock(&m); }
    bool tryLock() ZORV_TRY_ACQUIRE(true);

    pthread_mutex_t* native() { return &m; }

private:
    pthread_mutex_t m;
};

} // namespace zorv
