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
// Holds handed over: a hold given back by a thread with no record of its
// own was handed to it by the thread that took it, which the list cannot
// tell (removeHanded). The record of a thread that has ended goes first;
// while every record is a live thread's, the hold goes and the records stay
// (counted apart, in the block), until the entry's last hold goes: a thread
// that handed its hold over is told it holds meanwhile, but a thread that
// holds is never told it does not.
//
// Every operation but reserveOne and removeHanded is inline and
// allocation-free: they run on every hit and release.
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

    // In the word, a list without holds is all zero.
    bool empty() const { return word == 0 || (spilled() && spill()->count == 0 && spill()->unnamed == 0); }
    std::size_t size() const {
        return spilled() ? std::size_t(spill()->count) + spill()->unnamed - spill()->handed
                         : static_cast<std::size_t>((word >> totalShift) & totalMax);
    }
    std::size_t unnamedHolds() const {
        return spilled() ? spill()->unnamed : static_cast<std::size_t>((word >> totalShift) & totalMax) - namedCount();
    }
    // A hold whose thread keeps it in its own record; never fails. Such
    // holds are added only to an entry no caller holds otherwise.
    void addUnnamed() {
        ZORV_ASSERT(size() < most);
        if (spilled())
            ++spill()->unnamed;
        else
            word += totalOne;
    }
    // Takes away one unnamed hold; false when there is none.
    bool removeUnnamed() {
        if (unnamedHolds() == 0) return false;
        if (spilled()) {
            Spill* s = spill();
            --s->unnamed;
            if (s->handed != 0 && s->count + s->unnamed == s->handed) clear();
        } else {
            word -= totalOne;
        }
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
        // In the word with fewer than two named holds: room.
        if ((word & (spilledBit | namedTwo)) != 0) reserveBeyondTwo();
    }
    // After reserveOne: never fails. `thread` is a number, never `none`.
    void add(Thread thread) {
        if ((word & (spilledBit | namedMask)) == 0) {
            word += (std::uint64_t(thread) << firstShift) + namedOne + totalOne; // the first
        } else if (!spilled()) {
            word += (std::uint64_t(thread) << (firstShift + ThreadNumbers::bits)) + namedOne + totalOne;
        } else {
            Spill* s = spill();
            s->holders()[s->count++] = thread; // room reserved
        }
    }
    // reserveOne and add together: fails before any change.
    void push(Thread thread) {
        reserveOne();
        add(thread);
    }
    // Takes away one hold of `thread`; false when it has none.
    bool removeOne(Thread thread) {
        // Mostly the only hold, the thread's own: the list is empty after.
        if (word == (std::uint64_t(thread) << firstShift) + namedOne + totalOne) {
            word = 0;
            return true;
        }
        const std::size_t i = find(thread);
        if (i == npos) return false;
        removeAt(i);
        return true;
    }
    // Takes away one named hold of another thread, handed over to the
    // calling thread, which has none of its own: see the header. False when
    // there is none. Never fails (a block it cannot make: the last record
    // goes). Off the hit path.
    bool removeHanded();
    // Takes away every hold.
    void clear() {
        if (spilled()) {
            spill()->count = 0;
            spill()->unnamed = 0;
            spill()->handed = 0;
        } else {
            word = 0;
        }
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // The word, while it keeps the holders itself (bit 0 clear): bits 1-2
    // the named holds (0 to 2), bits 3-19 all holds, named and unnamed,
    // bits 20-41 and 42-63 the threads of named holds 0 and 1 (zero where
    // there is none, so an empty list is all zero).
    static constexpr std::uint64_t spilledBit = 1;
    static constexpr unsigned namedShift = 1;
    static constexpr std::uint64_t namedMask = std::uint64_t(3) << namedShift;
    static constexpr std::uint64_t namedOne = std::uint64_t(1) << namedShift;
    static constexpr std::uint64_t namedTwo = std::uint64_t(2) << namedShift;
    static constexpr unsigned totalShift = 3;
    static constexpr std::uint64_t totalMax = 0x1ffff;
    static constexpr std::uint64_t totalOne = std::uint64_t(1) << totalShift;
    static constexpr unsigned firstShift = 20;
    static constexpr std::uint64_t threadMask = ThreadNumbers::most;
    static_assert(firstShift + 2 * ThreadNumbers::bits == 64, "two holders and the counts in one word");
    static_assert(totalMax >= most + 2, "the word counts every hold");

    // The named holds, and the unnamed count, once the list needed a third
    // named one (or kept a handed hold's record): `capacity` numbers follow
    // the header in the same block. `handed`: records kept of holds handed
    // over and given back (among `count`, not holds any more).
    struct Spill {
        std::uint16_t count;
        std::uint16_t unnamed;
        std::uint16_t capacity;
        std::uint16_t handed;
        Thread* holders() { return reinterpret_cast<Thread*>(this + 1); }
        const Thread* holders() const { return reinterpret_cast<const Thread*>(this + 1); }
    };

    bool spilled() const { return (word & spilledBit) != 0; }
    Spill* spill() const { return reinterpret_cast<Spill*>(static_cast<std::uintptr_t>(word & ~spilledBit)); }
    static unsigned inlineShift(std::size_t i) { return firstShift + static_cast<unsigned>(i) * ThreadNumbers::bits; }
    std::size_t namedCount() const {
        return spilled() ? spill()->count : static_cast<std::size_t>((word & namedMask) >> namedShift);
    }
    Thread inlineAt(std::size_t i) const { return static_cast<Thread>((word >> inlineShift(i)) & threadMask); }
    std::size_t find(Thread thread) const {
        if (spilled()) {
            const Spill* s = spill();
            for (std::size_t i = 0; i < s->count; ++i)
                if (s->holders()[i] == thread) return i;
            return npos;
        }
        const std::size_t n = namedCount();
        if (n >= 1 && inlineAt(0) == thread) return 0;
        if (n >= 2 && inlineAt(1) == thread) return 1;
        return npos;
    }
    void removeAt(std::size_t i) {
        // The last one takes the place of the one going.
        if (spilled()) {
            Spill* s = spill();
            s->holders()[i] = s->holders()[--s->count];
            // Records of handed holds go with the last hold.
            if (s->handed != 0 && s->count + s->unnamed == s->handed) clear();
            return;
        }
        // Slots beyond the count stay zero: add fills one by adding.
        const std::size_t last = namedCount() - 1;
        if (i != last) word = (word & ~(threadMask << inlineShift(i))) | (std::uint64_t(inlineAt(last)) << inlineShift(i));
        word &= ~(threadMask << inlineShift(last));
        word -= namedOne + totalOne;
    }
    // reserveOne with two named holds or more: the block, made on the first
    // need (the two holders and the counts moved into it), grown after;
    // nothing while it has room.
    void reserveBeyondTwo();
    // Room for `extra` more named holds than there are now.
    void reserveMore(std::size_t extra = 1);
    void freeSpill();

    std::uint64_t word;
};

} // namespace zorv
