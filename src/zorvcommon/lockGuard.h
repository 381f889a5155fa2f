// Scoped holds for the library's locks. Each guard takes its hold in the
// constructor and gives it back in the destructor, unless released early.
//   MutexGuard<Mutex>/<CondVar>  lock()/unlock()
//   ReadGuard<RWLock>/<RWXLock>  rlock()/unlock()
//   WriteGuard<RWLock>/<RWXLock> wlock()/unlock()
#pragma once

namespace zorv {

template <class L, void (L::*Acquire)()>
class ScopedHold {
public:
    explicit ScopedHold(L& lock) : l(&lock) { (l->*Acquire)(); }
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
