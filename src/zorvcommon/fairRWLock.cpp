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

// The calling thread's count of its holds of lock in the list, or null.
// Only a thread whose table is full has any there.
ZORV_SLOW_PATH int* ownReadCountInList(const FairRWLock* lock) {
    for (OwnRead& entry : ownOverflow)
        if (entry.lock == lock) return &entry.count;
    return nullptr;
}

// Room for one more lock's entry in the list, made before the hold is taken:
// a failed allocation must not leave a hold nobody can give back.
ZORV_SLOW_PATH void reserveOwnReadInList() {
    std::vector<OwnRead>& more = ownOverflow;
    if (more.size() == more.capacity()) more.reserve(more.size() + 1);
}

// A table entry was just given up: the table stays full while the list
// holds anything.
ZORV_SLOW_PATH void refillOwnTable() {
    OwnReadTable& t = ownTable;
    if (ownOverflow.empty()) return;
    t.entries[t.used++] = ownOverflow.back();
    ownOverflow.pop_back();
}

// The last hold of lock in the list given back; false when the list holds
// no hold of it, or this was a nested one.
ZORV_SLOW_PATH bool dropOwnReadInList(const FairRWLock* lock, bool& found) {
    std::vector<OwnRead>& more = ownOverflow;
    for (auto it = more.begin(); it != more.end(); ++it) {
        if (it->lock != lock) continue;
        found = true;
        if (--it->count > 0) return false;
        more.erase(it);
        return true;
    }
    found = false;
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

inline bool FairRWLock::readHold(bool ahead, bool wait) {
    OwnReadTable& t = ownTable;
    for (int i = 0; i < t.used; ++i)
        if (t.entries[i].lock == this) {
            // The state word counts this thread once, whatever its holds: no
            // writer can hold the lock meanwhile, so a nested hold is only counted.
            ++t.entries[i].count;
            return true;
        }
    if (t.used == tableSize) return readHoldBeyondTable(ahead, wait);
    if (!countIn(ahead, wait)) return false;
    t.entries[t.used++] = OwnRead{this, 1};
    return true;
}

ZORV_SLOW_PATH bool FairRWLock::readHoldBeyondTable(bool ahead, bool wait) {
    if (int* own = ownReadCountInList(this)) {
        ++*own;
        return true;
    }
    reserveOwnReadInList();
    if (!countIn(ahead, wait)) return false;
    ownOverflow.push_back(OwnRead{this, 1}); // within the room reserved: cannot fail
    return true;
}

inline bool FairRWLock::countIn(bool ahead, bool wait) {
    // One atomic operation, which never has to be tried again as a compare
    // and swap must when other readers come and go. The plain read first
    // keeps a thread that finds a writer from touching the count: a writer
    // waits for a moment when no thread counts.
    if (!readBlocked(state.load(std::memory_order_relaxed), ahead)) {
        const uint64_t s = state.fetch_add(READ_ONE, std::memory_order_acquire);
        if (!readBlocked(s, ahead)) return true;
        countOutAfterWriter();
    }
    if (!wait) return false;
    waitForRead(ahead);
    return true;
}

ZORV_SLOW_PATH void FairRWLock::countOutAfterWriter() {
    // A writer came between the read and the count: out again at once. The
    // writer may have found this count alone left when it looked, and then
    // waits for it: counting out wakes it.
    countOut();
}

inline void FairRWLock::countOut() {
    const uint64_t s = state.fetch_sub(READ_ONE, std::memory_order_release) - READ_ONE;
    if ((s & READ_MASK) == 0 && (s & WW_MASK) != 0) wake(true, (s & WR_MASK) != 0);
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
    // A thread holding the write hold holds no read hold of this lock: its
    // own table tells the two apart, without reading the shared word.
    OwnReadTable& t = ownTable;
    for (int i = 0; i < t.used; ++i) {
        if (t.entries[i].lock != this) continue;
        if (--t.entries[i].count > 0) return; // a nested hold
        const bool wasFull = t.used == tableSize;
        t.entries[i] = t.entries[--t.used];
        if (wasFull) refillOwnTable();
        countOut();
        return;
    }
    unlockBeyondTable();
}

ZORV_SLOW_PATH void FairRWLock::unlockBeyondTable() {
    if (ownTable.used == tableSize) {
        bool found = false;
        if (dropOwnReadInList(this, found)) countOut();
        if (found) return;
    }
    // No read hold: the write hold when this thread has it, else nothing.
    (void)unlockOwnWrite();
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

ZORV_SLOW_PATH void FairRWLock::wake(bool writers, bool readers) {
    MutexGuard<Mutex> g(m);
    if (writers) pthread_cond_signal(&writersGo);
    if (readers) pthread_cond_broadcast(&readersGo);
}

bool FairRWLock::isWriterWaiting() { return (state.load(std::memory_order_acquire) & WW_MASK) != 0; }
bool FairRWLock::isReaderWaiting() { return (state.load(std::memory_order_acquire) & WR_MASK) != 0; }

} // namespace zorv
