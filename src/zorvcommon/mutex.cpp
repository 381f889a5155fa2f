#include "zorvcommon/mutex.h"

namespace zorv {

Mutex::Mutex() { pthread_mutex_init(&m, nullptr); }

Mutex::Mutex(bool adaptive) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    if (adaptive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#else
    (void)adaptive;
#endif
    pthread_mutex_init(&m, &attr);
    pthread_mutexattr_destroy(&attr);
}
Mutex::~Mutex() { pthread_mutex_destroy(&m); }
bool Mutex::tryLock() { return pthread_mutex_trylock(&m) == 0; }

} // namespace zorv
