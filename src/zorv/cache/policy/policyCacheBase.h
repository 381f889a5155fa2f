// The shared core of the policy caches (ARC and LRU): entries, holds, busy
// phases, locking and write-back. A replacement policy derives from it and
// answers a few questions (which side an entry belongs to, which idle entry
// to evict, what an evicted entry becomes); everything else is here, so the
// policies behave alike wherever they do not differ on purpose.
//
// Where an entry lives (every entry below is also in the index, except the
// detached ones):
//   idle, clean or deferred   its shard's cleanList[side]
//                                               counted activeCnt[side], activeCost
//   idle, waiting for the background write (multi-threaded, USAsync, dirty)
//                             its shard's dirtyList[side]   counted as above
//   idle, its write failed (writeFailed; born, adult or doomed)
//                             failedList        born, adult: as idle ones
//   held (isLocked)           no list, or still the clean list a quick hit
//                             left it in        lockedCnt[side], lockedCost
//   ST_DOOMED                 doomedList        nothing
//   ST_ZOMBIE                 zombieList        nothing
//   evicted (policy's)        the policy's lists and counters
//   ST_BUSY                   no list           as the operation that set it says
//   detached                  `detached` (policy/detachedEntries.h)
//                                               held ones stay counted as locked
// The shards, their counts and the order of the idle lists are the shard
// set's (policy/shardSet.h, sections 1-3), which this class holds by value
// and through which it changes every count and idle-list order.
// doomedList and zombieList, eviction, the keeper's questions and the
// maintainer step are the maintenance's (policy/maintenance.h), which
// reaches this class through a narrow seam (MaintenanceSeam); dbDelete and
// the maintainer's delete of a doomed entry are the deletes'
// (policy/deletes.h), through Deletes::Core, and makePersistent the new
// objects' (policy/newObjects.h).
//
// Holds: a caller's hold is a hold of the entry's hold word (EntryHold)
// plus an element of `holders` naming its thread, both the caller holds'
// (policy/callerHolds.h). The first hold moves the entry to the locked
// side; the release that gives back the last one (decided under the entry's
// shard lock by the holder count, before the word's hold is given back)
// moves it to the idle lists, writing it at once under USImmed; a new
// (born) entry's object is marked dirty again then, whatever its holders did
// to its public flag, so it is inserted however it leaves (updateDirty
// asserts "item->getObject().isDirty()" of every born entry). A request
// that conflicts with a hold of the calling thread, and an rmLock without a
// hold, raise ZorvIncorrectUsageException instead of waiting for ever; so
// does, in the single-threaded form, any request whose hold is not free at
// once (one thread at a time uses it: nobody would give the hold back).
//
// Read holds a thread keeps (multi-threaded form): a read of a quiet idle
// entry marked shared takes no lock and is held in its thread's record; the
// marks and those holds are the shared reads' (policy/sharedReads.h), and
// whatever looks at or changes an entry's holds, state or place first
// unshares it (ListLock for one entry does), so every answer is the one
// counted holds give.
//
// Database work: every load, version check, insert, update and delete of
// an entry goes through the cache's entry store (policy/entryStore.h; its
// own is the bound connection), never to a connection directly. The store
// marks each statement on the thread that runs it (policy/ownStatements.h),
// and a load marks so its cost function and its questions to the strategy
// (a subclass's overrides), which run with the entry busy, as an entry does
// the destructor of an object it lets go busy (CacheItemBase::release):
// a call from inside it (a hook, a conversion) that would wait for the
// entry the statement is for, busy or written by its last release, waits
// for its own caller, and is refused instead (Cache::refuseReentry), in
// both forms; the work goes on when the caller of the refused call catches
// it. No user code runs under listLock or a shard lock: a lookup asks its
// strategy how to read before it takes a lock.
//
// Busy phases: database work on an entry runs with the entry ST_BUSY, out of
// every list and with the cache's locks released (except updateDirty and
// clear, which write under contLock). Every busy phase ends, also when the
// work fails: a failed load or immediate insert leaves a ST_ZOMBIE entry; a
// failed eviction or background write parks the entry idle, dirty and
// counted; a failed deferred delete parks it ST_DOOMED; a revalidation the
// database refuses keeps the cached copy, and one that fails otherwise (out
// of memory) gives the caller's new hold back; waiters are woken and the
// exception passes on with its own type. So no idle list holds a busy
// entry: an eviction that finds one there refuses with
// ZorvIncorrectUsageException "Incorrect behavior of maintainer", changing
// nothing.
//
// Locks of the multi-threaded form, taken in this order: contLock (walks of
// the index, and entering a busy phase), listLock (the lists of the whole
// cache: doomed, failed, zombie, detached, toWrite, and the policy's own
// data), the shard locks (in shard order when several are taken), the mutex of
// `waits`. A shard's lock guards its lists, counts and index and the
// fields of its entries; every change to those is made under it (but for the
// fields of a busy entry, which the operation that made it busy owns), and
// outside the hit path under listLock as well (ListLock: listLock with the
// entry's shard, or with every shard for the cache-wide walks: the
// background write, the keeper's questions, counts; eviction's search takes
// one shard's lock at a time under listLock). So listLock alone keeps
// the cache-wide lists still, and a shard's lock alone lets one read an entry
// of that shard. The index changes only under contLock and the shard's lock,
// so either keeps a shard's index still for a lookup.
// The shard locks are spin locks: nothing waits while holding one (see
// policy/shardSet.h, section 1). contLock and listLock, and the guards that
// take them in this order, are CoreLocks' (policy/coreLocks.h).
// Apart from the reads of shared entries (above), the hit path takes the
// entry's shard lock alone: the common hit (a
// resident entry under RSCache whose hold is free to take at once, not
// parked after a failed write, and already marked when held for writing) and
// the common release (not the last hold, or a last one that neither writes
// at once, nor parks, nor frees a detached entry). Anything else takes the
// long way under ListLock. While updateDirty or clear walk the index
// (WriteBack::walksUnderWay), which write idle entries under contLock with
// the list and shard locks released, hits take the long way too. A first
// hold that revalidates makes the entry busy under its locks.
// Nobody waits for an entry while holding a cache lock (policy/busyWaits.h).
// rmLock takes no contLock, so a holder can always release.
// The single-threaded form has one shard, takes none of these locks and may
// be entered by one thread at a time only, a keeper's maintainer included.
// A call into it from its own work (a statement's hook) is refused where the
// multi-threaded form would take contLock held by the same thread (see
// policy/coreLocks.h), and where it would wait: nobody else could end the
// wait.
//
// Entries that leave the index while held (dbDelete, removeAll) or pinned
// are detached (policy/detachedEntries.h): their holders keep valid
// handles, their changes are never written, and the last rmLock (or unpin)
// deletes them. A last release
// that is writing its entry at once (USImmed) has no holder left but is
// still counted as held: removeAll waits for that write as for a busy
// phase, so it lands before the rollback removeAll begins; detached
// meanwhile (a delete), the entry is deleted by that release's end, never
// by an unpin under it. `clear` keeps
// held entries in the index, counted as locked; they are written after
// their release like any idle entry. updateDirty waits for entries held by
// other threads and refuses (ZorvIncorrectUsageException) when the calling
// thread holds one. No operation waits for the caller's own holds.
// The marks that tell updateDirty which entries to look at, the parking
// of entries whose write failed, and the walks of updateDirty, clear and
// removeAll are the write-back's (policy/writeBack.h), which reaches the
// rest of the core through WriteBack::Core.
//
// Broken invariants end the process with the condition text of the policy
// (assertTexts: "item->state != ArcCacheItem::ST_BUSY"). clear and removeAll
// end with the policy's closing checks for the form (closingChecks), made
// only when nothing is held: a held entry stays counted (and, kept by clear,
// may come back to the idle lists while the walk goes on). The lists they
// name are the lists of every shard: "rCleanList" is empty when the
// recency side's clean list of each shard is; the single-threaded form's
// "rActiveList" stands for its clean and dirty lists of the side together.
//
// Failures: an operation whose effect is done does not fail afterwards: a
// failure of the cost report or of imposing the limits at its end is logged
// and left to the next eviction. Database failures reach the caller with
// their own exception type; an operation that fails after entries left
// (clear or updateDirty part-way) reports the cost that left all the same,
// so a listener's total follows the cache. A delete at once that the
// database refuses takes nothing away (policy/deletes.h).
//
// Ownership: the cache owns its entries and their objects (detached ones
// included) and deletes whatever is left when it is destroyed; holders must
// give every hold back before that. Entries live in the cache's pool
// (policy/entryPool.h): made by the policy's newItem as an EntryHandle,
// handed to the index, and freed through freeEntry (a handle let go) only;
// the pool's memory goes back when clear or removeAll leave no entry, and
// when the cache is destroyed. Their strategies are the cache's kept
// values (policy/strategyTable.h), which live as long as the cache. A release whose end still works in the
// cache after its hold is given back counts as a hold until that end is
// over: once hasHeldEntries answers false, no release touches the cache any
// more (a quiet one may still be reporting through its entry's strategy).
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <memory>
#include <vector>

#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/cacheListSentinel.h"
#include "zorv/cache/interface/extendedCache.h"
#include "zorv/cache/policy/busyWaits.h"
#include "zorv/cache/policy/coreLocks.h"
#include "zorv/cache/policy/detachedEntries.h"
#include "zorv/cache/policy/callerHolds.h"
#include "zorv/cache/policy/entryPool.h"
#include "zorv/cache/policy/entryWaits.h"
#include "zorv/cache/policy/listCodes.h"
#include "zorv/cache/policy/maintenance.h"
#include "zorv/cache/policy/shardSet.h"
#include "zorv/cache/policy/sharedReads.h"
#include "zorv/cache/policy/writeBack.h"
#include "zorv/cache/policy/readHoldTable.h"
#include "zorvcommon/condVar.h"
#include "zorvcommon/mutex.h"
#include "zorvcommon/spinLock.h"

namespace zorv {

class AddedHolds;
class CacheReadout;
class Deletes;
class NewObjects;
class EntryStore;

class PolicyCacheBase : public ExtendedCache,
                        public CacheFigures,
                        private CoreLocks::Settler,
                        private WriteBack::Core {
    friend class CacheItemBase;

public:
    ~PolicyCacheBase() override;

    // The plain forms stay callable beside the selector forms below.
    using ExtendedCache::clear;
    using ExtendedCache::makePersistent;
    using ExtendedCache::getCacheLock;
    using ExtendedCache::dbDelete;
    using ExtendedCache::cacheDelete;
    using ExtendedCache::updateDirty;
    using ExtendedCache::removeAll;

    // The condition texts that broken invariants log, in the policy's terms
    // ("item->state != ArcCacheItem::ST_BUSY"). Read only when one fails.
    struct AssertTexts {
        const char* notBusy;      // an entry met busy by the single-threaded form
        const char* busy;         // an entry about to be loaded, written or deleted is not busy
        const char* adult;        // an entry to revalidate has not been written
        const char* adultWritten; // an entry written at its release has not been written
        const char* bornVictim;   // a victim neither new nor written
        const char* dirtyTaken;   // the background write took an entry neither new nor written
        const char* doomedTaken;  // removeDoomed took an entry not doomed
        const char* zombieTaken;  // removeZombie took an entry not dropped
        const char* newerAhead;   // the clean list's order, on the head side of an entry put into it
        const char* olderBehind;  // and on its tail side
    };

    // The checks that close clear and removeAll when nothing is held
    // (Walk, Figure, ClosingCheck, checksOf) and the figures they are made
    // of (Counts) are CacheFigures' (policy/cacheFigures.h).

    // Sums over the shards, read without a lock.
    long getActiveCost() override;
    long getLockedCost() override;
    // Kept whole (totalCost): no sum over the shards.
    long getTotalCost() override { return shards.totalCost(); }
    // Eviction, the keeper's questions and the maintainer step are the
    // maintenance's (policy/maintenance.h).
    long getWorstValue(const TimeStamp& time) override { return maintenance.getWorstValue(time); }
    // By the idle floor first, which is no later than any idle entry's
    // release: when even it is young enough, so is every idle entry, and no
    // list is looked at.
    bool worstValueBelow(const TimeStamp& current, long minVal) override {
        return maintenance.worstValueBelow(current, minVal);
    }
    long removeWorst() override { return maintenance.evictWorst(true); }
    // The victim removeWorst would take, left where it is when it is new
    // or dirty.
    long removeWorstUnwritten() override { return maintenance.evictWorst(false); }
    bool maintainerStep(long& costChange) override { return maintenance.maintainerStep(costChange); }
    long getSleepTime(const TimeStamp& current, long minVal) override {
        return maintenance.getSleepTime(current, minVal);
    }
    bool isMultiThreaded() const override { return threaded; }
    // The questions about the whole cache are the readout's
    // (policy/cacheReadout.h); these forward to it.
    bool callingThreadHoldsEntry() const override;
    bool hasHeldEntries() const override;

    // The state of the identity's entry in the index; -1 when it has none.
    int stateOf(const PersIdentification& persId);
    // Side of the identity's entry, and whether it is held; false when the
    // index has no entry for it.
    bool describe(const PersIdentification& persId, int& side, bool& held);
    // Entries in the index.
    long indexedCount();

protected:
    PolicyCacheBase(long minValue, long maxCost, const Strategy& strat, bool threaded);
    PolicyCacheBase(long minValue, long maxCost, StrategySelector* stratSel, bool threaded);
    PolicyCacheBase(long minValue, long maxCost, StrategySelector* stratSel, const Strategy& strat, bool threaded);

    // The new objects' (policy/newObjects.h).
    CacheLock& makePersistent(const StrategySelector& sel, const PersIdentification& persId,
                              DatabaseObject& object) override;
    CacheLock& getCacheLock(const StrategySelector& sel, const PersIdentification& persId, bool rdonly) override;
    // A resident entry (born or adult, not busy) under a strategy that reads
    // from the cache: a lock serves it as it is. Under RSDatabase or
    // RSTimestamp a first lock may reload, so the answer is false.
    bool holdsLoaded(const StrategySelector& sel, const PersIdentification& persId) override;
    // The deletes' (policy/deletes.h).
    void dbDelete(const StrategySelector& sel, const PersIdentification& persId) override;
    void cacheDelete(const StrategySelector& sel, const PersIdentification& persId) override;
    void updateDirty(const StrategySelector& sel) override;
    void updateDirtyExceptFailed(const StrategySelector& sel) override;
    void removeAll(const StrategySelector& sel) override;
    void clear(const StrategySelector& sel) override;

    // The entries' side of addLock (the added holds', policy/addedHolds.h)
    // and rmLock. Not virtual: every release of every entry comes here, and
    // no policy changes how a hold is given back.
    CacheItemBase& addLock(CacheItemBase& item, bool rdonly);
    void rmLock(CacheItemBase& item);

    // --- The index: each shard's ShardIndex (policy/shardIndex.h), keyed
    // by the entries' own identities. Under contLock, or the shard's lock
    // for a lookup in its shard; changes under both.
    CacheItemBase* indexFind(const PersIdentification& persId) { return findInShard(shardIndex(persId), persId); }
    CacheItemBase* findInShard(unsigned shard, const PersIdentification& persId) {
        return shards[shard].index.find(persId);
    }
    // Into the index of item.shard: the shard's count of entries then; -1
    // when its identity is there already. std::bad_alloc when the index
    // cannot grow, nothing changed.
    long indexInsert(CacheItemBase& item) ZORV_REQUIRES(locks.contLock, shards.of(item).lock) {
        ShardIndex& index = shardOf(item).index;
        return index.insert(item) ? static_cast<long>(index.size()) : -1;
    }
    // Erases this very entry only. Allocates nothing.
    bool indexErase(CacheItemBase& item) ZORV_REQUIRES(locks.contLock, shards.of(item).lock) {
        return shardOf(item).index.erase(item);
    }
    // Puts fresh (same identity) in the place of item, which must be there;
    // false when it is not. Allocates nothing, so it cannot fail.
    bool indexReplace(CacheItemBase& item, CacheItemBase& fresh) ZORV_REQUIRES(locks.contLock, shards.of(item).lock) {
        return shardOf(item).index.replace(item, fresh);
    }
    // Every entry, in the order updateDirty, clear and removeAll visit them:
    // provided by IndexedCache<C, Policy> (for an ordered C, key order
    // across the shards). Under contLock.
    void indexEntries(std::vector<CacheItemBase*>& out) override ZORV_REQUIRES(locks.contLock) = 0;
    // Every entry in the indexes' own order, shard after shard. Under
    // contLock. The readout names it through a reference of its own: not
    // checked here.
    void tableEntries(std::vector<CacheItemBase*>& out) const ZORV_REQUIRES(locks.contLock)
        ZORV_NO_THREAD_SAFETY_ANALYSIS;

    // The shard of an identity (ShardSet::indexOf).
    unsigned shardIndex(const PersIdentification& persId) const { return shards.indexOf(persId); }

    // --- The policy. All run under listLock and the entry's shard lock
    // (contLock, or every shard's lock, where noted).
    // A new entry, ST_BUSY, without object, for this cache (makeItem).
    virtual EntryHandle newItem(StrategyTable::Index strat, const PersIdentification& persId) = 0;
    // An entry of the policy's type in a slot of the pool.
    template <class Item, class Owner>
    EntryHandle makeItem(Owner& owner, StrategyTable::Index strat, const PersIdentification& persId) {
        void* slot = pool.take(sizeof(Item), alignof(Item));
        try {
            return EntryHandle(new (slot) Item(owner, strat, persId, nullptr, CacheItemBase::ST_BUSY));
        } catch (...) {
            pool.give(slot);
            throw;
        }
    }
    // The entry to evict next: an idle entry (in a clean or dirty list), or
    // null. Under contLock and listLock, no shard lock (oldestIdle takes
    // each while it looks at it); the caller checks the answer under the
    // entry's shard lock.
    virtual CacheItemBase* chooseVictim() ZORV_REQUIRES(locks.contLock, locks.listLock) = 0;
    // The victim has left its idle list and the active count; account it as
    // being evicted.
    virtual void onEvicting(CacheItemBase& item) ZORV_REQUIRES(locks.listLock, shards.of(item).lock) = 0;
    // Its eviction failed: undo onEvicting.
    virtual void onEvictionFailed(CacheItemBase& item) ZORV_REQUIRES(locks.listLock, shards.of(item).lock) = 0;
    // Its object is written and released: link it where evicted entries go
    // and return the state it takes (ARC: ST_HIST; an LRU: ST_ZOMBIE).
    virtual CacheItemBase::State onEvicted(CacheItemBase& item) ZORV_REQUIRES(locks.listLock, shards.of(item).lock) = 0;
    // After every removeWorst, under contLock and listLock (no shard lock:
    // the side counts are read as they are, exact when one thread uses the
    // cache), again and again until null: the next evicted entry the policy
    // keeps no longer, taken off its lists and counters, for the core to
    // take out of the index and free (or detach). Allocates nothing.
    virtual CacheItemBase* nextToForget() ZORV_REQUIRES(locks.contLock, locks.listLock) = 0;
    // A lookup found an evicted entry (ST_HIST): take it off the policy's
    // lists and counters and set the side it is loaded on. Under contLock too.
    virtual void onEvictedHit(CacheItemBase& item) ZORV_REQUIRES(locks.contLock, locks.listLock, shards.of(item).lock) = 0;
    // An evicted entry leaves the cache unloaded (dbDelete, clear, removeAll).
    virtual void dropEvicted(CacheItemBase& item) ZORV_REQUIRES(locks.listLock, shards.of(item).lock) = 0;
    // Whether RSTimestamp revalidates this identity at a first hold (and how:
    // key-identified objects have no serial id; true means reload).
    virtual bool revalidatesByTimestamp(const CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock) = 0;
    // A lookup met an entry whose delete is pending: "Item not present",
    // naming the object (notPresentMessage), as the policy's exception (ARC:
    // ZorvNotFoundException). Under no lock.
    [[noreturn]] virtual void throwNotPresent(const PersIdentification& persId) const;
    static std::string notPresentMessage(const PersIdentification& persId);
    // The policy's condition texts, and its closing checks for the form.
    virtual const AssertTexts& assertTexts() const = 0;
    ClosingChecks closingChecks(Walk walk) const override = 0;
    // Evicted entries the policy keeps in lists of its own on the side
    // (ARC: ghosts); under listLock.
    virtual long evictedListed(int side) const ZORV_REQUIRES(locks.listLock) = 0;

    // The side an idle entry moves to at its first hold (ARC: frequency;
    // LRU: its one side). A field, not a hook: every hit reads it. Set once
    // by the policy's constructor, read-only afterwards.
    int firstHoldSide = 0;

    // Puts `replacement` in the place of the cache's own store of its
    // entries (policy/entryStore.h; the connection it is bound to), so that
    // every later database operation of the cache goes to it: for a cache
    // driven without a database. Null: the connection's store again.
    // Before the cache is used or shared; a clone has the connection's.
    void useStore(std::unique_ptr<EntryStore> replacement);

    // --- Helpers for policies (under listLock and the entry's shard lock).
    // The entry leaves the index (under contLock too), and so toWrite;
    // false when the index holds another entry under its key.
    bool leaveIndex(CacheItemBase& item) ZORV_REQUIRES(locks.contLock, locks.listLock, shards.of(item).lock);
    // The same, fresh (same identity) taking its place without an
    // allocation: a step that cannot run out of memory.
    bool leaveIndexFor(CacheItemBase& item, CacheItemBase& fresh)
        ZORV_REQUIRES(locks.contLock, locks.listLock, shards.of(item).lock);
    // The idle entry of the side released longest ago: the oldest tail of the
    // side's clean and dirty lists of all shards (clean on equal age); null
    // when all are empty. Under listLock alone: each shard's lock is taken
    // while it is looked at (ShardSet::oldestIdle).
    CacheItemBase* oldestIdle(int side) ZORV_REQUIRES(locks.listLock) {
        return shards.oldestIdle(side, orderTexts(), threaded);
    }
    // Entries of each side (count[side]), idle and held, kept whole (no
    // walk): exact under every shard's lock, else as the relaxed counters
    // are.
    void sideCounts(long (&count)[2]) const { shards.sideCounts(count); }
    // An evicted entry the policy drops (LRU), at the tail of the dropped
    // list. The maintenance names listLock through a reference of its own:
    // only this call is not checked.
    void addDropped(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        maintenance.addDropped(item);
    }
    // The entry leaves the index: deletable now (true: the caller frees it
    // after releasing the locks) or detached until its last hold or pin.
    bool retire(CacheItemBase& item) ZORV_REQUIRES(locks.listLock, shards.of(item).lock);
    void deleteAll(std::vector<CacheItemBase*>& items) final;
    // Frees an entry the cache owns and nobody uses any more (out of the
    // index and every list, no hold, no pin): its object deleted, its slot
    // back in the pool. Every entry of the cache goes this way.
    static void freeEntry(CacheItemBase& item) { EntryHandle{&item}; }
    // Deletes every entry; for the destructor of the index holder.
    // Nobody else uses a cache being destroyed: takes no lock, unchecked.
    void discardEntries() noexcept ZORV_NO_THREAD_SAFETY_ANALYSIS;

    // Under contLock, listLock and every shard's lock; not checked (as
    // tableEntries).
    void countsLocked(Counts& c) const final ZORV_REQUIRES(locks.contLock, locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS;

    // contLock, listLock and every shard's lock, for a consistent look at
    // the whole cache (the policies' counters).
    class ZORV_SCOPED_CAPABILITY InspectLock : public CoreLocks::InspectLock {
    public:
        explicit InspectLock(const PolicyCacheBase& cache) ZORV_ACQUIRE(cache.locks.contLock, cache.locks.listLock)
            : CoreLocks::InspectLock(cache.locks) {}
        ~InspectLock() ZORV_RELEASE() {}
    };

    using Shard = ShardSet::Shard;
    Shard& shardOf(const CacheItemBase& item) const { return shards.of(item); }

    const bool threaded;
    // The entries' memory and the strategies they refer to. Declared before
    // everything that may hold an entry, so that both outlive them. The
    // pool's chunks name this cache: an entry's owner().
    EntryPool pool;
    StrategyTable strategies;
    // Held by value: a hit reaches its shard with no pointer more than
    // before the split.
    ShardSet shards;
    // The codes of the lists' sentinels, by which entries name their list:
    // the shards' given by the set, the cache-wide ones by the constructors.
    ListCodes lists;
    // contLock and listLock, and the guards that take them in their order.
    CoreLocks locks;
    BusyWaits waits;

    // What the maintenance asks of the core (Maintenance::Core). The
    // maintenance calls under the locks it names through references of its
    // own, which the analysis cannot match with the core's names for them:
    // the calls that need a lock are not checked here, but in the part.
    class MaintenanceSeam final : public Maintenance::Core {
    public:
        explicit MaintenanceSeam(PolicyCacheBase& policyCache) : cache(policyCache) {}
        CacheItemBase* chooseVictim() override ZORV_NO_THREAD_SAFETY_ANALYSIS { return cache.chooseVictim(); }
        void onEvicting(CacheItemBase& item) override ZORV_NO_THREAD_SAFETY_ANALYSIS { cache.onEvicting(item); }
        void onEvictionFailed(CacheItemBase& item) override ZORV_NO_THREAD_SAFETY_ANALYSIS { cache.onEvictionFailed(item); }
        CacheItemBase::State onEvicted(CacheItemBase& item) override ZORV_NO_THREAD_SAFETY_ANALYSIS { return cache.onEvicted(item); }
        CacheItemBase* nextToForget() override ZORV_NO_THREAD_SAFETY_ANALYSIS { return cache.nextToForget(); }
        const char* checkText(Maintenance::Check check) const override;
        ShardSet::OrderTexts orderTexts() const override { return cache.orderTexts(); }
        CacheListSentinel& idleListOf(CacheItemBase& item, UpdatingStrategy uStrat) override
            ZORV_NO_THREAD_SAFETY_ANALYSIS;
        bool leaveIndex(CacheItemBase& item) override ZORV_NO_THREAD_SAFETY_ANALYSIS { return cache.leaveIndex(item); }
        bool retire(CacheItemBase& item) override ZORV_NO_THREAD_SAFETY_ANALYSIS { return cache.retire(item); }
        void writeEntry(CacheItemBase& item, bool isNew) override { cache.writeObject(item, isNew); }
        void deleteDoomed(CacheItemBase& item) override;
        void linkAndEndBusy(CacheListSentinel& list, CacheItemBase& item, CacheItemBase::State state) override {
            cache.linkAndEndBusy(list, item, state);
        }

    private:
        PolicyCacheBase& cache;
    };
    // Eviction and the maintainer step, with the doomed and dropped lists
    // first: the end of every operation reads both lists' sizes
    // (hasBackgroundWork), which share a cache line.
    Maintenance maintenance;
    MaintenanceSeam maintenanceSeam{*this};
    // Entries out of the index that are still held or pinned.
    DetachedEntries detached;
    // The waits for one entry with the locks released (pins included).
    EntryWaits entryWaits;
    // The shared marks and the read holds threads keep; multi-threaded form.
    SharedReads reads;
    // The entries' hold words and holders.
    CallerHolds holds;
    // The marks, the parked entries and the background write's turn (under
    // listLock, and an entry's shard lock for its mark), and the walks of
    // updateDirty, clear and removeAll with their count (see quickHit).
    WriteBack writes;
    // Where entries are loaded from and written to (policy/entryStore.h):
    // every database operation of the core goes through it. Never null; set
    // before the cache is used, read-only afterwards.
    std::unique_ptr<EntryStore> store;
    // The way of the parts below into the core (their Core interfaces),
    // defined with the core's operations.
    class PartsSeam;
    const std::unique_ptr<PartsSeam> partsSeam;
    // dbDelete, the maintainer's delete of a doomed entry, and the put-back
    // of a delete at once the database refused. Off the hit path: reached
    // through a pointer, so that its header stays the core's own.
    const std::unique_ptr<Deletes> deletes;
    // The questions about the whole cache: its figures, an identity's
    // entry, the index's entries, whether an entry is held.
    const std::unique_ptr<CacheReadout> readout;
    // makePersistent.
    const std::unique_ptr<NewObjects> newObjects;
    // The holds a caller adds to an entry it holds (addLock).
    const std::unique_ptr<AddedHolds> addedHolds;

    // Gives the cache-wide lists their codes (listCodes.h), in the
    // constructor.
    void nameLists() ZORV_NO_THREAD_SAFETY_ANALYSIS;
    // The entry's strategy (CacheItemBase::strategy, inline for the hit
    // path: the table is the cache's own).
    const StrategyTable::Kept& strategyOf(const CacheItemBase& item) const { return strategies.at(item.strat); }

    // The policy's condition texts of the idle-list order.
    ShardSet::OrderTexts orderTexts() const {
        const AssertTexts& t = assertTexts();
        return ShardSet::OrderTexts{t.newerAhead, t.olderBehind};
    }

private:
    // A hold of contLock (the single-threaded form: its mark).
    typedef CoreLocks::ContHold OptLock;
    typedef CoreLocks::OptHold<SpinLock> ShardHold;
    // CoreLocks::ListLock, naming for the analysis the entry's shard lock
    // it takes as this class names it (shards.of(entry).lock); every shard's
    // lock, taken in a loop, it does not name: listLock stands for them.
    class ZORV_SCOPED_CAPABILITY ListLock : public CoreLocks::ListLock {
    public:
        ListLock(const PolicyCacheBase& cache, const CacheItemBase& entry)
            ZORV_ACQUIRE(cache.locks.listLock, cache.shards.of(entry).lock)
            : CoreLocks::ListLock(cache.locks, entry) {}
        explicit ListLock(const PolicyCacheBase& cache, bool everyShard = true) ZORV_ACQUIRE(cache.locks.listLock)
            : CoreLocks::ListLock(cache.locks, everyShard) {}
        ~ListLock() ZORV_RELEASE() {}
    };
    // The lock of shard number `shard`, held, is the entry's: the entry was
    // found in that shard. The analysis cannot tell; nothing to run.
    [[gnu::always_inline]] void shardLockIsOf([[maybe_unused]] const CacheItemBase& item,
                                              [[maybe_unused]] unsigned shard) const
        ZORV_REQUIRES(shards[shard].lock) ZORV_ASSERT_CAPABILITY(shards.of(item).lock) {}

    // --- The parts' steps that need listLock or an entry's shard lock.
    // Each part names the one lock through a reference of its own, which the
    // analysis cannot match with this class's name for it (locks.listLock,
    // shards.of(item).lock): these name the lock as this class does, and
    // only their one call is not checked.
    [[gnu::always_inline]] void holdRecord(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock)
        ZORV_NO_THREAD_SAFETY_ANALYSIS {
        holds.record(item);
    }
    [[gnu::always_inline]] void holdReserve(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock)
        ZORV_NO_THREAD_SAFETY_ANALYSIS {
        holds.reserve(item);
    }
    [[gnu::always_inline]] bool holdTryTake(CacheItemBase& item, bool rdonly) ZORV_REQUIRES(shards.of(item).lock)
        ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return holds.tryTake(item, rdonly);
    }
    [[gnu::always_inline]] void holdGiveBack(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock)
        ZORV_NO_THREAD_SAFETY_ANALYSIS {
        holds.giveBack(item);
    }
    std::exception_ptr holdRoomFor(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock)
        ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return holds.roomFor(item);
    }
    [[gnu::always_inline]] void holdDrop(CacheItemBase& item, bool moved) ZORV_REQUIRES(shards.of(item).lock)
        ZORV_NO_THREAD_SAFETY_ANALYSIS {
        holds.drop(item, moved);
    }
    [[gnu::always_inline]] void holdDropLast(CacheItemBase& item, bool moved) ZORV_REQUIRES(shards.of(item).lock)
        ZORV_NO_THREAD_SAFETY_ANALYSIS {
        holds.dropLast(item, moved);
    }
    void holdAddMoved(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        holds.addMoved(item);
    }
    [[gnu::always_inline]] void readsShare(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock)
        ZORV_NO_THREAD_SAFETY_ANALYSIS {
        reads.share(item);
    }
    unsigned readsUnshare(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return reads.unshare(item);
    }
    void mark(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS { writes.mark(item); }
    void unmark(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        writes.unmark(item);
    }
    void park(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS { writes.park(item); }
    CacheListSentinel& failedList() ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return writes.failedList();
    }
    void detachHeld(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        detached.detachHeld(item);
    }
    bool lastGone(CacheItemBase& item) ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return detached.lastGone(item);
    }
    // The guards' settling of read holds (CoreLocks::Settler).
    // Called by the guards under the locks they take, which they name
    // through their own reference: not checked here.
    void settle(CacheItemBase& item) override ZORV_NO_THREAD_SAFETY_ANALYSIS { unshare(item); }
    void settleAll() override ZORV_NO_THREAD_SAFETY_ANALYSIS { unshareAll(); }
    enum Hold { TAKEN, RETRY };

    // The entries' common paths.
    // Releases cont.
    CacheLock& loadInto(OptLock& cont, CacheItemBase& item, const StrategySelector& sel, const Strategy& strat,
                        bool rdonly) ZORV_RELEASE(cont);
    // What a hit learnt while registering its hold (under its shard lock).
    struct HitState;
    // The common hit, under the shard lock alone (in the single-threaded
    // form, no lock):
    // a resident entry (born or adult, not being released, not parked after
    // a failed write; for writing, already marked for updateDirty) whose
    // hold is free to take at once, under a strategy that never
    // revalidates (RSCache, which the caller has checked). Null when
    // anything else is the case: the caller takes the long way.
    CacheItemBase* quickHit(const PersIdentification& persId, bool rdonly);
    // getCacheLock past the quick hits: the lookup under contLock, with its
    // waits, loads and new lives. Never inlined: the hit does not pay for
    // its frame.
    [[gnu::noinline]] CacheLock& holdTheLongWay(const StrategySelector& sel, const Strategy& strat,
                                                ReadingStrategy rStrat, const PersIdentification& persId,
                                                bool rdonly);

    // --- Read holds kept by their thread (ReadHoldTable); multi-threaded
    // form only.
    // Counts every kept hold (unshareAll) under ListLock; the counts a
    // caller reads after it tell the whole truth.
    void settleKeptHolds();
    // rmLock's long way, under ListLock, for a hold that is not a kept one
    // (moved: one that was, counted meanwhile).
    void releaseCounted(CacheItemBase& item, long released, bool moved);
    // A read hold of a shared entry taken without any lock: the entry, or
    // null (not shared, no free slot, a race lost): the caller goes on to
    // quickHit.
    CacheItemBase* sharedHit(const PersIdentification& persId);
    // How the release of a hold the caller's thread kept went.
    enum KeptRelease { NOT_KEPT, RELEASED, MOVED };
    // Gives back the caller's kept hold of item: RELEASED; MOVED when an
    // unsharer counted it meanwhile (its slot is then free, and the hold is
    // given back as one of the entry's unnamed holds); NOT_KEPT when the
    // thread keeps none of item.
    KeptRelease releaseKept(CacheItemBase& item, long released);
    // After a release made the entry idle in its clean list, under its shard
    // lock: lets readers hold it without a lock when nothing else needs to
    // see its holds (see CacheItemBase::shared).
    void shareIfQuiet(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock);
    // Under the entry's shard lock: no reader may take a hold of item
    // without the lock any more, and every hold one kept is counted by the
    // entry (as an unnamed holder), so its holds, counts and lists tell the
    // whole truth. Allocates nothing and never fails.
    void unshare(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock);
    // unshare for every shared entry; under every shard's lock. Not
    // checked: listLock stands for the shard locks, taken in a loop.
    void unshareAll() ZORV_REQUIRES(locks.listLock) ZORV_NO_THREAD_SAFETY_ANALYSIS;
    // unshare for every shared entry of the shard; under its lock. Not
    // checked: the entries its walk finds are of that shard, which the
    // analysis cannot tell.
    void unshareShard(Shard& shard) ZORV_REQUIRES(shard.lock) ZORV_NO_THREAD_SAFETY_ANALYSIS;
    // Takes the caller's hold of a born or adult entry and, when TAKEN,
    // registers it (registerHit) under the same hold of its ListLock.
    // Under contLock (held by cont), released where it raises.
    Hold acquireHold(OptLock& cont, CacheItemBase& item, bool rdonly, ReadingStrategy rStrat, HitState& hit)
        ZORV_REQUIRES(cont, locks.contLock);
    // Under the entry's shard lock (and listLock, unless the entry is marked
    // already or the hold is for reading): the holder recorded, a first
    // hold moved to the locked side, whether the entry must be revalidated;
    // a write hold marks the entry for updateDirty.
    void registerHit(CacheItemBase& item, bool rdonly, ReadingStrategy rStrat, HitState& hit) ZORV_REQUIRES(shards.of(item).lock);
    // registerHit without the revalidation question; true for a first hold.
    // mayStay: the quick hit, which leaves a clean entry in its list.
    bool registerHold(CacheItemBase& item, bool rdonly, bool mayStay) ZORV_REQUIRES(shards.of(item).lock);
    // A write hold's mark, under listLock too unless the entry is marked
    // already: the quick hit takes a write hold of a marked entry only, for
    // which the mark changes nothing. Not checked: either lock will do.
    [[gnu::always_inline]] void markHeld(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        writes.mark(item);
    }
    // A first hold's revalidation of the busy entry; the caller ends the
    // busy phase. A failure it passes on (not the database's refusal, which
    // keeps the cached copy) has ended it and given the hold back first.
    void revalidate(CacheItemBase& item, const Strategy& strat, ReadingStrategy rStrat);
    // The last release, at `released` (read before the shard lock) or, when
    // an earlier release into the shard came in with a later time, at that
    // time. Under the shard lock; and listLock when the entry is parked
    // (writeFailed).
    void moveToIdle(CacheItemBase& item, UpdatingStrategy uStrat, long released) ZORV_REQUIRES(shards.of(item).lock);
    // A parked entry's last release, under listLock too: the quick release
    // leaves it to the long way. Not checked: either lock will do.
    void parkReleased(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock) ZORV_NO_THREAD_SAFETY_ANALYSIS { writes.park(item); }
    // The idle list an unparked entry with its object belongs in when it
    // goes idle under uStrat: its shard's dirty list of its side when the
    // background write is to write it, else the clean one.
    CacheListSentinel& idleListOf(CacheItemBase& item, UpdatingStrategy uStrat) ZORV_REQUIRES(shards.of(item).lock);
    // The release of a hold under the shard lock alone; false (nothing
    // done) when it needs the long way: the last hold of a detached entry,
    // of one parked after a failed write, or of one written at once.
    bool quickRelease(CacheItemBase& item, long released);
    // Under `lock` (the shard lock, or ListLock): gives back the caller's
    // hold of an entry held several times, releasing `lock`.
    template <class Lock>
    void releaseOneOfSeveral(Lock& lock, CacheItemBase& item, bool moved) ZORV_REQUIRES(shards.of(item).lock) ZORV_RELEASE(lock);
    // Under `lock`, the last hold given back from the holders: the entry
    // goes idle, its lock is given back, `lock` released and the limits
    // looked at. strat: the entry's, read once by the caller.
    template <class Lock>
    void releaseToIdle(Lock& lock, CacheItemBase& item, const StrategyTable::Kept& strat, UpdatingStrategy uStrat,
                       long released) ZORV_REQUIRES(shards.of(item).lock)
        ZORV_RELEASE(lock);
    void moveToLocked(CacheItemBase& item, bool mayStay) ZORV_REQUIRES(shards.of(item).lock);
    void insertByTime(CacheListSentinel& sentinel, CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock) {
        shards.insertByTime(sentinel, item, orderTexts());
    }
    // Releases list (a ListLock).
    template <class Lock>
    void releaseDetached(Lock& list, CacheItemBase& item) ZORV_REQUIRES(locks.listLock, shards.of(item).lock) ZORV_RELEASE(list);
    void endBusy(CacheItemBase& item, CacheItemBase::State state);
    void linkAndEndBusy(CacheListSentinel& sentinel, CacheItemBase& item, CacheItemBase::State state);
    // Database work on a busy entry; when it fails, the entry ends its busy
    // phase in failState at the tail of failList and the failure passes on.
    template <class Work>
    void workOrEnd(CacheItemBase& item, CacheListSentinel& failList, CacheItemBase::State failState, Work work);
    // The entry waits' (policy/entryWaits.h).
    void pin(CacheItemBase& item) { entryWaits.pin(item); }
    void unpin(CacheItemBase& item) { entryWaits.unpin(item); }
    void awaitNonBusy(OptLock& cont, CacheItemBase& item) final ZORV_REQUIRES(cont, locks.contLock) {
        entryWaits.awaitNonBusy(cont, item, assertTexts().notBusy);
    }
    // Under contLock: into the index.
    CacheItemBase* createEntry(const Strategy& strat, const PersIdentification& persId) ZORV_REQUIRES(locks.contLock);
    // A new busy entry of its shard, not yet in the index.
    EntryHandle newEntry(const Strategy& strat, const PersIdentification& persId);
    void countOffIdle(CacheItemBase& item, long& costChange) ZORV_REQUIRES(locks.listLock, shards.of(item).lock);
    // countOffIdle's counting undone (the entry is linked by the caller).
    void countOnIdle(CacheItemBase& item) ZORV_REQUIRES(locks.listLock, shards.of(item).lock);
    // A new life's first hold (load or makePersistent): counted as locked
    // on the entry's side at `cost`. Under ListLock.
    void countNewHold(CacheItemBase& item, long cost) ZORV_REQUIRES(locks.listLock, shards.of(item).lock);
    // An unheld entry leaves its list and counts (idle, evicted, doomed or
    // dropped), its cost going to costChange.
    void takeOffLists(CacheItemBase& item, long& costChange) ZORV_REQUIRES(locks.listLock, shards.of(item).lock);
    // Under contLock, listLock and every shard's lock; not checked (as
    // tableEntries).
    bool anyHeld(bool byCallingThreadOnly) const final ZORV_REQUIRES(locks.contLock, locks.listLock)
        ZORV_NO_THREAD_SAFETY_ANALYSIS;
    // What a hit learnt while registering its hold.
    struct HitState {
        bool revalidation = false;
    };
    // Some entry waits in a dirty, doomed or zombie list; read without a lock.
    bool hasBackgroundWork() const;
    // True when the costs are within maxCost and no idle entry can have aged
    // below minValue (by the idle floor): imposing the limits would evict nothing.
    // False when unsure. Takes no lock.
    // now: microseconds of the monotonic clock read shortly before, or -1 to
    // read the coarse clock.
    bool limitsSurelyHold(long now);
    // The report and limits at the end of an operation; never throws.
    void finish(const Strategy& strat, long costChange, const StrategySelector* sel, long now = -1);
    // Whom an entry's strategy reports to: all the end of a release needs
    // of it, taken while the entry is safe to read (once its locks are
    // given back, another thread or the limits imposed may delete it). The
    // entry keeps a plain Strategy, whose reports go to its wake-up
    // function alone, so no copy of the whole strategy is needed.
    struct Listener {
        explicit Listener(const Strategy& s) : wake(s.getWakeUpFunction()), data(s.getWakeUpData()) {}
        void report(long costChange) const {
            if (wake != nullptr) wake(data, costChange);
        }
        Strategy::WakeUpMntrFunction wake;
        void* data;
    };
    // finish for a release, reporting to the entry's listener; quiet: the
    // release found quietEnd true already, and touches the cache no more.
    void finishRelease(const Listener& listener, long costChange, long now, bool quiet = false);
    // The limits surely hold and no background work waits: the end of an
    // operation has nothing to do but its report (the common end).
    bool quietEnd(long now);
    // The rest of an operation's end, after its report: the limits imposed
    // (evictions reported through sel's strategy for all other types, else
    // reportTo), or the background work of a cache nobody else maintains.
    void imposeOrMaintain(const Strategy& reportTo, const StrategySelector* sel, long now);
    static void logNotImposed(const char* why);
    void writeObject(CacheItemBase& item, bool isNew);

    // --- The write-back's seam (WriteBack::Core); see policy/writeBack.h.
    bool keepsReadHold() const override { return reads.keepsHold(); }
    void awaitUnheld(OptLock& cont, CacheItemBase& item) override ZORV_REQUIRES(cont, locks.contLock) {
        entryWaits.awaitUnheld(cont, item);
    }
    void awaitReleaseWritten(OptLock& cont, CacheItemBase& item) override ZORV_REQUIRES(cont, locks.contLock) {
        entryWaits.awaitReleaseWritten(cont, item);
    }
    void storeIdle(CacheItemBase& item, CacheItemBase::State st) override;
    bool discard(CacheItemBase& item, long& costChange) override ZORV_REQUIRES(locks.contLock, locks.listLock, shards.of(item).lock);
    CacheListSentinel& doomedEntries() override { return maintenance.doomedList(); }
    CacheListSentinel& zombieEntries() override { return maintenance.zombieList(); }
    ShardSet::OrderTexts idleOrderTexts() const override { return orderTexts(); }
    void finishWalk(const Strategy& strat, long costChange, const StrategySelector& sel) override;
};

} // namespace zorv
