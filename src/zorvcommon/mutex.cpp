#include "zorvcommon/mutex.h"

namespace zorv {

Mutex::Mutex() { pthread_mutex_init(&m, nullptr); }
Mutex::~Mutex() { pthread_mutex_destroy(&m); }
void Mutex::lock() { pthread_mutex_lock(&m); }
void Mutex::unlock() { pthread_mutex_unlock(&m); }
bool Mutex::tryLock() { return pthread_mutex_trylock(&m) == 0; }

} // namespace zorv
