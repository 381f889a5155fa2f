// A reader-writer lock under which a waiting writer is not starved: once a
// writer waits, new readers wait behind it.
//
// Two kinds of reader still go ahead of a waiting writer, because making
// them wait could deadlock:
// - a thread that already holds a read hold of this lock and asks again
//   (the writer waits for that very hold);
// - a caller that asks with `rlockAhead`, because it holds something else
//   the writer's readers may be waiting for (the caller decides; it waits
//   only while a writer holds the lock).
// `tryRLock` takes a read hold only when it would not wait and no writer
// waits (a re-entrant read always succeeds); `tryWLock` takes the write hold
// only when nobody holds the lock. `unlock` gives back the calling thread's
// write hold when it has one, else one of its read holds.
//
// A thread holding the write hold must not ask for a read hold (it would
// wait for itself). Read holds are counted per thread, so a read hold must
// be given back by the thread that took it.
//
// Built on a pthread mutex and two condition variables (ThreadSanitizer
// sees every hand-over); all state is guarded by `m`.
#pragma once

#include <pthread.h>

namespace zorv {

class FairRWLock {
public:
    FairRWLock();
    ~FairRWLock();
    FairRWLock(const FairRWLock&) = delete;
    FairRWLock& operator=(const FairRWLock&) = delete;

    void rlock();
    void rlockAhead();
    bool tryRLock();
    void wlock();
    bool tryWLock();
    void unlock();

    // True while some thread waits for the write hold.
    bool isWriterWaiting();

private:
    // Takes a read hold; waits while a writer holds the lock, and also while
    // one waits unless `ahead` or the calling thread already reads.
    bool readHold(bool ahead, bool wait);

    pthread_mutex_t m;
    pthread_cond_t readersGo;
    pthread_cond_t writersGo;
    int readers = 0;        // read holds given out (all threads)
    int waitingWriters = 0; // threads blocked in wlock
    bool writing = false;   // the write hold is taken
    pthread_t writer{};     // its holder, valid while writing
};

} // namespace zorv
