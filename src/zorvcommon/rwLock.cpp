/*
 * Each method forwards to the matching pthread_rwlock call; only tryWLock passes its result on,
 * true when the call returns 0.
 */
#include "zorvcommon/rwLock.h"

namespace zorv {

RWLock::RWLock() { pthread_rwlock_init(&l, nullptr); }
RWLock::~RWLock() { pthread_rwlock_destroy(&l); }
void RWLock::rlock() { pthread_rwlock_rdlock(&l); }
void RWLock::wlock() { pthread_rwlock_wrlock(&l); }
bool RWLock::tryWLock() { return pthread_rwlock_trywrlock(&l) == 0; }
void RWLock::unlock() { pthread_rwlock_unlock(&l); }

} // namespace zorv
