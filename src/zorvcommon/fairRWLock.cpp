#include "zorvcommon/fairRWLock.h"

#include <utility>
#include <vector>

#include "zorvcommon/codePlacement.h"
#include "zorvcommon/lockGuard.h"

namespace zorv {

namespace {

// The read holds of the calling thread, per lock. A thread holds few locks
// at once: the first ones live in a fixed table, and a list takes more only
// once the table is full (so the list holds something only while the table
// is full). The table is built without code, so reaching it is one read of
// the thread's block: a thread-local variable with a constructor (the list)
// is reached through a guard and, from a shared library, a call. The table
// asks for a slot in the initial block, which a library loaded with the
// program (or a small one loaded later) gets.
struct OwnRead {
    const FairRWLock* lock;
    int count;
};
constexpr int tableSize = 8;
struct OwnReadTable {
    OwnRead entries[tableSize];
    int used;
};
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local OwnReadTable ownTable;
thread_local std::vector<OwnRead> ownOverflow;

int* ownReadCount(const FairRWLock* lock) {
    OwnReadTable& t = ownTable;
    for (int i = 0; i < t.used; ++i)
        if (t.entries[i].lock == lock) return &t.entries[i].count;
    if (t.used < tableSize) return nullptr;
    for (OwnRead& entry : ownOverflow)
        if (entry.lock == lock) return &entry.count;
    return nullptr;
}

// Room for one more lock's entry, made before the hold is taken: a failed
// allocation must not leave a hold nobody can give back. Only a thread that
// already reads more locks than the table holds needs the list.
ZORV_SLOW_PATH void reserveOwnReadInList() {
    std::vector<OwnRead>& more = ownOverflow;
    if (more.size() == more.capacity()) more.reserve(more.size() + 1);
}

inline void reserveOwnRead() {
    if (ownTable.used >= tableSize) reserveOwnReadInList();
}

// The first read hold of lock; within the room reserveOwnRead made.
void addOwnRead(const FairRWLock* lock) {
    OwnReadTable& t = ownTable;
    if (t.used < tableSize)
        t.entries[t.used++] = OwnRead{lock, 1};
    else
        ownOverflow.push_back(OwnRead{lock, 1});
}

// True when the calling thread gave back its last read hold of lock (the
// one the lock's state word counts); false when it holds more, or none.
bool dropOwnRead(const FairRWLock* lock) {
    OwnReadTable& t = ownTable;
    for (int i = 0; i < t.used; ++i) {
        if (t.entries[i].lock != lock) continue;
        if (--t.entries[i].count > 0) return false;
        t.entries[i] = t.entries[--t.used];
        if (t.used == tableSize - 1 && !ownOverflow.empty()) {
            // The table stays full while the list holds anything.
            t.entries[t.used++] = ownOverflow.back();
            ownOverflow.pop_back();
        }
        return true;
    }
    if (t.used < tableSize) return false;
    std::vector<OwnRead>& more = ownOverflow;
    for (auto it = more.begin(); it != more.end(); ++it) {
        if (it->lock != lock) continue;
        if (--it->count > 0) return false;
        more.erase(it);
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
    int* own = ownReadCount(this);
    if (own != nullptr) {
        // The state word counts this thread once, whatever its holds: no
        // writer can hold the lock meanwhile, so a nested hold is only counted.
        ++*own;
        return true;
    }
    reserveOwnRead();
    const bool mayPass = ahead;
    uint64_t s = state.load(std::memory_order_relaxed);
    bool taken = false;
    while (!readBlocked(s, mayPass))
        if (state.compare_exchange_weak(s, s + READ_ONE, std::memory_order_acquire, std::memory_order_relaxed)) {
            taken = true;
            break;
        }
    if (!taken) {
        if (!wait) return false;
        waitForRead(mayPass);
    }
    addOwnRead(this);
    return true;
}

ZORV_SLOW_PATH void FairRWLock::waitForRead(bool mayPass) {
    MutexGuard<Mutex> g(m);
    uint64_t s = state.fetch_add(WR_ONE, std::memory_order_relaxed) + WR_ONE;
    for (;;) {
        if (readBlocked(s, mayPass)) {
            pthread_cond_wait(&readersGo, m.native());
            s = state.load(std::memory_order_relaxed);
        } else if (state.compare_exchange_weak(s, s + READ_ONE - WR_ONE, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
            return;
        }
    }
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
    // A write hold is rare (a keeper's reconfiguration): read holds are told
    // from it by the state word alone, without asking who the caller is.
    if ((state.load(std::memory_order_relaxed) & WRITING) != 0 && unlockOwnWrite()) return;
    if (!dropOwnRead(this)) return; // nothing held by this thread, or a nested hold
    const uint64_t s = state.fetch_sub(READ_ONE, std::memory_order_release) - READ_ONE;
    if ((s & READ_MASK) == 0 && (s & WW_MASK) != 0) wake(true, (s & WR_MASK) != 0);
}

ZORV_SLOW_PATH bool FairRWLock::unlockOwnWrite() {
    // Only the holder itself sets `writer` to its name and back to 0.
    if (!pthread_equal(writer.load(std::memory_order_relaxed), pthread_self())) return false;
    writer.store(0, std::memory_order_relaxed);
    const uint64_t s = state.fetch_and(~WRITING, std::memory_order_release) & ~WRITING;
    // Writers first: readers that may go ahead are woken too and look again.
    if ((s & (WW_MASK | WR_MASK)) != 0) wake((s & WW_MASK) != 0, (s & WR_MASK) != 0);
    return true;
}

void FairRWLock::wake(bool writers, bool readers) {
    MutexGuard<Mutex> g(m);
    if (writers) pthread_cond_signal(&writersGo);
    if (readers) pthread_cond_broadcast(&readersGo);
}

bool FairRWLock::isWriterWaiting() { return (state.load(std::memory_order_acquire) & WW_MASK) != 0; }
bool FairRWLock::isReaderWaiting() { return (state.load(std::memory_order_acquire) & WR_MASK) != 0; }

} // namespace zorv
