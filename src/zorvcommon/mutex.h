// A plain, non-recursive mutex over pthreads (so ThreadSanitizer sees it).
// Not copyable. Use MutexGuard (lockGuard.h) rather than lock/unlock pairs.
//
// Owner-checked (made with `onSelfWait`): it knows the thread that holds
// it, and a lock by that thread calls onSelfWait, which throws, instead of
// waiting for ever (for a lock that code the holder calls out to may take
// again). That costs a check and a store per lock and unlock; a plain one
// pays a test of the function pointer. A CondVar waiting on it (which gives
// it up and takes it back behind the holder's back) names the holder again
// after the wait (retakenByWait).
#pragma once

#include <pthread.h>

#include <atomic>

#include "zorvcommon/threadSafety.h"

namespace zorv {

class ZORV_CAPABILITY("mutex") Mutex {
public:
    Mutex();
    // adaptive: a locker spins briefly before it sleeps; for locks held for
    // a few instructions by many threads, where sleeping costs more than the
    // wait.
    explicit Mutex(bool adaptive);
    // Owner-checked; onSelfWait must throw (should it return, the process
    // ends).
    Mutex(bool adaptive, void (*onSelfWait)());
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Inline: a statement takes and gives back several locks.
    void lock() ZORV_ACQUIRE() {
        if (onSelfWait != nullptr)
            lockChecked();
        else
            pthread_mutex_lock(&m);
    }
    void unlock() ZORV_RELEASE() {
        if (onSelfWait != nullptr) owner.store(nullptr, std::memory_order_relaxed);
        pthread_mutex_unlock(&m);
    }
    bool tryLock() ZORV_TRY_ACQUIRE(true);
    // Owner-checked: whether the calling thread holds it (false for a plain
    // one).
    bool heldByCallingThread() const;

    pthread_mutex_t* native() { return &m; }
    // After a condition variable's wait on native(), by the holder: the
    // mutex is the holder's again (whoever took it meanwhile named itself;
    // while the holder waits, nobody asks on its behalf).
    void retakenByWait();

private:
    void init(bool adaptive);
    void lockChecked() ZORV_ACQUIRE();

    pthread_mutex_t m;
    void (*const onSelfWait)() = nullptr;
    // Owner-checked: a token of the holding thread, null while free; written
    // by the holder only, so it names the calling thread only while that
    // thread holds the mutex.
    std::atomic<const void*> owner{nullptr};
};

} // namespace zorv
