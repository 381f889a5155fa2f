// The holds callers have on a policy cache's entry (CacheItemBase::lock):
// shared holds for reading, one write hold for writing, in one 32-bit word.
//
// Compatibility: shared holds go together; a write hold goes alone.
//
// It never waits and wakes nobody: a thread that must wait for a hold waits
// through its cache (PolicyCacheBase: the busy waits of the multi-threaded
// form; the single-threaded form never waits), so the entry pays for the
// word alone, not for a mutex and a condition of its own.
//
// Holds have no owner thread: any thread may give a hold back.
//
// Thread-safety: one thread at a time changes the word (the cache sees to
// it: the multi-threaded form changes an entry's holds under its shard lock
// only, the single-threaded one is entered by one thread at a time), so a
// change is a plain load and store, not a locked read-modify-write, which
// would cost more than the rest of a cache hit. The word is atomic (relaxed)
// so that the snapshots below may be read without that lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace zorv {

class EntryHold {
public:
    EntryHold() = default;
    EntryHold(const EntryHold&) = delete;
    EntryHold& operator=(const EntryHold&) = delete;

    // A shared hold, unless a write hold is taken; false at once then.
    bool tryShared() {
        const uint32_t s = word.load(std::memory_order_relaxed);
        if ((s & WRITE_BIT) != 0) return false;
        word.store(s + 1, std::memory_order_relaxed);
        return true;
    }
    // The write hold, when nobody holds the entry; false at once otherwise.
    bool tryWrite() {
        if (word.load(std::memory_order_relaxed) != 0) return false;
        word.store(WRITE_BIT, std::memory_order_relaxed);
        return true;
    }
    // Gives back one hold of whichever mode is held; giving back a hold that
    // does not exist ends the process.
    void release() {
        const uint32_t s = word.load(std::memory_order_relaxed);
        if (s == 0) releaseWithoutHold();
        word.store((s & WRITE_BIT) != 0 ? 0 : s - 1, std::memory_order_relaxed);
    }

    // Snapshots, for assertions, decisions under the cache's lock and tests.
    bool isFree() const { return word.load(std::memory_order_relaxed) == 0; }
    bool isHeldForWriting() const { return (word.load(std::memory_order_relaxed) & WRITE_BIT) != 0; }
    unsigned sharedCount() const { return word.load(std::memory_order_relaxed) & ~WRITE_BIT; }

private:
    static constexpr uint32_t WRITE_BIT = 1U << 31;
    [[noreturn]] static void releaseWithoutHold();

    std::atomic<uint32_t> word{0}; // the shared count, or WRITE_BIT alone
};

} // namespace zorv
