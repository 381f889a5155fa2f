// The strategies of a policy cache's entries, each value kept once: an
// entry names its strategy by a 16-bit index into its cache's table (an
// Index) instead of holding a copy of it, which took a sixth of the entry,
// or a pointer to it, which took four times the bytes.
//
// An entry's strategy is still a value of its own: what the table keeps is a
// copy of the strategy selected when the entry was made (or started a new
// life), as a Strategy copy is (a subclass's overrides are not kept), so
// later changes of a selector's strategy do not reach existing entries, as
// before. Equal values (the same policy values, wake-up data, wake-up and
// cost functions) share one copy.
//
// Indices: the values are numbered in the order they are kept, from 0; an
// index, once given, names the same value for the table's life. At most
// `maxKept` (65,535) values are kept; `intern` refuses one more with
// ZorvIncorrectUsageException (a selector that makes a new value for every
// object, not a handful, is a fault of the application).
//
// Lifetime and storage: a kept value lives as long as the table, i.e. the
// cache, and never moves, so `at` reads it without a lock while entries
// name it. The first `firstKept` values live in the table itself (a cache's
// handful: `at` adds no load to the table's own address); later ones in
// chunks of `chunkKept`, allocated as needed, found through a directory
// allocated with the first of them. The table only grows: by one value per
// distinct value the cache's selector ever gave it (a keeper that changes a
// type's policy values adds one per change).
//
// Thread-safety: `intern` may be called from any thread; additions are made
// under `adding`, each value complete before the count that shows it is
// raised (release order), and lookups read the count (acquire) and the
// values without a lock. `at` needs no lock: an index comes from an
// `intern` whose result reached the reader through the cache's own
// synchronisation (the entry that holds it).
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "zorv/cache/strategy/strategy.h"
#include "zorvcommon/spinLock.h"

namespace zorv {

class DatabaseObject;

class StrategyTable {
public:
    // A kept value: a plain Strategy, and final, so calls through it need no
    // virtual dispatch. Padded to 64 bytes: an index becomes an address by a
    // shift.
    class Kept final : public Strategy {
    public:
        explicit Kept(const Strategy& value) : Strategy(value) {}
        // Whether other has the same values as this (its own fields, not
        // what an override of a subclass would answer: those a copy drops).
        bool sameAs(const Strategy& other) const;

    private:
        [[maybe_unused]] char spare[64 - sizeof(Strategy)];
    };

    // The name of a kept value in its table.
    using Index = std::uint16_t;
    static constexpr unsigned maxKept = 65535;
    static constexpr unsigned firstKept = 8;
    static constexpr unsigned chunkKept = 256;

    // most: the values kept at most, maxKept or fewer (tests reach it
    // with fewer).
    explicit StrategyTable(unsigned most = maxKept) : limit(most < maxKept ? most : maxKept) {}
    ~StrategyTable();
    StrategyTable(const StrategyTable&) = delete;
    StrategyTable& operator=(const StrategyTable&) = delete;

    // The index of the kept copy of value, made on its first use
    // (std::bad_alloc when there is no memory for it, and
    // ZorvIncorrectUsageException when maxKept values are kept already,
    // both before anything changes; fewer when the table was made with a
    // lower limit).
    Index intern(const Strategy& value) {
        const unsigned n = count.load(std::memory_order_acquire);
        for (unsigned i = 0; i < n; ++i)
            if (at(static_cast<Index>(i)).sameAs(value)) return static_cast<Index>(i);
        return add(value);
    }
    // The value of an index intern gave.
    const Kept& at(Index i) const {
        if (__builtin_expect(i < firstKept, 1)) return first()[i];
        return later(i);
    }
    // Values kept.
    unsigned size() const { return count.load(std::memory_order_acquire); }

private:
    using Chunk = std::atomic<Kept*>;
    static constexpr unsigned chunkCount = (maxKept - firstKept + chunkKept - 1) / chunkKept;

    Index add(const Strategy& value);
    const Kept& later(Index i) const;
    const Kept* first() const { return reinterpret_cast<const Kept*>(firstValues); }
    Kept* firstSlot(unsigned i) { return reinterpret_cast<Kept*>(firstValues) + i; }

    const unsigned limit;
    // Values kept; raised under `adding`, after the value is made.
    std::atomic<unsigned> count{0};
    // The first values, made in place.
    alignas(Kept) unsigned char firstValues[firstKept * sizeof(Kept)];
    // The chunks of later values, chunkCount of them; null until the first
    // later value. Set under `adding`, read without a lock.
    std::atomic<Chunk*> directory{nullptr};
    SpinLock adding;
};

} // namespace zorv
