// A reader-writer lock: several readers at once, a writer excludes everyone.
// `unlock` gives back whichever mode the calling thread holds. Built on
// pthread_rwlock, so a write hold must be given back by the thread that took
// it; readers are preferred (a waiting writer does not stop new readers).
#pragma once

#include <pthread.h>

namespace zorv {

class RWLock {
public:
    RWLock();
    ~RWLock();
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    void rlock();
    void wlock();
    void unlock();

private:
    pthread_rwlock_t l;
};

} // namespace zorv
