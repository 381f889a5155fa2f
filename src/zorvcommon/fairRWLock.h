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
// Taking and giving back holds acquires and releases (memory order), as a
// mutex does. Every call of a cached connection takes and gives back a read
// hold, so the holds live in one atomic word (`state`): a read or write hold
// that needs no wait, and giving a hold back, is one atomic operation with
// no mutex and no wake-up unless a thread waits. A first read hold reads
// the word, and when no writer keeps it out adds itself (fetch_add, which
// never has to be tried again when other readers come and go); a writer
// that came between makes it take itself out again, waking the writer when
// that count was the last it waited for. A thread that finds a writer
// waits among the waiting readers (or, as tryRLock, fails) without
// touching the count. The mutex `m` and the two condition variables serve
// only threads that wait.
//
// A thread's nested read holds are counted by the thread alone: the word
// counts its first hold, so a nested hold and its release touch no shared
// memory.
//
// The word: bits 0-23 threads holding read holds (and, for a moment, a
// reader a writer came before), bit 24 the write hold, bits 25-39 threads
// waiting in wlock, bits 40-63 threads waiting for a read hold. A waiter
// counts itself in under `m` before it looks at the holds, so a release
// that unblocks it sees it and wakes it under `m`: no wake-up is lost.
// `writer` names the write hold's thread while it is taken, and no thread
// (0) just before it is given back, so no thread mistakes an old holder's
// name for its own.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "zorvcommon/mutex.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class ZORV_CAPABILITY("rwlock") FairRWLock {
public:
    FairRWLock();
    ~FairRWLock();
    FairRWLock(const FairRWLock&) = delete;
    FairRWLock& operator=(const FairRWLock&) = delete;

    void rlock() ZORV_ACQUIRE_SHARED();
    void rlockAhead() ZORV_ACQUIRE_SHARED();
    bool tryRLock() ZORV_TRY_ACQUIRE_SHARED(true);
    void wlock() ZORV_ACQUIRE();
    bool tryWLock() ZORV_TRY_ACQUIRE(true);
    void unlock() ZORV_RELEASE_GENERIC();

    // True while some thread waits for the write hold.
    bool isWriterWaiting();
    // True while some thread waits for a read hold.
    bool isReaderWaiting();

private:
    static constexpr uint64_t READ_ONE = 1;
    static constexpr uint64_t READ_MASK = (1ULL << 24) - 1;
    static constexpr uint64_t WRITING = 1ULL << 24;
    static constexpr uint64_t WW_ONE = 1ULL << 25;
    static constexpr uint64_t WW_MASK = ((1ULL << 40) - 1) & ~((1ULL << 25) - 1);
    static constexpr uint64_t WR_ONE = 1ULL << 40;
    static constexpr uint64_t WR_MASK = ~((1ULL << 40) - 1);

    // Takes a read hold; waits while a writer holds the lock, and also while
    // one waits unless `ahead` or the calling thread already reads.
    bool readHold(bool ahead, bool wait);
    // readHold for a thread whose table of holds is full.
    bool readHoldBeyondTable(bool ahead, bool wait);
    // The calling thread's first hold counted in the word; when a writer
    // holds the lock (or waits, unless `ahead`), with `wait` it waits for its
    // turn, else it fails.
    bool countIn(bool ahead, bool wait);
    // A count taken as a writer came: given back.
    void countOutAfterWriter();
    // A first hold counted out of the word; wakes a waiting writer when it
    // was the last.
    void countOut();
    // unlock of a hold the thread's table does not name.
    void unlockBeyondTable();
    static bool readBlocked(uint64_t s, bool mayPass) {
        return (s & WRITING) != 0 || ((s & WW_MASK) != 0 && !mayPass);
    }
    // readHold's wait, counted among the waiting readers.
    void waitForRead(bool mayPass);
    // Gives back the write hold when the calling thread has it; false when
    // it has not (another thread writes, and the caller holds a read hold).
    bool unlockOwnWrite();
    // Wakes, under m, the threads a release may have unblocked.
    void wake(bool writers, bool readers);

    std::atomic<uint64_t> state{0};
    std::atomic<pthread_t> writer{0}; // the write hold's thread while taken
    Mutex m;                          // only for waiting
    pthread_cond_t readersGo;
    pthread_cond_t writersGo;
};

} // namespace zorv
