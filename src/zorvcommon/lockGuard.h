// Scoped holds for the library's locks. Each guard takes its hold in the
// constructor and gives it back in the destructor, unless released early.
//   MutexGuard<Mutex>/<CondVar>  lock()/unlock()
//   ReadGuard<RWLock>/<RWXLock>  rlock()/unlock()
//   WriteGuard<RWLock>/<RWXLock> wlock()/unlock()
// A guard built with `adoptHold` takes over a hold the caller already has
// (after a successful tryLock/tryWLock) and only gives it back.
// The guards are scoped capabilities for the thread-safety analysis: what a
// field guarded by the lock needs is there while the guard lives and holds.
#pragma once

#include "zorvcommon/threadSafety.h"

namespace zorv {

struct AdoptHold {};
constexpr AdoptHold adoptHold{};

// A guard's early or final give-back: once only.
template <class L>
void giveBackHold(L*& l) ZORV_NO_THREAD_SAFETY_ANALYSIS {
    if (l != nullptr) {
        l->unlock();
        l = nullptr;
    }
}

// A write (exclusive) hold: lock()/wlock(), then unlock().
template <class L, void (L::*Acquire)()>
class ZORV_SCOPED_CAPABILITY ScopedHold {
public:
    explicit ScopedHold(L& lock) ZORV_ACQUIRE(lock) : l(&lock) { (l->*Acquire)(); }
    ScopedHold(L& lock, AdoptHold) ZORV_REQUIRES(lock) : l(&lock) {}
    ~ScopedHold() ZORV_RELEASE() { release(); }
    ScopedHold(const ScopedHold&) = delete;
    ScopedHold& operator=(const ScopedHold&) = delete;

    // The analysis cannot see that `l` names the lock and is null once given
    // back; the annotations on the class say what it holds.
    void release() ZORV_RELEASE() ZORV_NO_THREAD_SAFETY_ANALYSIS { giveBackHold(l); }

private:
    L* l;
};

// A read (shared) hold: rlock(), then unlock().
template <class L>
class ZORV_SCOPED_CAPABILITY ScopedReadHold {
public:
    explicit ScopedReadHold(L& lock) ZORV_ACQUIRE_SHARED(lock) : l(&lock) { l->rlock(); }
    ScopedReadHold(L& lock, AdoptHold) ZORV_REQUIRES_SHARED(lock) : l(&lock) {}
    ~ScopedReadHold() ZORV_RELEASE() { release(); }
    ScopedReadHold(const ScopedReadHold&) = delete;
    ScopedReadHold& operator=(const ScopedReadHold&) = delete;

    void release() ZORV_RELEASE() ZORV_NO_THREAD_SAFETY_ANALYSIS { giveBackHold(l); }

private:
    L* l;
};

template <class L> using MutexGuard = ScopedHold<L, &L::lock>;
template <class L> using ReadGuard = ScopedReadHold<L>;
template <class L> using WriteGuard = ScopedHold<L, &L::wlock>;

} // namespace zorv
