// The figures of a whole policy cache (summed over its shards) and the
// closing checks made of them: the vocabulary that the policy cache core,
// its policies and its write-back (which makes the checks at the end of
// clear and removeAll) share. Types only; PolicyCacheBase derives from it,
// so its policies name them as before (PolicyCacheBase::COSTS).
#pragma once

#include <cstddef>

namespace zorv {

struct CacheFigures {
    // The checks that close clear and removeAll when nothing is held, in
    // the order they are made, each with its condition text: a figure of
    // the whole cache (summed over the shards) that must be 0.
    enum Walk { CLEARED, REMOVED_ALL };
    enum Figure { COUNTS, COSTS, IDLE, CLEAN, DIRTY, EVICTED, DOOMED, ZOMBIE };
    struct ClosingCheck {
        Figure figure;
        int side; // for the figures of a side: COUNTS (active and locked), IDLE, CLEAN, DIRTY, EVICTED
        const char* text;
    };
    struct ClosingChecks {
        const ClosingCheck* first;
        size_t count;
    };
    template <size_t N>
    static ClosingChecks checksOf(const ClosingCheck (&checks)[N]) {
        return ClosingChecks{checks, N};
    }

    struct Counts {
        long activeCnt[2];
        long lockedCnt[2];
        long activeCost;
        long lockedCost;
        long clean[2];
        long dirty[2];
        long evicted[2];
        long doomed;
        long zombies;
        long detached;
        long indexed;
    };
};

} // namespace zorv
