// A reader-writer lock: several readers at once, a writer excludes everyone.
// `unlock` gives back whichever mode the calling thread holds. Built on
// pthread_rwlock, so a write hold must be given back by the thread that took
// it; readers are preferred (a waiting writer does not stop new readers).
// `tryWLock` takes the write hold only when nobody holds the lock and never
// waits; it also fails when the calling thread holds the lock itself, so a
// caller that may already be inside never waits for itself.
// (FairRWLock is the variant where a waiting writer holds off new readers.)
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
    bool tryWLock();
    void unlock();

private:
    pthread_rwlock_t l;
};

} // namespace zorv
