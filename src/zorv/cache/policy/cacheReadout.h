// The questions asked of a whole policy cache: its figures (summed over its
// shards, for the policies' counters and the closing checks of clear and
// removeAll), an identity's entry (its state, side and whether it is held),
// the entries of the index in the indexes' own order and their number, and
// whether an entry is held (by anyone, or by the calling thread). The
// answers are read from the parts that own what they tell, under their
// locks: the shard set's shards, counts, lists and indexes, the
// maintenance's doomed and dropped lists, the detached entries, and the
// shared reads' record of the calling thread. PolicyCacheBase holds one
// through a pointer and forwards those questions to it.
//
// Thread-safety: it owns no state and changes none, but for settling the
// read holds threads keep (through the core's Settler, as the core's guards
// do), which changes no answer: every answer is the one counted holds give.
// The questions that take the cache's locks say so; the others REQUIRE the
// locks they name, held by the caller.
//
// Ownership: nothing here owns an entry; the cache does.
#pragma once

#include <vector>

#include "zorv/cache/policy/cacheFigures.h"
#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/coreLocks.h"
#include "zorv/cache/policy/detachedEntries.h"
#include "zorv/cache/policy/maintenance.h"
#include "zorv/cache/policy/shardSet.h"
#include "zorv/cache/policy/sharedReads.h"
#include "zorv/persIdentification.h"
#include "zorvcommon/mutex.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class CacheReadout {
public:
    CacheReadout(bool isThreaded, const ShardSet& shardSet, const CoreLocks& coreLocks, CoreLocks::Settler& settler,
                   const DetachedEntries& detachedEntries, const Maintenance& maintenancePart,
                   const SharedReads& sharedReads)
        : threaded(isThreaded), shards(shardSet), locks(coreLocks), settler(settler), detached(detachedEntries),
          maintenance(maintenancePart), reads(sharedReads) {}
    CacheReadout(const CacheReadout&) = delete;
    CacheReadout& operator=(const CacheReadout&) = delete;

    // The whole cache's figures but the evicted ones, which are the
    // policy's (left 0). Under contLock, listLock and every shard's lock.
    void counts(CacheFigures::Counts& c) const ZORV_REQUIRES(locks.contLock, locks.listLock);
    // The state of the identity's entry in the index; -1 when it has none.
    // Takes contLock.
    int stateOf(const PersIdentification& persId) const ZORV_EXCLUDES(locks.contLock, locks.listLock);
    // Side of the identity's entry, and whether it is held; false when the
    // index has no entry for it. Takes contLock and the entry's ListLock.
    bool describe(const PersIdentification& persId, int& side, bool& held) const
        ZORV_EXCLUDES(locks.contLock, locks.listLock);
    // Entries in the index. Takes contLock.
    long indexedCount() const ZORV_EXCLUDES(locks.contLock, locks.listLock);
    // Every entry in the indexes' own order, shard after shard. Under
    // contLock.
    void tableEntries(std::vector<CacheItemBase*>& out) const ZORV_REQUIRES(locks.contLock);
    long indexSize() const ZORV_REQUIRES(locks.contLock);
    // Whether an entry (byCallingThreadOnly: of the calling thread) is held.
    // Under contLock, listLock and every shard's lock.
    bool anyHeld(bool byCallingThreadOnly) const ZORV_REQUIRES(locks.contLock, locks.listLock);
    // Cache::callingThreadHoldsEntry and Cache::hasHeldEntries. Take the
    // locks themselves.
    bool callingThreadHoldsEntry() const ZORV_EXCLUDES(locks.contLock, locks.listLock);
    bool hasHeldEntries() const ZORV_EXCLUDES(locks.contLock, locks.listLock);

private:
    typedef CoreLocks::ContHold OptLock;
    using ListLock = CoreLocks::ListLock;

    // The identity's entry in its shard's index, null when none. Under
    // contLock.
    CacheItemBase* find(const PersIdentification& persId) const ZORV_REQUIRES(locks.contLock) {
        return shards[shards.indexOf(persId)].index.find(persId);
    }
    // The detached entries guard their list by listLock under a name of
    // their own, which the analysis cannot match with locks.listLock: these
    // ask them under that lock.
    bool anyDetachedHeld() const ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return detached.anyHeld();
    }
    long detachedCount() const ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS { return detached.count(); }

    const bool threaded;
    const ShardSet& shards;
    const CoreLocks& locks;
    CoreLocks::Settler& settler;
    const DetachedEntries& detached;
    const Maintenance& maintenance;
    const SharedReads& reads;
};

} // namespace zorv
