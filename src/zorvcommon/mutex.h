// A plain, non-recursive mutex over pthreads (so ThreadSanitizer sees it).
// Not copyable. Use MutexGuard (lockGuard.h) rather than lock/unlock pairs.
#pragma once

#include <pthread.h>

namespace zorv {

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();
    bool tryLock();

    pthread_mutex_t* native() { return &m; }

private:
    pthread_mutex_t m;
};

} // namespace zorv
