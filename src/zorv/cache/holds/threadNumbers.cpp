#include "zorv/cache/holds/threadNumbers.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <system_error>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/mutex.h"
#include "zorvcommon/threadSafety.h"
#include "zorvcommon/trace.h"

namespace zorv {

__thread ThreadNumbers::Number ThreadNumbers::currentNumber = ThreadNumbers::none;

namespace {

typedef ThreadNumbers::Number Number;

// A number's owner, and its place in the queue of numbers given back.
struct Slot {
    std::atomic<std::thread::id> owner; // a default id while nobody has it
    Number nextFree;                    // under Registry::lock, while queued
};

// The slots in chunks made as the numbers in use grow: names() reads a
// number's chunk without a lock, and chunks never move. The first chunk is
// static, so a process with fewer threads than it has numbers never
// allocates for them. Zero-initialised (constant) storage: readable before
// any thread is given a number, and never destroyed.
constexpr unsigned chunkBits = 12;
constexpr Number chunkSize = Number(1) << chunkBits;
constexpr unsigned chunkCount = (ThreadNumbers::most >> chunkBits) + 1;
Slot firstChunk[chunkSize];
std::atomic<Slot*> chunks[chunkCount];

Slot& slotOf(Number n) { return chunks[n >> chunkBits].load(std::memory_order_relaxed)[n & (chunkSize - 1)]; }

// A number given back is given again only once this many more were given
// back after it (or none is left never given): a hold its thread left
// behind is not taken for the next thread's at once.
constexpr unsigned keptFree = 256;

// Who gives out numbers. Made once in static storage and never destroyed:
// threads may end after the process's static destructors ran.
struct Registry {
    explicit Registry(void (*onThreadEnd)(void*)) {
        const int failed = pthread_key_create(&key, onThreadEnd);
        if (failed != 0) throw std::system_error(failed, std::generic_category(), "pthread_key_create");
        chunks[0].store(firstChunk, std::memory_order_release);
    }
    Mutex lock;
    // The numbers given back, oldest first (linked through nextFree).
    Number freeHead ZORV_GUARDED_BY(lock) = ThreadNumbers::none;
    Number freeTail ZORV_GUARDED_BY(lock) = ThreadNumbers::none;
    unsigned freeCount ZORV_GUARDED_BY(lock) = 0;
    Number fresh ZORV_GUARDED_BY(lock) = 1; // the lowest number never given
    unsigned inUse ZORV_GUARDED_BY(lock) = 0;
    // Its value in a thread is the thread's number; its destructor runs
    // after the thread's thread_local destructors.
    pthread_key_t key;
};

// The registry, made on the first call with the key's destructor.
Registry& registry(void (*onThreadEnd)(void*)) {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* const made = new (storage) Registry(onThreadEnd);
    return *made;
}

void* asValue(Number n) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(n)); }

} // namespace

ThreadNumbers::Number ThreadNumbers::enrol() {
    Registry& r = registry(&leave);
    Number n = none;
    {
        MutexGuard<Mutex> guard(r.lock);
        if (r.freeCount > keptFree || (r.fresh > most && r.freeCount > 0)) {
            n = r.freeHead;
            r.freeHead = slotOf(n).nextFree;
            if (r.freeHead == none) r.freeTail = none;
            --r.freeCount;
        } else {
            if (r.fresh > most)
                ZORV_LOG_THROW(ZorvIncorrectUsageException(
                    "More than " + std::to_string(most) + " threads hold cached objects at once"));
            std::atomic<Slot*>& chunk = chunks[r.fresh >> chunkBits];
            if (chunk.load(std::memory_order_relaxed) == nullptr)
                chunk.store(new Slot[chunkSize](), std::memory_order_release);
            n = r.fresh++;
        }
        slotOf(n).owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        ++r.inUse;
    }
    if (pthread_setspecific(r.key, asValue(n)) != 0) {
        leave(asValue(n));
        throw std::bad_alloc();
    }
    currentNumber = n;
    return n;
}

void ThreadNumbers::leave(void* number) noexcept {
    const Number n = static_cast<Number>(reinterpret_cast<std::uintptr_t>(number));
    if (currentNumber == n) currentNumber = none;
    Registry& r = registry(&leave);
    MutexGuard<Mutex> guard(r.lock);
    Slot& s = slotOf(n);
    s.owner.store(std::thread::id(), std::memory_order_relaxed);
    s.nextFree = none;
    if (r.freeTail == none)
        r.freeHead = n;
    else
        slotOf(r.freeTail).nextFree = n;
    r.freeTail = n;
    ++r.freeCount;
    --r.inUse;
}

bool ThreadNumbers::names(Number n, std::thread::id thread) noexcept {
    if (n == none || n > most) return false;
    const Slot* chunk = chunks[n >> chunkBits].load(std::memory_order_acquire);
    return chunk != nullptr && chunk[n & (chunkSize - 1)].owner.load(std::memory_order_relaxed) == thread;
}

unsigned ThreadNumbers::inUse() noexcept {
    Registry& r = registry(&leave);
    MutexGuard<Mutex> guard(r.lock);
    return r.inUse;
}

} // namespace zorv
