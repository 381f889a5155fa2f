#include "zorvcommon/rwxLock.h"

#include "zorvcommon/trace.h"

namespace zorv {

RWXLock::RWXLock() {
    pthread_mutex_init(&m, nullptr);
    pthread_cond_init(&released, nullptr);
}

RWXLock::~RWXLock() {
    pthread_cond_destroy(&released);
    pthread_mutex_destroy(&m);
}

void RWXLock::rlock() {
    pthread_mutex_lock(&m);
    if (excl != NONE) {
        ++waiters;
        while (excl != NONE) pthread_cond_wait(&released, &m);
        --waiters;
    }
    ++shared;
    pthread_mutex_unlock(&m);
}

void RWXLock::takeAlone(int mode) {
    pthread_mutex_lock(&m);
    if (excl != NONE || shared > 0) {
        ++waiters;
        while (excl != NONE || shared > 0) pthread_cond_wait(&released, &m);
        --waiters;
    }
    excl = static_cast<Excl>(mode);
    pthread_mutex_unlock(&m);
}

void RWXLock::wlock() { takeAlone(WRITE); }
void RWXLock::xlock() { takeAlone(EXCLUSIVE); }

bool RWXLock::tryRLock() {
    pthread_mutex_lock(&m);
    const bool ok = excl == NONE;
    if (ok) ++shared;
    pthread_mutex_unlock(&m);
    return ok;
}

bool RWXLock::tryWLock() {
    pthread_mutex_lock(&m);
    const bool ok = excl == NONE && shared == 0;
    if (ok) excl = WRITE;
    pthread_mutex_unlock(&m);
    return ok;
}

bool RWXLock::tryXLock() {
    pthread_mutex_lock(&m);
    const bool free = excl == NONE && shared == 0;
    if (free) excl = EXCLUSIVE;
    pthread_mutex_unlock(&m);
    return free;
}

void RWXLock::unlock() {
    pthread_mutex_lock(&m);
    if (excl != NONE) {
        excl = NONE;
    } else {
        ZORV_ASSERT(shared > 0);
        --shared;
    }
    const bool nowFree = excl == NONE && shared == 0;
    pthread_mutex_unlock(&m);
    // Waiters need either no write/exclusive hold (readers) or no hold at
    // all (writers); both can only change when the lock became free.
    if (nowFree) pthread_cond_broadcast(&released);
}

int RWXLock::getSharedCount() const {
    pthread_mutex_lock(&m);
    int n = shared;
    pthread_mutex_unlock(&m);
    return n;
}

bool RWXLock::isHeldExclusively() const {
    pthread_mutex_lock(&m);
    bool r = excl != NONE;
    pthread_mutex_unlock(&m);
    return r;
}

int RWXLock::getWaiterCount() const {
    pthread_mutex_lock(&m);
    int n = waiters;
    pthread_mutex_unlock(&m);
    return n;
}

bool RWXLock::isFree() const {
    pthread_mutex_lock(&m);
    bool r = excl == NONE && shared == 0;
    pthread_mutex_unlock(&m);
    return r;
}

} // namespace zorv
