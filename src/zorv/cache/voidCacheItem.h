// One entry of a VoidCache, handed to callers as their CacheLock.
//
// The entry owns its object; it lives in its index node, beside the identity
// it is indexed under. Each lock a caller holds on it is one element of
// `holders`, naming the thread that took it, so the cache can tell which
// thread holds what; `writing` tells a write hold (the only one then) from
// shared read holds.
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
#include <thread>

#include "zorv/cache/cacheLock.h"
#include "zorv/cache/holderList.h"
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
    VoidCacheItem(Maker, VoidCache& cache, DatabaseObject& object, bool isNew) noexcept;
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

    // Marks the calling thread as waiting for a hold on an entry, for as
    // long as it lives; constructed and destroyed under contLock.
    class Waiting {
    public:
        Waiting(VoidCacheItem& item, bool rdonly);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        VoidCacheItem& item;
        bool writer;
    };

    VoidCacheItem(const VoidCacheItem&) = delete;
    VoidCacheItem& operator=(const VoidCacheItem&) = delete;

    // All below: under contLock.
    // Held, or waited for: it must be neither written nor deleted.
    bool isBusy() const { return !holders.empty() || waiters > 0; }
    bool isHeld() const { return !holders.empty(); }
    bool isHeldBy(std::thread::id thread) const { return holders.contains(thread); }
    // Takes a hold for the calling thread when that needs no wait. Waiting
    // writers go first, except for a reader that already holds the entry
    // (it could otherwise wait for itself). Fails (std::bad_alloc) only
    // before it changes anything, and never for a new entry's first hold.
    // Inline, as the two below: every lock and release of an entry runs them.
    bool tryHold(bool rdonly) {
        const std::thread::id self = std::this_thread::get_id();
        holders.reserveOne(); // the only step that can fail, before anything changes
        if (rdonly) {
            if (writing || (writersWaiting > 0 && !isHeldBy(self))) return false;
        } else {
            if (!holders.empty()) return false;
            writing = true;
        }
        holders.add(self);
        return true;
    }
    // Gives back one hold of the calling thread, else one of another thread
    // (a lock handed over); false when there is none to give back.
    bool giveBackHold() {
        if (holders.empty()) return false;
        if (!giveBackOwnHold()) {
            holders.removeAnyNamed();
            writing = false;
        }
        return true;
    }
    // Gives back one hold only when the calling thread has one.
    bool giveBackOwnHold() {
        if (!holders.removeOne(std::this_thread::get_id())) return false;
        writing = false; // a write hold is the only one
        return true;
    }

    const bool isNewItem;
    VoidCache& cache;
    // The key of the entry's index node, set when the entry is entered; the
    // node never moves (a dropped entry keeps it) and outlives the entry.
    const PersIdentification* persId = nullptr;
    DatabaseObject* const objectPtr; // owned

    // Invariant: `writing` only while exactly one hold is out, the write
    // hold; otherwise every hold in `holders` is a shared read hold.
    HolderList holders;      // one element per hold, the taker
    bool writing = false;    // the hold out is a write hold
    int waiters = 0;         // threads waiting for a hold
    int writersWaiting = 0;  // those of them asking to write
    bool dropped = false;    // out of the index; never written
};

} // namespace zorv
