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
// its sentinel when the entry's placeSlot names a slot). Nothing is
// allocated: a new place takes the slots in turn. A short list keeps none
// and is searched from its head (CacheListSentinel::searchStart): there the
// walk is a few entries and costs less than a look through the slots.
//
// Slots: an entry names the slot it took (placeSlot, one byte: the slot plus
// one), so that leaving its place reads that slot alone, not all of them.
// A slot given up to a newer place is not cleared in the entry it held: that
// entry, long out of the processor's caches by then, is not read again for
// it. So an entry holds its place when its slot still names it (holds), and
// its placeSlot may name a slot another entry has taken since.
//
// Thread-safety: guarded by the list's lock (a shard list's: its shard
// lock), as the entries' placeSlot bytes are.
#pragma once

#include <climits>

#include "zorv/cache/policy/cacheItemBase.h"

namespace zorv {

class ListPlaces {
public:
    // Slots: enough that a search starts near its target in lists of
    // thousands of entries, few enough that looking through them costs a
    // handful of lines.
    static constexpr int slots = 64;
    static_assert(slots < 256, "an entry names its slot in a byte");

    ListPlaces() {
        for (long& t : at) t = noTime;
    }
    ListPlaces(const ListPlaces&) = delete;
    ListPlaces& operator=(const ListPlaces&) = delete;

    // The kept entry whose place's time is the earliest later than
    // `released`; null when none is later.
    // One pass over the times alone, without a branch that depends on them:
    // every put-back of an entry into a long list asks, and a free slot's
    // time (noTime) is later than no release. Measured from `released`, in
    // unsigned arithmetic, the times later than it come first, earliest
    // first, and every other time wraps past them; the first slot of the
    // least distance wins, as a scan in slot order keeps it.
    CacheItemBase* deepestAfter(long released) const {
        const unsigned long from = static_cast<unsigned long>(released) + 1;
        unsigned long nearest = static_cast<unsigned long>(at[0]) - from;
        int best = 0;
        for (int i = 1; i < slots; ++i) {
            const unsigned long distance = static_cast<unsigned long>(at[i]) - from;
            best = distance < nearest ? i : best;
            nearest = distance < nearest ? distance : nearest;
        }
        return at[best] > released ? entry[best] : nullptr;
    }

    // Whether `item` holds a place here.
    bool holds(const CacheItemBase& item) const {
        return item.placeSlot != 0 && entry[item.placeSlot - 1] == &item;
    }

    // `item`, an entry of the list placed by time `placed` (not left in
    // place since), is kept as a place, unless it holds one already; it
    // takes the slots in turn, giving up the place kept longest.
    void keep(CacheItemBase& item, long placed) {
        if (holds(item)) return;
        const int slot = next;
        next = (next + 1) % slots;
        entry[slot] = &item;
        at[slot] = placed;
        item.placeSlot = static_cast<unsigned char>(slot + 1);
    }

    // `item` (whose placeSlot names a slot) leaves the list.
    void forget(CacheItemBase& item) {
        if (holds(item)) {
            entry[item.placeSlot - 1] = nullptr;
            at[item.placeSlot - 1] = noTime;
        }
        item.placeSlot = 0;
    }

private:
    // The time of a free slot.
    static constexpr long noTime = LONG_MIN;

    CacheItemBase* entry[slots] = {};
    // Each slot's time; noTime where its entry is null.
    long at[slots];
    int next = 0; // the slot the next place takes
};

} // namespace zorv
