// One entry of a VoidCache, handed to callers as their CacheLock.
//
// The entry owns its object; it lives beside the identity it is indexed
// under, in its index node or in the cache's slot (see VoidCache), and never
// moves. Its holds are an EntryHolds (entryHolds.h): one
// record per lock a caller holds, naming the thread that took it, so the
// cache can tell which thread holds what, a write hold (the only one then)
// told from shared read holds, and the threads waiting for a hold.
//
// Every field that changes is guarded by the owning cache's index lock
// (VoidCache::contLock): a hold is granted or refused under that lock
// without waiting, and callers wait for a hold on the index lock's
// condition. That way nobody waits for an entry while holding the index
// lock, and an entry needs no lock object of its own.
//
// The entry's life (all under contLock):
//   held      in the index, with holds (and possibly waiters)
//   waited on in the index, no hold, but threads waiting for one ("pinned"):
//             neither written nor deleted until they had their turn
//   left behind in the index, no hold, no waiter: its write-through failed;
//             the next release or updateDirty tries again, clear drops it
//   dropped   out of the index (dbDelete, removeAll) while held or waited
//             on; never written; deleted when its last hold or waiter goes
// An entry that is in none of these states has been deleted.
//
// Thread-safety: `getObject` and `isNew` read fields fixed at construction;
// `addLock` and `rmLock` go through the cache and may be called from any
// thread. The cache must outlive every hold it handed out.
#pragma once

#include <cstddef>

#include "zorv/cache/interface/cacheLock.h"
#include "zorv/cache/holds/entryHolds.h"
#include "zorv/persIdentification.h"

namespace zorv {

class VoidCache;

class VoidCacheItem : public CacheLock {
    // Only a VoidCache makes entries (in its index nodes, which need the
    // constructor public).
    class Maker {
        friend class VoidCache;
        Maker() = default;
    };

public:
    // An entry owning `object`, of the identity the cache indexes it under
    // (see `persId`); no hold yet. Never fails.
    // Inline: every load makes one.
    VoidCacheItem(Maker, VoidCache& owner, DatabaseObject& object, bool isNew) noexcept
        : cache(owner), objectPtr(&object), isNewItem(isNew) {}
    DatabaseObject& getObject() override { return *objectPtr; }
    // One more hold, shared when rdonly; waits until it is granted.
    CacheLock& addLock(bool rdonly) override;
    // Gives back one hold (the calling thread's own when it has one); the
    // last one writes the object through when dirty and deletes the entry.
    void rmLock() override;
    ~VoidCacheItem() override;

    // Made by makePersistent: its object has never been written.
    bool isNew() const { return isNewItem; }

private:
    friend class VoidCache;

    VoidCacheItem(const VoidCacheItem&) = delete;
    VoidCacheItem& operator=(const VoidCacheItem&) = delete;

    VoidCache& cache;
    // The identity beside the entry (its index node's key, or the slot's),
    // set when the entry is entered; it never moves (a dropped entry keeps
    // it) and outlives the entry.
    const PersIdentification* persId = nullptr;
    DatabaseObject* const objectPtr; // owned

    // Under contLock.
    EntryHolds holds;     // its holds and the threads waiting for one
    bool dropped = false; // out of the index; never written
    // A hold that may change the object was taken (any but getConstLock's).
    // Until then the object is as loaded, clean: its release need not look
    // for changes.
    bool mayChange = false;

    // Beside `dropped`: the entry fills one cache line.
    const bool isNewItem;
};

} // namespace zorv
