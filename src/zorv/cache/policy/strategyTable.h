// The strategies of a policy cache's entries, each value kept once: an
// entry refers to its strategy (a Ref, one pointer) instead of holding a
// copy of it, which took a sixth of the entry.
//
// An entry's strategy is still a value of its own: what the table keeps is a
// copy of the strategy selected when the entry was made (or started a new
// life), as a Strategy copy is (a subclass's overrides are not kept), so
// later changes of a selector's strategy do not reach existing entries, as
// before. Equal values (the same policy values, wake-up data, wake-up and
// cost functions) share one copy.
//
// Lifetime: a kept value lives as long as the table, i.e. the cache: the
// entries refer to it until they are freed, which the cache does before its
// members go. The table only grows: by one copy per distinct value the
// cache's selector ever gave it, a handful in any application (a keeper
// that changes a type's policy values adds one per change).
//
// Thread-safety: `intern` may be called from any thread; the kept values
// are never changed, so a Ref is read without a lock. Lookups walk the
// published list without a lock (each value is complete before it is
// linked, with release order); additions are made under `adding`.
#pragma once

#include <atomic>

#include "zorv/cache/strategy/strategy.h"
#include "zorvcommon/spinLock.h"

namespace zorv {

class DatabaseObject;

class StrategyTable {
public:
    // A kept value: a plain Strategy, and final, so calls through a Ref
    // need no virtual dispatch.
    class Kept final : public Strategy {
    public:
        explicit Kept(const Strategy& value) : Strategy(value) {}
        // Whether other has the same values as this (its own fields, not
        // what an override of a subclass would answer: those a copy drops).
        bool sameAs(const Strategy& other) const;

    private:
        friend class StrategyTable;
        const Kept* next = nullptr; // the value kept before this one
    };

    // An entry's strategy: a kept value, read as a Strategy.
    class Ref {
    public:
        explicit Ref(const Kept& value) : kept(&value) {}
        bool getLoadWait() const { return kept->getLoadWait(); }
        bool getLoadLocking() const { return kept->getLoadLocking(); }
        UpdatingStrategy getUpdatingStrategy() const { return kept->getUpdatingStrategy(); }
        ReadingStrategy getReadingStrategy() const { return kept->getReadingStrategy(); }
        long cost(DatabaseObject& obj) const { return kept->cost(obj); }
        operator const Strategy&() const { return *kept; }
        const Kept* get() const { return kept; }

    private:
        const Kept* kept;
    };

    StrategyTable() = default;
    ~StrategyTable();
    StrategyTable(const StrategyTable&) = delete;
    StrategyTable& operator=(const StrategyTable&) = delete;

    // The kept copy of value, made on its first use (std::bad_alloc when
    // there is no memory for it, before anything changes).
    Ref intern(const Strategy& value) {
        for (const Kept* k = head.load(std::memory_order_acquire); k != nullptr; k = k->next)
            if (k->sameAs(value)) return Ref(*k);
        return add(value);
    }
    // Values kept.
    unsigned size() const;

private:
    Ref add(const Strategy& value);

    std::atomic<const Kept*> head{nullptr}; // the last value kept; changed under `adding`
    SpinLock adding;
};

} // namespace zorv
