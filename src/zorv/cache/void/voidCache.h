// A cache that keeps an object in memory only while somebody holds a lock
// on it.
//
// The first access to an identity loads the object and hands out the entry
// (a VoidCacheItem) as the caller's CacheLock; further accesses while it is
// held share the entry. When its last hold is given back the object is
// written through if it changed (inserted when it came from makePersistent,
// updated otherwise), whichever hold changed it, and the entry is deleted
// with its object. Nothing stays between uses. There is no strategy, no cost
// and no limit; it is not an ExtendedCache (a FakeExtendedCache wraps it
// where one is needed).
//
// Who writes when:
//   load    every miss in getCacheLock; a write hold's load locks the object
//           in the database (a read hold's does not: on SQLite a lock is
//           the whole database's write lock)
//   insert  release of the last hold of a makePersistent entry, whatever
//           its object's dirty flag says
//   update  release of the last hold of a loaded entry, object dirty (not
//           asked while only getConstLock's holders, who change nothing,
//           had the entry since its load)
//   remove  every dbDelete, whether or not the identity is cached
// updateDirty waits until no entry is held by anybody, then retries the
// writes that failed before (so a commit never goes ahead without them); a
// failure names the object ("app::Person[oid 42]: <message>"), keeping its
// exception class. updateDirtyExceptFailed, the write-back before a
// statement, query or savepoint, only waits: every change not yet written
// is one whose write failed, and that write is left to updateDirty.
//
// Failures: an exception from the database work or from an unbound cache
// ("No connection is set. Call setConnection first.") reaches the caller
// unchanged, as the type it was thrown as (a missing row stays a
// ZorvNotFoundException, a clash a ZorvDuplicateKeyException). A failed load enters nothing. A
// failed write-through leaves the entry in the index ("left behind"): the
// next hold finds it without loading and its release, or updateDirty, tries
// again (never updateDirtyExceptFailed, nor another object's operation). Asking for a lock that conflicts with one the calling thread already
// holds on the same entry, and updateDirty while the calling thread holds an
// entry, would wait for ever: both raise ZorvIncorrectUsageException.
//
// clear (also run by a release) leaves held entries to their holders in the
// index, so their changes are written on release. The entries nobody holds
// or waits for are those left behind: their holders gave them back and were
// told the write failed, and a commit would still write them, so clear
// writes them through first (a release still has its connection) and
// deletes them; one whose write fails again stays left behind (logged).
// Dropping them unwritten would lose a change a later commit reports as
// written (a cache keeper's stop window unbinds the cache while holders go
// on giving their objects back). removeAll (rollback) drops held entries
// too: they leave the index and their changes are never written; their
// holders keep valid handles until they give them back.
//
// Locking: `contLock` is the index lock and its condition. Every operation
// takes it for its whole work, including the database work, so the
// operations of one cache run one at a time. A thread that must wait for an
// entry's hold marks the entry as waited on (so it is neither written nor
// deleted) and waits on contLock's condition, which releases the index lock;
// on waking it looks again. Every change that can end a wait (a hold given
// back, an entry leaving the index, the last waiting writer of an entry
// giving up without a hold) wakes every waiting thread (when there is one:
// waits are counted). No thread ever waits for an entry while holding the
// index lock, so a holder can always give its holds back. The index lock
// knows its holder: a call into the cache from its own database work on
// the same thread (a statement's hook, an object's conversion) would wait
// for itself, and is refused instead (Cache::refuseReentry); the work goes
// on when the caller of the refused call catches it.
//
// Ownership: the cache owns its entries and their objects, also those
// dropped while held; whatever is left when the cache is destroyed is
// deleted. An entry entered while the cache has none lives in the cache's
// own slot beside the map (the usual case: one thread at work, each object
// given back before the next is taken), so it is entered and erased
// without a node; every other entry lives in its index node. The index is
// the slot (while it keeps an entry that was not dropped) and the map
// together: every lookup and every walk over the index sees both. An entry
// never moves: a slot entry dropped while held stays in the slot until its
// last holder goes, and later entries go into the map meanwhile. The blocks
// of a few freed nodes are kept for the next entries, so a load enters and
// drops its entry without allocating. The cache must outlive every hold it
// handed out.
#pragma once

#include <map>
#include <memory>
#include <new>

#include "zorv/cache/interface/cache.h"
#include "zorv/cache/void/nodeRecycler.h"
#include "zorv/cache/void/recyclingAllocator.h"
#include "zorv/cache/void/voidCacheItem.h"
#include "zorvcommon/condVar.h"

namespace zorv {

class VoidCache : public Cache {
public:
    VoidCache();
    ~VoidCache() override;

    void clear() override;
    // Enters a new object, marked dirty, with one write hold for the caller;
    // no database work. ZorvDuplicateKeyException (empty message) when the
    // identity is in the index; the caller then keeps its object.
    CacheLock& makePersistent(const PersIdentification& persId, DatabaseObject& object) override;
    CacheLock& getCacheLock(const PersIdentification& persId, bool rdonly) override;
    // A read hold whose holder changes nothing: the entry's release asks its
    // object for changes only when some other hold had it.
    CacheLock& getConstLock(const PersIdentification& persId) override;
    // Drops the entry unwritten (a later access loads again, and finds no
    // row) and removes the row; neither waits nor gives back any hold. Every
    // holder, the caller included, keeps a valid handle until it gives it
    // back with rmLock; the last one deletes the entry, whose changes are
    // never written. As in every cache: a CachePtr held across the delete
    // gives its lock back at its end, and a hold given back here would be
    // given back twice (the second time on a deleted entry).
    void dbDelete(const PersIdentification& persId) override;
    // Does nothing: an entry exists only while somebody holds it.
    void cacheDelete(const PersIdentification& persId) override;
    void updateDirty() override;
    void updateDirtyExceptFailed() override;
    void removeAll() override;
    // A new, empty, unbound VoidCache.
    Cache* clone() override;
    // Entries in the index only: updateDirty never waits for dropped ones.
    bool callingThreadHoldsEntry() const override;
    // Entries in the index or dropped that somebody holds.
    bool hasHeldEntries() const override;
    // An entry lives only while held, and a held one is not a hit a query
    // could skip a row for: holdsLoaded is always false.
    bool answersHoldsLoaded() const override { return false; }

    // The release step of the identity's entry: when nobody holds or waits
    // for it, writes its object through if dirty and deletes it.
    void tryCacheDelete(const PersIdentification& persId);

    // Entries in the index, and entries dropped while still held.
    long getItemCount() const;
    long getDroppedCount() const;
    // Threads waiting for a hold on an entry, in the index or dropped.
    long getWaitingCount() const;

private:
    friend class VoidCacheItem;
    using Index = std::map<PersIdentification, VoidCacheItem, std::less<PersIdentification>,
                           RecyclingAllocator<std::pair<const PersIdentification, VoidCacheItem>>>;
    // Freed index nodes kept for reuse: enough for the entries a few threads
    // hold at once.
    static constexpr size_t keptNodes = 8;

    // All below run under contLock, but for those that take it themselves
    // (ZORV_EXCLUDES). Those declared inline are defined in the source, for
    // the hot paths there: a load, a release.
    // `mayChange`: the hold may change the object (any but getConstLock's).
    inline VoidCacheItem& enter(const PersIdentification& persId, DatabaseObject& object, bool isNew,
                                bool rdonly, bool mayChange) ZORV_REQUIRES(contLock);
    // getCacheLock and getConstLock.
    inline CacheLock& hold(const PersIdentification& persId, bool rdonly, bool mayChange) ZORV_EXCLUDES(contLock);
    // Their miss: loads the object and enters it.
    inline VoidCacheItem& loadAndEnter(const PersIdentification& persId, bool rdonly, bool mayChange)
        ZORV_REQUIRES(contLock);
    // Their hit (the entry `item`), waiting as long as needed; an entry
    // dropped meanwhile sends it looking again.
    CacheLock& holdEntered(VoidCacheItem* item, const PersIdentification& persId, bool rdonly, bool mayChange)
        ZORV_REQUIRES(contLock);
    // Gives the calling thread a hold on item, waiting as long as needed.
    // With stopWhenDropped, returns false (no hold) when the entry is dropped
    // meanwhile.
    // A failure while waiting (no room for the hold) passes on, the thread
    // no longer waiting, as after giving up.
    bool acquireHold(VoidCacheItem& item, bool rdonly, bool stopWhenDropped) ZORV_REQUIRES(contLock);
    // What a thread that stops waiting for item without a hold leaves: the
    // readers queued behind the last waiting writer are woken.
    void afterGivingUp(const VoidCacheItem& item, bool rdonly) ZORV_REQUIRES(contLock);
    // The identity's entry in the index (the slot's or the map's), or null.
    inline VoidCacheItem* find(const PersIdentification& persId) ZORV_REQUIRES(contLock);
    // Whether the index has no entry, and how many it has.
    bool indexEmpty() const ZORV_REQUIRES(contLock) { return slotState != SlotState::indexed && cont.empty(); }
    size_t indexSize() const ZORV_REQUIRES(contLock) { return cont.size() + (slotState == SlotState::indexed); }
    // Any one entry of the index; the index must not be empty.
    VoidCacheItem& anyEntry() ZORV_REQUIRES(contLock);
    // Calls f(entry) for every entry of the index, the slot's first, and
    // stops at the first that answers true (f may erase or drop the entry
    // it is given, no other); true when one did.
    template <class F>
    bool anyOfIndex(F f) ZORV_REQUIRES(contLock);
    template <class F>
    bool anyOfIndex(F f) const ZORV_REQUIRES(contLock);
    // The same over the entries dropped while held or waited on: the
    // slot's, if dropped, then those in `dropped`.
    template <class F>
    bool anyOfDropped(F f) const ZORV_REQUIRES(contLock);
    // Whether item lives in the slot (by address: the slot never moves).
    bool inSlot(const VoidCacheItem& item) const {
        return static_cast<const void*>(&item) == static_cast<const void*>(slotItemStore);
    }
    VoidCacheItem& slotItem() { return *std::launder(reinterpret_cast<VoidCacheItem*>(slotItemStore)); }
    const VoidCacheItem& slotItem() const {
        return *std::launder(reinterpret_cast<const VoidCacheItem*>(slotItemStore));
    }
    const PersIdentification& slotId() const {
        return *std::launder(reinterpret_cast<const PersIdentification*>(slotIdStore));
    }
    // Ends the slot's entry and its identity; the slot is empty after.
    void emptySlot() ZORV_REQUIRES(contLock);
    // The index node of an entry of the map.
    inline Index::iterator placeOf(const VoidCacheItem& item) ZORV_REQUIRES(contLock);
    // The entry's object is to be written when given back: changed, or new
    // (owed to the database whatever its holders did to its public flag).
    // Only a hold that may change it makes it dirty (it was loaded clean).
    inline static bool owesWrite(const VoidCacheItem& item);
    // Writes the entry (in the index) through when it owes a write, then
    // deletes it.
    inline void writeThroughAndErase(VoidCacheItem& item) ZORV_REQUIRES(contLock);
    // Its write: insert or update.
    void writeThrough(VoidCacheItem& item) ZORV_REQUIRES(contLock);
    // Deletes an entry of the index, unwritten.
    inline void erase(VoidCacheItem& item) ZORV_REQUIRES(contLock);
    // Takes the entry out of the index without writing it: deleted when
    // nobody holds or waits for it, else kept in `dropped` (or in the slot,
    // marked). Out of memory, it leaves the entry in the index as it was.
    void drop(VoidCacheItem& item) ZORV_REQUIRES(contLock);
    // Deletes a dropped entry once nobody holds or waits for it any more.
    void deleteIfUnused(VoidCacheItem& item) ZORV_REQUIRES(contLock);
    void dropEntries(bool keepHeld) ZORV_EXCLUDES(contLock);
    // Its step for one entry of the index (which it may erase or drop);
    // sets `remained` when the entry is held.
    void dropEntry(VoidCacheItem& item, bool keepHeld, bool& remained) ZORV_REQUIRES(contLock);
    // Both forms of updateDirty: wait for every hold, then, with
    // retryFailed, write the entries left behind.
    void writeBack(bool retryFailed) ZORV_EXCLUDES(contLock);
    bool heldByCallingThread() const ZORV_REQUIRES(contLock);
    bool anyBusy() const ZORV_REQUIRES(contLock);
    // Waits on contLock's condition (the index lock released meanwhile),
    // counted in `waiting`.
    void awaitChange() ZORV_REQUIRES(contLock);
    // Wakes every thread waiting on contLock's condition, if any.
    inline void announceChange() ZORV_REQUIRES(contLock);

    // The entry's side of addLock and rmLock.
    CacheLock& addHold(VoidCacheItem& item, bool rdonly) ZORV_EXCLUDES(contLock);
    void releaseHold(VoidCacheItem& item) ZORV_EXCLUDES(contLock);

    // The index lock, and its condition; owner-checked.
    mutable CondVar contLock{&Cache::refuseReentry};
    int waiting ZORV_GUARDED_BY(contLock) = 0; // threads in awaitChange
    NodeRecycler nodes ZORV_GUARDED_BY(contLock){keptNodes}; // outlives cont and dropped
    // Owns the live entries.
    Index cont ZORV_GUARDED_BY(contLock){Index::key_compare(), Index::allocator_type(nodes)};
    // Entries dropped while held or waited on, each in its whole index node
    // (its identity with it).
    std::map<const VoidCacheItem*, Index::node_type> dropped ZORV_GUARDED_BY(contLock);
    // The slot: an identity and its entry, made in place while slotState is
    // not empty (indexed: part of the index; dropped: out of it, still held
    // or waited on, and not in `dropped`).
    enum class SlotState : unsigned char { empty, indexed, dropped };
    SlotState slotState ZORV_GUARDED_BY(contLock) = SlotState::empty;
    alignas(PersIdentification) unsigned char slotIdStore[sizeof(PersIdentification)];
    alignas(VoidCacheItem) unsigned char slotItemStore[sizeof(VoidCacheItem)];
};

} // namespace zorv
