/*
 * Out-of-line parts of StrategyTable. sameAs is the equality intern uses. The destructor unmakes
 * every value and frees the storage. later finds indices past the inline ones. add searches again
 * under `adding`, refuses past the limit, builds the value inline or in a chunk made on demand,
 * and only then publishes the raised count.
 */
#include "zorv/cache/policy/strategyTable.h"

#include <string>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/trace.h"

namespace zorv {

static_assert(StrategyTable::maxKept <= 0xFFFFu, "every index fits an Index");
static_assert(sizeof(StrategyTable::Kept) == 64, "a kept value's address is its index shifted");
// Worked: (65535 - 8 + 255) / 256 = 256 chunks, and 8 + 256 * 256 = 65544 >= 65535, so the last
// index has a chunk.
static_assert(StrategyTable::firstKept + StrategyTable::chunkKept * ((StrategyTable::maxKept - StrategyTable::firstKept +
                                                                     StrategyTable::chunkKept - 1) /
                                                                    StrategyTable::chunkKept) >=
                  StrategyTable::maxKept,
              "the directory reaches every index");

bool StrategyTable::Kept::sameAs(const Strategy& other) const {
    // The fields a copy takes, read without other's overrides.
    return getLoadWait() == other.Strategy::getLoadWait() && getLoadLocking() == other.Strategy::getLoadLocking() &&
           getUpdatingStrategy() == other.Strategy::getUpdatingStrategy() &&
           getReadingStrategy() == other.Strategy::getReadingStrategy() &&
           getWakeUpData() == other.getWakeUpData() && getWakeUpFunction() == other.getWakeUpFunction() &&
           getCostFunction() == other.getCostFunction();
}

StrategyTable::~StrategyTable() {
    const unsigned n = count.load(std::memory_order_relaxed);
    // Inline values exist only below both the count and firstKept.
    for (unsigned i = 0; i < n && i < firstKept; ++i) firstSlot(i)->~Kept();
    Chunk* dir = directory.load(std::memory_order_relaxed);
    if (dir == nullptr) return;
    for (unsigned c = 0; c < chunkCount; ++c) {
        Kept* chunk = dir[c].load(std::memory_order_relaxed);
        // Chunks are made in order, so the first null one ends the walk. Slots past n were never
        // built, hence the i < n bound.
        if (chunk == nullptr) break;
        const unsigned from = firstKept + c * chunkKept;
        for (unsigned i = from; i < n && i < from + chunkKept; ++i) chunk[i - from].~Kept();
        ::operator delete(chunk);
    }
    delete[] dir;
}

const StrategyTable::Kept& StrategyTable::later(Index i) const {
    // Example: index 300 gives j = 292, chunk 1, position 36.
    const unsigned j = i - firstKept;
    const Chunk* dir = directory.load(std::memory_order_acquire);
    // These acquire loads pair with add's release stores, so a chunk seen here is fully built.
    return dir[j / chunkKept].load(std::memory_order_acquire)[j % chunkKept];
}

StrategyTable::Index StrategyTable::add(const Strategy& value) {
    MutexGuard<SpinLock> guard(adding);
    // Another thread may have kept it meanwhile.
    const unsigned n = count.load(std::memory_order_relaxed);
    // A second search under the lock: without it, two threads interning the same new value would
    // each add a copy.
    for (unsigned i = 0; i < n; ++i)
        if (at(static_cast<Index>(i)).sameAs(value)) return static_cast<Index>(i);
    // Refused before any allocation, so the table is unchanged.
    if (n >= limit)
        ZORV_LOG_THROW(ZorvIncorrectUsageException(
            "A cache keeps at most " + std::to_string(limit) +
            " distinct strategies for its entries; its selector gave one more"));
    if (n < firstKept) {
        new (firstSlot(n)) Kept(value);
    } else {
        const unsigned j = n - firstKept;
        Chunk* dir = directory.load(std::memory_order_relaxed);
        if (dir == nullptr) {
            // Every directory entry starts null, so the destructor and later adds can tell which
            // chunks exist.
            dir = new Chunk[chunkCount];
            for (unsigned c = 0; c < chunkCount; ++c) dir[c].store(nullptr, std::memory_order_relaxed);
            directory.store(dir, std::memory_order_release);
        }
        Kept* chunk = dir[j / chunkKept].load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            // Raw storage: values are built one at a time with placement new.
            chunk = static_cast<Kept*>(::operator new(chunkKept * sizeof(Kept)));
            dir[j / chunkKept].store(chunk, std::memory_order_release);
        }
        new (chunk + j % chunkKept) Kept(value);
    }
    // Raised last, with release: a reader that sees n + 1 also sees the finished value.
    count.store(n + 1, std::memory_order_release);
    return static_cast<Index>(n);
}

} // namespace zorv
