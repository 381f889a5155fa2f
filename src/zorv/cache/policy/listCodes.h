// The codes of a policy cache's lists: an entry names the list it is in by
// one byte (CacheItemBase::listCode), the code of that list's sentinel, not
// by the sentinel's address; the cache resolves a code to its sentinel here,
// in constant time, when an entry leaves its list.
//
// Which codes exist, and who gives them (each unique in its cache, given
// before the first entry is linked and never changed):
//   0                       no list (an unlinked entry; a sentinel of no
//                           cache, which may not link entries)
//   1 .. shards' codes      the shards' clean and dirty lists of each side,
//                           by ShardSet::listCode (set by the ShardSet at
//                           its construction; resolved by arithmetic)
//   above those             the cache-wide lists, numbered in the order
//                           `name` is called: the maintenance's doomed and
//                           dropped lists, the write-back's failed list and
//                           the detached entries' list (PolicyCacheBase's
//                           constructor), then a policy's own (ArcCacheBase:
//                           its two histories); at most `maxWide`
//
// Thread-safety: named while the cache is made, before any other thread
// sees it; afterwards only read, without a lock.
#pragma once

#include "zorv/cache/policy/cacheListSentinel.h"
#include "zorv/cache/policy/shardSet.h"

namespace zorv {

class ListCodes {
public:
    static constexpr unsigned maxWide = 8;

    explicit ListCodes(const ShardSet& shardSet) : shards(shardSet), firstWide(shardSet.listCodes() + 1) {}
    ListCodes(const ListCodes&) = delete;
    ListCodes& operator=(const ListCodes&) = delete;

    // Gives sentinel, a cache-wide list of the cache, the next code.
    void name(CacheListSentinel& sentinel);

    // The sentinel of a code given (not 0).
    CacheListSentinel& sentinel(unsigned char code) const {
        if (code < firstWide) return shards.listOfCode(code);
        return *wide[code - firstWide];
    }

private:
    const ShardSet& shards;
    const unsigned firstWide;
    CacheListSentinel* wide[maxWide] = {};
    unsigned wideCount = 0;
};

} // namespace zorv
