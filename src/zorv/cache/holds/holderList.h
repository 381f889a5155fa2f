// The threads holding a cache entry, one element per hold, in no order: the
// holders of a void cache's entry (in its EntryHolds) and of a policy
// cache's entry (CacheItemBase). Every cached entry has one, so it is one
// word: a thread is named by its ThreadNumbers number (22 bits), and the
// word keeps the first two holders and both counts in itself. Most entries
// never have more, so neither a first nor a second hold allocates, and the
// holders stay on the entry's own cache line. From a third on, the holders
// and the counts move to a block allocated on first need, which the word
// then points to (its low bit set) and which the list keeps until it goes.
//
// Unnamed holds: read holds a thread kept in its own record
// (ReadHoldTable) until the cache had to count them; their thread is in
// that record, not here, and adding one allocates nothing. There are never
// more than such records have slots.
//
// At most `most` holds at once, named and unnamed: reserveOne refuses a
// named one more (ZorvIncorrectUsageException), before anything changes.
//
// Layout of the word, while it keeps the holders in itself (bit 0 clear):
//   bits 1-2 named count (0 to 2), 3-18 unnamed count,
//   19-40 named hold 0's thread, 41-62 named hold 1's thread.
// Every operation but reserveOne is inline and allocation-free: they run on
// every hit and release.
// Thread-safety: none of its own; the owning cache guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

#include "zorv/cache/holds/threadNumbers.h"
#include "zorvcommon/trace.h"

namespace zorv {

class HolderList {
public:
    typedef ThreadNumbers::Number Thread;
    // The most holds at once (named and unnamed).
    static constexpr std::size_t most = 65535;

    HolderList() noexcept : word(0) {}
    ~HolderList() {
        if (spilled()) freeSpill();
    }
    HolderList(const HolderList&) = delete;
    HolderList& operator=(const HolderList&) = delete;

    bool empty() const { return spilled() ? spill()->count == 0 && spill()->unnamed == 0 : (word & countsMask) == 0; }
    std::size_t size() const { return namedCount() + unnamedHolds(); }
    std::size_t unnamedHolds() const {
        return spilled() ? spill()->unnamed : static_cast<std::size_t>((word >> unnamedShift) & unnamedMax);
    }
    // A hold whose thread keeps it in its own record; never fails.
    void addUnnamed() {
        ZORV_ASSERT(unnamedHolds() < unnamedMax);
        if (spilled())
            ++spill()->unnamed;
        else
            word += std::uint64_t(1) << unnamedShift;
    }
    // Takes away one unnamed hold; false when there is none.
    bool removeUnnamed() {
        if (unnamedHolds() == 0) return false;
        if (spilled())
            --spill()->unnamed;
        else
            word -= std::uint64_t(1) << unnamedShift;
        return true;
    }
    // Whether `thread` (a number, never `none`) has a named hold.
    bool contains(Thread thread) const { return find(thread) != npos; }
    // Whether the live thread `thread`, any thread, has a named hold.
    bool contains(std::thread::id thread) const;
    // Room for one more named hold: throws std::bad_alloc, or
    // ZorvIncorrectUsageException when `most` are held. The only step that
    // can fail, and never while fewer than two are held.
    void reserveOne() {
        if (spilled() ? spillFull() : namedCount() == inlineCount) reserveMore();
    }
    // After reserveOne: never fails. `thread` is a number, never `none`.
    void add(Thread thread) {
        ZORV_ASSERT(thread - 1 < ThreadNumbers::most); // 1 to most
        if (spilled()) {
            Spill* s = spill();
            s->holders()[s->count++] = thread; // room reserved
            return;
        }
        const unsigned n = namedCount();
        word += (std::uint64_t(thread) << inlineShift(n)) + (std::uint64_t(1) << countShift);
    }
    // reserveOne and add together: fails before any change.
    void push(Thread thread) {
        reserveOne();
        add(thread);
    }
    // Takes away one hold of `thread`; false when it has none.
    bool removeOne(Thread thread) {
        const std::size_t i = find(thread);
        if (i == npos) return false;
        removeAt(i);
        return true;
    }
    // Takes away any one named hold; false when there is none.
    bool removeAnyNamed() {
        const std::size_t n = namedCount();
        if (n == 0) return false;
        removeAt(n - 1);
        return true;
    }
    // Takes away every hold.
    void clear() {
        if (spilled()) {
            spill()->count = 0;
            spill()->unnamed = 0;
        } else {
            word = 0;
        }
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static constexpr unsigned inlineCount = 2;
    static constexpr unsigned countShift = 1;
    static constexpr unsigned unnamedShift = 3;
    static constexpr std::uint64_t unnamedMax = 0xffff;
    static constexpr unsigned firstShift = 19;
    static constexpr std::uint64_t threadMask = ThreadNumbers::most;
    static constexpr std::uint64_t spilledBit = 1;
    static constexpr std::uint64_t countsMask = (std::uint64_t(3) << countShift) | (unnamedMax << unnamedShift);
    static_assert(firstShift + inlineCount * ThreadNumbers::bits <= 64, "two holders and the counts in one word");

    // The holders beyond two, and the counts, once the list needed a third:
    // `capacity` numbers follow the header in the same block.
    struct Spill {
        std::uint16_t count;
        std::uint16_t unnamed;
        std::uint32_t capacity;
        Thread* holders() { return reinterpret_cast<Thread*>(this + 1); }
        const Thread* holders() const { return reinterpret_cast<const Thread*>(this + 1); }
    };

    bool spilled() const { return (word & spilledBit) != 0; }
    bool spillFull() const {
        const Spill* s = spill();
        return s->count == s->capacity || std::size_t(s->count) + s->unnamed >= most;
    }
    Spill* spill() const { return reinterpret_cast<Spill*>(static_cast<std::uintptr_t>(word & ~spilledBit)); }
    static unsigned inlineShift(unsigned i) { return firstShift + i * ThreadNumbers::bits; }
    std::size_t namedCount() const {
        return spilled() ? spill()->count : static_cast<std::size_t>((word >> countShift) & 3);
    }
    Thread inlineAt(unsigned i) const { return static_cast<Thread>((word >> inlineShift(i)) & threadMask); }
    std::size_t find(Thread thread) const {
        if (spilled()) {
            const Spill* s = spill();
            for (std::size_t i = 0; i < s->count; ++i)
                if (s->holders()[i] == thread) return i;
            return npos;
        }
        const unsigned n = static_cast<unsigned>(namedCount());
        for (unsigned i = 0; i < n; ++i)
            if (inlineAt(i) == thread) return i;
        return npos;
    }
    void removeAt(std::size_t i) {
        // The last one takes the place of the one going.
        if (spilled()) {
            Spill* s = spill();
            s->holders()[i] = s->holders()[--s->count];
            return;
        }
        // Slots beyond the count stay zero: add fills one by adding.
        const unsigned last = static_cast<unsigned>(namedCount()) - 1;
        const unsigned at = static_cast<unsigned>(i);
        if (at != last)
            word = (word & ~(threadMask << inlineShift(at))) | (std::uint64_t(inlineAt(last)) << inlineShift(at));
        word &= ~(threadMask << inlineShift(last));
        word -= std::uint64_t(1) << countShift;
    }
    // Room in the block for one more named hold: made on the first need
    // (the two holders and the counts moved into it), grown after.
    void reserveMore();
    void freeSpill();

    std::uint64_t word;
};

} // namespace zorv
