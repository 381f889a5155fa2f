/*
 * Pairs a pthread condition variable bound to CLOCK_MONOTONIC with the library's Mutex. Each wait
 * hands pthread the mutex's native handle and afterwards tells the Mutex it is held again, so its
 * owner check stays right.
 */
#include "zorvcommon/condVar.h"

#include <cerrno>
#include <climits>
#include <ctime>

namespace zorv {

CondVar::CondVar() { init(); }

CondVar::CondVar(void (*onSelfWait)()) : m(false, onSelfWait) { init(); }

void CondVar::init() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Timed waits read their deadline on this clock, so a TimeStamp from the wall clock would
    // misplace it.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&c, &attr);
    pthread_condattr_destroy(&attr);
}

CondVar::~CondVar() { pthread_cond_destroy(&c); }

void CondVar::signal() { pthread_cond_signal(&c); }
void CondVar::broadcast() { pthread_cond_broadcast(&c); }

void CondVar::wait() {
    pthread_cond_wait(&c, m.native());
    // pthread released and retook the lock outside Mutex's own lock and unlock, so the Mutex's
    // record of its owner must be restored here.
    m.retakenByWait();
}

bool CondVar::wait(const TimeStamp& deadline) {
    struct timespec ts;
    ts.tv_sec = deadline.tv.tv_sec;
    // Microseconds become nanoseconds: for example, 250000 us gives 250000000 ns.
    ts.tv_nsec = deadline.tv.tv_usec * 1000L;
    // Any result other than ETIMEDOUT counts as signalled, including a spurious wake-up, so
    // callers still check their predicate.
    const bool signalled = pthread_cond_timedwait(&c, m.native(), &ts) != ETIMEDOUT;
    m.retakenByWait();
    return signalled;
}

} // namespace zorv
