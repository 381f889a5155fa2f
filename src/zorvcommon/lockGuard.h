// Scoped holds for the library's locks. Each guard takes its hold in the
// constructor and gives it back in the destructor, unless released early.
//   MutexGuard<Mutex>/<CondVar>  lock()/unlock()
//   ReadGuard<RWLock>/<RWXLock>  rlock()/unlock()
//   WriteGuard<RWLock>/<RWXLock> wlock()/unlock()
// A guard built with `adoptHold` takes over a hold the caller already has
// (after a successful tryLock/tryWLock) and only gives it back.
#pragma once

namespace zorv {

struct AdoptHold {};
constexpr AdoptHold adoptHold{};

template <class L, void (L::*Acquire)()>
class ScopedHold {
public:
    explicit ScopedHold(L& lock) : l(&lock) { (l->*Acquire)(); }
    ScopedHold(L& lock, AdoptHold) : l(&lock) {}
    ~ScopedHold() { release(); }
    ScopedHold(const ScopedHold&) = delete;
    ScopedHold& operator=(const ScopedHold&) = delete;

    void release() {
        if (l != nullptr) {
            l->unlock();
            l = nullptr;
        }
    }

private:
    L* l;
};

template <class L> using MutexGuard = ScopedHold<L, &L::lock>;
template <class L> using ReadGuard = ScopedHold<L, &L::rlock>;
template <class L> using WriteGuard = ScopedHold<L, &L::wlock>;

} // namespace zorv
