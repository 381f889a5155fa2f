#include "zorvcommon/fairRWLock.h"

#include <utility>
#include <vector>

#include "zorvcommon/lockGuard.h"

namespace zorv {

namespace {

// The read holds of the calling thread, per lock. A thread holds few locks
// at once, so a short list beats a map. Reaching a thread-local variable of
// a shared library is a call (the general TLS model) unless the library asks
// for a slot in the initial block, which a library loaded with the program
// (or a small one loaded later) gets.
typedef std::vector<std::pair<const FairRWLock*, int>> OwnReads;
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local OwnReads ownReads;

int* ownReadCount(OwnReads& reads, const FairRWLock* lock) {
    for (auto& entry : reads)
        if (entry.first == lock) return &entry.second;
    return nullptr;
}

// False when the calling thread holds no read hold of lock.
bool dropOwnRead(OwnReads& reads, const FairRWLock* lock) {
    for (auto it = reads.begin(); it != reads.end(); ++it) {
        if (it->first != lock) continue;
        if (--it->second == 0) reads.erase(it);
        return true;
    }
    return false;
}

} // namespace

FairRWLock::FairRWLock() {
    pthread_cond_init(&readersGo, nullptr);
    pthread_cond_init(&writersGo, nullptr);
}

FairRWLock::~FairRWLock() {
    pthread_cond_destroy(&writersGo);
    pthread_cond_destroy(&readersGo);
}

bool FairRWLock::readHold(bool ahead, bool wait) {
    OwnReads& reads = ownReads;
    int* own = ownReadCount(reads, this);
    // Room made before the hold: a failed allocation must not leave a hold
    // nobody can give back.
    if (own == nullptr && reads.size() == reads.capacity()) reads.reserve(reads.size() + 1);
    const bool mayPass = ahead || own != nullptr;
    auto blocked = [mayPass](uint64_t s) { return (s & WRITING) != 0 || ((s & WW_MASK) != 0 && !mayPass); };
    uint64_t s = state.load(std::memory_order_relaxed);
    bool taken = false;
    while (!blocked(s))
        if (state.compare_exchange_weak(s, s + READ_ONE, std::memory_order_acquire, std::memory_order_relaxed)) {
            taken = true;
            break;
        }
    if (!taken) {
        if (!wait) return false;
        MutexGuard<Mutex> g(m);
        s = state.fetch_add(WR_ONE, std::memory_order_relaxed) + WR_ONE;
        for (;;) {
            if (blocked(s)) {
                pthread_cond_wait(&readersGo, m.native());
                s = state.load(std::memory_order_relaxed);
            } else if (state.compare_exchange_weak(s, s + READ_ONE - WR_ONE, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
                break;
            }
        }
    }
    if (own != nullptr)
        ++*own;
    else
        reads.emplace_back(this, 1); // within the capacity made above
    return true;
}

void FairRWLock::rlock() { readHold(false, true); }
void FairRWLock::rlockAhead() { readHold(true, true); }
bool FairRWLock::tryRLock() { return readHold(false, false); }

void FairRWLock::wlock() {
    if (tryWLock()) return;
    {
        MutexGuard<Mutex> g(m);
        uint64_t s = state.fetch_add(WW_ONE, std::memory_order_relaxed) + WW_ONE;
        for (;;) {
            if ((s & (WRITING | READ_MASK)) != 0) {
                pthread_cond_wait(&writersGo, m.native());
                s = state.load(std::memory_order_relaxed);
            } else if (state.compare_exchange_weak(s, (s | WRITING) - WW_ONE, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
                break;
            }
        }
    }
    writer.store(pthread_self(), std::memory_order_relaxed);
}

bool FairRWLock::tryWLock() {
    uint64_t s = state.load(std::memory_order_relaxed);
    while ((s & (WRITING | READ_MASK)) == 0)
        if (state.compare_exchange_weak(s, s | WRITING, std::memory_order_acquire, std::memory_order_relaxed)) {
            writer.store(pthread_self(), std::memory_order_relaxed);
            return true;
        }
    return false;
}

void FairRWLock::unlock() {
    const pthread_t self = pthread_self();
    // Only the holder itself sets `writer` to its name and back to 0.
    if ((state.load(std::memory_order_relaxed) & WRITING) != 0 &&
        pthread_equal(writer.load(std::memory_order_relaxed), self)) {
        writer.store(0, std::memory_order_relaxed);
        const uint64_t s = state.fetch_and(~WRITING, std::memory_order_release) & ~WRITING;
        // Writers first: readers that may go ahead are woken too and look again.
        if ((s & (WW_MASK | WR_MASK)) != 0) wake((s & WW_MASK) != 0, (s & WR_MASK) != 0);
        return;
    }
    if (!dropOwnRead(ownReads, this)) return; // nothing held by this thread
    const uint64_t s = state.fetch_sub(READ_ONE, std::memory_order_release) - READ_ONE;
    if ((s & READ_MASK) == 0 && (s & WW_MASK) != 0) wake(true, (s & WR_MASK) != 0);
}

void FairRWLock::wake(bool writers, bool readers) {
    MutexGuard<Mutex> g(m);
    if (writers) pthread_cond_signal(&writersGo);
    if (readers) pthread_cond_broadcast(&readersGo);
}

bool FairRWLock::isWriterWaiting() { return (state.load(std::memory_order_acquire) & WW_MASK) != 0; }

} // namespace zorv
