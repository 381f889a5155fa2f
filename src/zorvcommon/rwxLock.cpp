#include "zorvcommon/rwxLock.h"

#include "zorvcommon/lockGuard.h"
#include "zorvcommon/trace.h"

namespace zorv {

RWXLock::RWXLock() { pthread_cond_init(&released, nullptr); }

RWXLock::~RWXLock() { pthread_cond_destroy(&released); }

void RWXLock::waitAndTake(uint64_t hold) {
    const bool shared = hold == SHARED_ONE;
    const uint64_t blocking = shared ? ALONE_BITS : HOLD_MASK;
    MutexGuard<Mutex> g(m);
    // Counted in before looking: a release that frees the lock from here on
    // sees the waiter and broadcasts under m, so the wait below cannot miss it.
    uint64_t s = state.fetch_add(WAITER_ONE, std::memory_order_relaxed) + WAITER_ONE;
    for (;;) {
        if ((s & blocking) != 0) {
            pthread_cond_wait(&released, m.native());
            s = state.load(std::memory_order_relaxed);
            continue;
        }
        const uint64_t next = (shared ? s + SHARED_ONE : s | hold) - WAITER_ONE;
        if (state.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_relaxed)) break;
    }
}

void RWXLock::wakeWaiters() {
    MutexGuard<Mutex> g(m);
    pthread_cond_broadcast(&released);
}

void RWXLock::unlockWithoutHold() { trace::fail(__FILE__, __LINE__, __func__, "ASSERT failed: shared > 0"); }

} // namespace zorv
