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

#include "zorvcommon/threadSafety.h"

namespace zorv {

class ZORV_CAPABILITY("rwlock") RWLock {
public:
    RWLock();
    ~RWLock();
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    void rlock() ZORV_ACQUIRE_SHARED();
    void wlock() ZORV_ACQUIRE();
    bool tryWLock() ZORV_TRY_ACQUIRE(true);
    void unlock() ZORV_RELEASE_GENERIC();

private:
    pthread_rwlock_t l;
};

} // namespace zorv
