#include "zorvcommon/fairRWLock.h"

#include <utility>
#include <vector>

namespace zorv {

namespace {

// The read holds of the calling thread, per lock. A thread holds few locks
// at once, so a short list beats a map.
thread_local std::vector<std::pair<const FairRWLock*, int>> ownReads;

int* ownReadCount(const FairRWLock* lock) {
    for (auto& entry : ownReads)
        if (entry.first == lock) return &entry.second;
    return nullptr;
}

void addOwnRead(const FairRWLock* lock) {
    if (int* count = ownReadCount(lock))
        ++*count;
    else
        ownReads.emplace_back(lock, 1);
}

// False when the calling thread holds no read hold of lock.
bool dropOwnRead(const FairRWLock* lock) {
    for (auto it = ownReads.begin(); it != ownReads.end(); ++it) {
        if (it->first != lock) continue;
        if (--it->second == 0) ownReads.erase(it);
        return true;
    }
    return false;
}

class Locked {
public:
    explicit Locked(pthread_mutex_t& m) : m(m) { pthread_mutex_lock(&m); }
    ~Locked() { pthread_mutex_unlock(&m); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pthread_mutex_t& m;
};

} // namespace

FairRWLock::FairRWLock() {
    pthread_mutex_init(&m, nullptr);
    pthread_cond_init(&readersGo, nullptr);
    pthread_cond_init(&writersGo, nullptr);
}

FairRWLock::~FairRWLock() {
    pthread_cond_destroy(&writersGo);
    pthread_cond_destroy(&readersGo);
    pthread_mutex_destroy(&m);
}

bool FairRWLock::readHold(bool ahead, bool wait) {
    // Reserved before the mutex: a failed allocation must not leave a hold
    // nobody can give back.
    ownReads.reserve(ownReads.size() + 1);
    const bool reentrant = ownReadCount(this) != nullptr;
    {
        Locked g(m);
        auto blocked = [&] { return writing || (waitingWriters > 0 && !ahead && !reentrant); };
        if (blocked()) {
            if (!wait) return false;
            while (blocked()) pthread_cond_wait(&readersGo, &m);
        }
        ++readers;
    }
    addOwnRead(this);
    return true;
}

void FairRWLock::rlock() { readHold(false, true); }
void FairRWLock::rlockAhead() { readHold(true, true); }
bool FairRWLock::tryRLock() { return readHold(false, false); }

void FairRWLock::wlock() {
    Locked g(m);
    ++waitingWriters;
    while (writing || readers > 0) pthread_cond_wait(&writersGo, &m);
    --waitingWriters;
    writing = true;
    writer = pthread_self();
}

bool FairRWLock::tryWLock() {
    Locked g(m);
    if (writing || readers > 0) return false;
    writing = true;
    writer = pthread_self();
    return true;
}

void FairRWLock::unlock() {
    Locked g(m);
    if (writing && pthread_equal(writer, pthread_self())) {
        writing = false;
    } else {
        if (!dropOwnRead(this)) return; // nothing held by this thread
        --readers;
        if (readers > 0) return;
    }
    // Writers first: readers that may go ahead are woken too and look again.
    if (waitingWriters > 0) pthread_cond_signal(&writersGo);
    pthread_cond_broadcast(&readersGo);
}

bool FairRWLock::isWriterWaiting() {
    Locked g(m);
    return waitingWriters > 0;
}

} // namespace zorv
