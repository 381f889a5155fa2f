#include "zorvcommon/mutex.h"

#include <exception>

namespace zorv {

namespace {
// The calling thread's token: the address of a variable of its own.
// __thread in the initial-exec model: its address is an offset from the
// thread pointer, found without a call to the resolver of thread-local
// storage on every lock and unlock.
__attribute__((tls_model("initial-exec"))) __thread char token;
const void* threadToken() { return &token; }
} // namespace

Mutex::Mutex() { pthread_mutex_init(&m, nullptr); }
Mutex::Mutex(bool adaptive) { init(adaptive); }
Mutex::Mutex(bool adaptive, void (*onSelfWait)()) : onSelfWait(onSelfWait) { init(adaptive); }

void Mutex::init(bool adaptive) {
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
bool Mutex::tryLock() {
    if (pthread_mutex_trylock(&m) != 0) return false;
    if (onSelfWait != nullptr) owner.store(threadToken(), std::memory_order_relaxed);
    return true;
}

void Mutex::retakenByWait() {
    if (onSelfWait != nullptr) owner.store(threadToken(), std::memory_order_relaxed);
}

bool Mutex::heldByCallingThread() const {
    return onSelfWait != nullptr && owner.load(std::memory_order_relaxed) == threadToken();
}

void Mutex::lockChecked() {
    const void* self = threadToken();
    if (owner.load(std::memory_order_relaxed) == self) {
        onSelfWait();
        std::terminate(); // it must throw: waiting here would be for ever
    }
    pthread_mutex_lock(&m);
    owner.store(self, std::memory_order_relaxed);
}

} // namespace zorv
