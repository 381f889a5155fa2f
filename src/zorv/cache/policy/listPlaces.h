// Places kept in a list ordered by release time (a shard's clean list), so
// that the search for an idle entry's place (ShardSet::insertByTime) need
// not start at the list's head and read every newer entry on its way: at
// scale those entries are long out of the processor's caches, and an entry
// left in place by its hits goes back by its last release, often hundreds
// of entries deep.
//
// A place is an entry of the list and the time it was placed by: its
// release time at a moment it was not left in place (ReleaseTime), which is
// then the time of its place in the list. Every entry ahead of it was
// released no earlier than that time, and stays so while the place's entry
// stays in the list: a release time only grows, an entry linked at the head
// is the shard's newest, and one placed by its time ahead of it was released
// no earlier than an entry there. So a search for the place of an entry
// released before that time passes everything up to the place's entry, and
// may start right after it: the entry lands where a search from the head
// puts it, and the list's order and every eviction stay as they are.
//
// Guarantees: a kept entry is in the list; an entry leaving the list leaves
// its place (CacheItemBase::remove, which finds the list's places through
// its sentinel when the entry's isPlace flag says it has one). Nothing is
// allocated: a new place takes the slots in turn. A short list keeps none
// and is searched from its head (CacheListSentinel::searchStart): there the
// walk is a few entries and costs less than a look through the slots.
//
// Thread-safety: guarded by the list's lock (a shard list's: its shard
// lock), as the entries' isPlace flags are.
#pragma once

#include "zorv/cache/policy/cacheItemBase.h"

namespace zorv {

class ListPlaces {
public:
    // Slots: enough that a search starts near its target in lists of
    // thousands of entries, few enough that looking through them costs a
    // handful of lines.
    static constexpr int slots = 64;

    ListPlaces() = default;
    ListPlaces(const ListPlaces&) = delete;
    ListPlaces& operator=(const ListPlaces&) = delete;

    // The kept entry whose place's time is the earliest later than
    // `released`; null when none is later.
    CacheItemBase* deepestAfter(long released) const {
        int best = -1;
        for (int i = 0; i < slots; ++i)
            if (entry[i] != nullptr && at[i] > released && (best < 0 || at[i] < at[best])) best = i;
        return best < 0 ? nullptr : entry[best];
    }

    // `item`, an entry of the list placed by time `placed` (not left in
    // place since), is kept as a place, unless it is one already; it takes
    // the slots in turn, giving up the place kept longest.
    void keep(CacheItemBase& item, long placed) {
        if (item.isPlace) return;
        const int slot = next;
        next = (next + 1) % slots;
        if (entry[slot] != nullptr) entry[slot]->isPlace = false;
        entry[slot] = &item;
        at[slot] = placed;
        item.isPlace = true;
    }

    // `item` (a kept place) leaves the list.
    void forget(CacheItemBase& item) {
        for (int i = 0; i < slots; ++i)
            if (entry[i] == &item) entry[i] = nullptr;
        item.isPlace = false;
    }

private:
    CacheItemBase* entry[slots] = {};
    long at[slots] = {};
    int next = 0; // the slot the next place takes
};

} // namespace zorv
