// Enumerations and limits shared by the caches, their strategies and the
// cache keeper.
//
// Limits, entry values, sleep times and costs are `long`. The bounds below are
// the values the caches report when there is nothing to report (no entry to
// evict, no limit to keep); they are fixed numbers, not the limits of the
// platform's `long`, so that every cache and the keeper agree on them.
#pragma once

namespace zorv {

// When a changed object reaches the database.
enum UpdatingStrategy {
    USDeferred = 0, // later: when the cache is flushed or the entry evicted
    USImmed = 1,    // at once
    USAsync = 2     // in the background, by the keeper's maintainer
};

// When a cached copy is read again from the database.
enum ReadingStrategy {
    RSCache = 0,    // never: the cached copy is trusted
    RSDatabase = 1, // on every access
    RSTimestamp = 2 // when the stored serial id differs from the cached one
};

// The largest value or cost a cache reports: "no entry to evict", "no limit".
const long cacheValueMax = 2147483647L;
// The smallest limit: a minimum value that no entry can fall below.
const long cacheValueMin = -2147483647L - 1;
// How long a cache without background work may be left alone (half an hour).
const long cacheIdleSleep = 1800000000L;

} // namespace zorv
