// The entry of the policy caches (ARC, LRU): one cached object under its
// identity, the holds of its callers, its state in the cache's life cycle and
// its links in one of the cache's intrusive lists. The entry is at the same
// time the CacheLock handed to callers; it forwards lock requests to its
// cache (PolicyCacheBase, owner()), which owns it.
//
// States (the values are part of the interface):
//   ST_BORN    made persistent in the cache, not yet inserted
//   ST_ADULT   in the database (loaded, or written by the cache)
//   ST_DOOMED  deleted through the cache; the row delete is pending
//   ST_ZOMBIE  holds no object; waits to leave the index (a lookup loads it
//              again)
//   ST_BUSY    database work on it is under way, with the cache's own locks
//              released; only the operation that set it ends it
//   ST_HIST    evicted; the identity is remembered (ARC ghosts)
//
// Lists: the entry is linked into the cache's lists through its CacheListNode
// part (`next`, `prev`); the lists, their sentinels and their operations are
// CacheListSentinel's (cacheListSentinel.h, which defines `remove` and `isIn`
// too). The entry names the list it is in by the code its cache gave that
// list's sentinel (one byte; policy/listCodes.h), and its strategy by an
// index into its cache's table of kept values (two bytes).
//
// Invariants (kept by the cache, under its list lock where it has one):
//   - `next` and `prev` are both null (in no list) or both set;
//   - `holders` has one element per hold, naming the thread that took it;
//     `isLocked` is true from the first hold until the release that gives
//     back the last one moves the entry back to the idle lists;
//   - `cost` is what the entry was charged when it was counted; exactly that
//     amount moves between the cache's active and locked cost and leaves;
//   - an entry is freed only when it has no hold and no pin (`pins`:
//     threads that wait for it with the cache's locks released);
//   - `writeFailed` is true from a failed write of the entry (insert,
//     update or delete) until a write of it succeeds or it starts a new
//     life; while it is true and nobody holds the entry, it is in the
//     cache's failed list.
//
// Tracing: an entry whose tracesItself() is true (the LRU caches') writes
// TRACE lines from remove, release ("Function invoked" and "Function
// ended"), its list's addNext and addPrev (the entry linked: "Function
// invoked") and replaceObject ("Function ended"); while TRACE is off each
// costs one relaxed load of the log's mask.
//
// Memory: an entry of a cache lives in a slot of the cache's pool
// (policy/entryPool.h); it is made by the cache's policy (newItem) and freed
// through its handle (EntryHandle, whose deleter is Free), never by delete.
// Its cache is the owner its pool's chunk names (owner()): the entry keeps
// no pointer to it. The default-constructed entry is in no pool and has no
// owner (for tests of the parts that read only an entry's identity and
// address); the cache never makes one.
//
// Thread-safety: the entry has no lock of its own for its fields; the cache
// guards them (see policyCacheBase.h). `state` is atomic because threads that
// wait for the end of a busy phase read it without the cache's index lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "zorv/cache/policy/cacheListNode.h"
#include "zorv/cache/interface/cacheLock.h"
#include "zorv/cache/policy/entryHold.h"
#include "zorv/cache/policy/entryPool.h"
#include "zorv/cache/holds/holderList.h"
#include "zorv/cache/policy/strategyTable.h"
#include "zorv/persIdentification.h"
#include "zorvcommon/timeStamp.h"
#include "zorvcommon/trace.h"

namespace zorv {

class CacheListSentinel;
class DatabaseObject;
class PolicyCacheBase;

// When an entry last became idle, and whether it was released again in the
// clean list it is in, left where it is (see ShardSet, section 3): one
// word, read and written with relaxed order (one thread may write it while
// others read it). Read as a long it is the time; assigned a long, the time
// with no such release since.
class ReleaseTime {
public:
    ReleaseTime(long t) : word(t * 2) {}
    ReleaseTime(const ReleaseTime&) = delete;
    ReleaseTime& operator=(const ReleaseTime&) = delete;
    operator long() const { return word.load(std::memory_order_relaxed) >> 1; }
    [[gnu::always_inline]] ReleaseTime& operator=(long t) {
        word.store(t * 2, std::memory_order_relaxed);
        return *this;
    }
    // A release at t that leaves the entry where it is in its clean list.
    [[gnu::always_inline]] void setLeftInPlace(long t) { word.store(t * 2 + 1, std::memory_order_relaxed); }
    // The time kept, the entry left where it is by its last release.
    [[gnu::always_inline]] void markLeftInPlace() {
        word.store(word.load(std::memory_order_relaxed) | 1, std::memory_order_relaxed);
    }
    // Released again since it was linked into its clean list by its time.
    bool leftInPlace() const { return (word.load(std::memory_order_relaxed) & 1) != 0; }
    // The time, into t, when the entry was not left in place: the time of
    // its place in its list then (one read of the word).
    bool placedTime(long& t) const {
        const long w = word.load(std::memory_order_relaxed);
        t = w >> 1;
        return (w & 1) == 0;
    }
    // Whether an entry of a clean list with this time may stand on the head
    // (newer) or tail (older) side of one released at t. The word is read
    // once: a kept read hold's release stamps it without the shard lock,
    // left in place, and such an entry may stand anywhere until its list
    // places it again by its time.
    bool mayStandAheadOf(long t) const {
        const long w = word.load(std::memory_order_relaxed);
        return (w & 1) != 0 || (w >> 1) >= t;
    }
    bool mayStandBehind(long t) const {
        const long w = word.load(std::memory_order_relaxed);
        return (w & 1) != 0 || (w >> 1) <= t;
    }

private:
    std::atomic<long> word; // the time times two, plus one when left in place
};

// What every hit reads and its release writes, laid out right after the
// entry's vtable (a base, so that it comes before the list links, which are
// CacheListNode's): the object, the release time, the strategy, the list's
// code, the state and the flags a hit tests, and the identity, whose order
// fields (its first 24 bytes) end in the entry's first cache line. See
// CacheItemBase for the layout.
class CacheItemHead {
public:
    enum State : unsigned char { ST_BORN = 0, ST_ADULT = 1, ST_DOOMED = 2, ST_ZOMBIE = 3, ST_BUSY = 4, ST_HIST = 5 };

    CacheItemHead(const CacheItemHead&) = delete;
    CacheItemHead& operator=(const CacheItemHead&) = delete;

private:
    friend class CacheItemBase;
    friend class CacheListSentinel;

public:
    DatabaseObject* objectPtr; // owned; null in DOOMED, ZOMBIE, HIST
    // When it last became idle, in nanoseconds of the monotonic clock; also
    // the order of releases (see ShardSet::releaseClock), and whether a
    // release left it where it was in its clean list. Written under the
    // shard lock, and by the release of a hold its thread kept
    // (ReadHoldTable) without any: relaxed atomic.
    ReleaseTime releasedAt;
    // The strategy selected when the entry was made or last started a new
    // life: its index in the owner's table of kept values
    // (policy/strategyTable.h; see CacheItemBase::strategy). Written by the
    // operation that makes the entry or starts its new life, under the
    // cache's contLock and the entry's list lock, while nobody holds it;
    // read by its holders' releases without a lock.
    StrategyTable::Index strat;

private:
    // The code of the list the entry is in, 0 for none: the owner names each
    // of its lists' sentinels by a code of its own (policy/listCodes.h).
    // Written with the links, under the list's lock.
    unsigned char list;
    // Atomic: threads that wait for the end of a busy phase read it without
    // the cache's index lock (CacheItemBase::getState).
    std::atomic<State> state;

public:
    // The policy's side (ARC: 0 recency, 1 frequency). Guarded by the shard
    // lock.
    unsigned char side;
    // The cache's shard that holds it (fixed by the identity).
    unsigned char shard;
    // Linked in the toWrite list. Changes with the toWrite links, under
    // listLock and the entry's shard lock (WriteBack), so the hit path may
    // read it under the shard lock alone.
    bool marked;
    // Held by callers (counted as locked). Guarded by the shard lock.
    bool isLocked;
    PersIdentification persId; // equal to the entry's key in the index

protected:
    CacheItemHead(DatabaseObject* obj, StrategyTable::Index st, const PersIdentification& id, State s)
        : objectPtr(obj), releasedAt(0), strat(st), list(0), state(s), side(0), shard(0), marked(false),
          isLocked(false), persId(id) {}
    ~CacheItemHead() = default;
};

class alignas(64) CacheItemBase : public CacheLock, public CacheItemHead, public CacheListNode {
public:
    // An entry of no cache and no pool, in no list: it has no owner, and
    // nothing may ask it for one. Needs the library started (its identity
    // refers to the mapping of OidObject).
    CacheItemBase();
    ~CacheItemBase() override;
    CacheItemBase(const CacheItemBase&) = delete;
    CacheItemBase& operator=(const CacheItemBase&) = delete;

    // The object; ZorvIncorrectUsageException (empty message) when the entry
    // holds none.
    DatabaseObject& getObject() override;
    CacheLock& addLock(bool rdonly) override;
    void rmLock() override;

    // The cache the entry belongs to: the owner of its pool, read from the
    // header of the pool's chunk it lives in (a line every entry of the chunk
    // shares). Only for an entry of a cache (not a default-constructed one).
    PolicyCacheBase& owner() const { return *EntryPool::ownerOf(this); }
    // The entry's strategy: its kept value in the owner's table. Not for a
    // default-constructed entry.
    const StrategyTable::Kept& strategy() const;

    // Out of its list (cacheListSentinel.h); on an unlinked entry it does
    // nothing.
    void remove();
    bool isLinked() const { return next != nullptr; }
    // Whether the entry is linked in the list of this sentinel.
    bool isIn(const CacheListSentinel& sentinel) const;
    // The code of the list the entry is in (0: none); see listCodes.h.
    unsigned char listCode() const { return list; }

private:
    // The sentinel of the list the entry is in, which its owner finds by
    // the code: REQUIRES the entry linked.
    CacheListSentinel& listSentinel() const;
    // Takes next and deletes the object it had, marked as a statement of
    // the entry.
    void dropObject(DatabaseObject* next);

public:

    // Deletes the object, if any. The cache calls it, and replaceObject,
    // with the entry busy and none of its locks held: the object's
    // destructor may call the cache (a call back for the entry is refused,
    // see policy/ownStatements.h). Only for an entry of a cache.
    void release();
    // Deletes the current object (if any) and takes obj.
    void replaceObject(DatabaseObject* obj);

    // Destroys an entry of a cache and gives its memory back to the cache's
    // pool (PolicyCacheBase::pool): the deleter of EntryHandle, the
    // only way an entry of a cache is freed.
    struct Free {
        void operator()(CacheItemBase* item) const noexcept;
    };

    // Whether the entry's own operations (list and object changes) write
    // TRACE lines; asked only while tracing is on. The LRU caches' entries
    // do; the ARC caches' entries do not.
    virtual bool tracesItself() const { return false; }

    State getState() const { return state.load(std::memory_order_acquire); }
    void setState(State s) { state.store(s, std::memory_order_release); }

    static constexpr std::uint16_t maxPins = 0xffff;
    // One more thread waiting for the entry with the cache's locks
    // released: ZorvIncorrectUsageException, before any change, when
    // maxPins wait already.
    void pin() {
        if (pins == maxPins) refuseTooManyPins();
        ++pins;
    }
    void unpin() { --pins; }

    // What a strategy's cost function gives for obj, as an entry keeps it:
    // ZorvIncorrectUsageException when it is beyond the 32 bits an entry
    // counts its cost in, before anything changes (as a cost function that
    // fails).
    static std::int32_t costOf(const Strategy& strat, DatabaseObject& obj);

    // The fields are laid out for the hit path in two cache lines (the
    // entry is aligned to one; its pool keeps the alignment). A hit finds
    // the entry by its index slot, confirms it by the identity's order
    // fields, tests its state and flags and reads its object; a read of a
    // shared entry (a hold its thread keeps, see ReadHoldTable) and its
    // release read the strategy and write the release time. So the first
    // line holds all of that (CacheItemHead): the vtable, the object, the
    // release time, the strategy's index, the list's code, the state, side,
    // shard, marked and isLocked bytes, and the identity's order fields (its
    // first 24 bytes: fastGroup, fastValue, fastLength, fastMixed, ending
    // at byte 56); a read of a shared entry and its release touch that line
    // alone. The owner is not in the entry: the header of its pool chunk
    // names it (a line every entry of the chunk shares). The second line
    // holds the rest of the identity, the links (CacheListNode), then what
    // a counted hold and its release write (hold word, holders), the cost,
    // the toWrite links, the pins, the flags the long ways use and the
    // place slot of eviction's searches (its last byte); so a counted hold
    // of an idle entry touches two lines.
    // Its strategy is an index into the cache's table of kept values (two
    // bytes, not a 48-byte copy), its list a code the cache resolves (one
    // byte, not a pointer), its lock the hold word alone (four bytes, not
    // 96: waits go through the cache), its holders one word (two of them
    // and the counts; threads by number), its cost 32 bits (see costOf), its
    // pins 16 bits, its toWrite links 32 bits each, its small fields a byte
    // each (never bit-fields: fields under different locks must not share
    // a word that is written as a whole).
    // --- first line: the vtable and CacheItemHead (through the identity's
    // order fields); second line: the identity's tail, the links
    // (CacheListNode), then
    // One hold per caller lock. Changed by the cache only: in the
    // multi-threaded form under the entry's shard lock.
    EntryHold lock;
    std::int32_t cost; // charged when counted; moves and leaves unchanged
    // Guarded like `lock`.
    HolderList holders;
    // Links in the cache's toWrite list (marked for updateDirty), as the
    // numbers its pool gives the neighbours' addresses (EntryPool::numberOf):
    // noNumber past either end of the list and when unmarked (WriteBack).
    // Guarded by the cache's list lock.
    EntryPool::Number nextToWrite;
    EntryPool::Number prevToWrite;
    // Threads waiting for it without the cache's locks (at most
    // maxPins: pin refuses one more). Changed under the entry's shard lock
    // with listLock (ListLock), read under either.
    std::uint16_t pins;
    // Readers may hold it without the cache's locks (its index slot is
    // marked shared): then it is idle, clean, unmarked, unpinned, on the
    // side a hit puts it, and such holds are not counted (ReadHoldTable).
    // Guarded by the shard lock, as the three after it.
    bool shared;
    bool releasing;           // its last release writes it (immediate update)
    bool writeFailed;         // its last write failed; left to updateDirty
    bool detached;            // out of the index, waiting for its last hold or pin
    State stateBeforeWork;    // the state an aborted busy phase goes back to
    // The slot of its list's places it took, plus one; 0 for none
    // (policy/listPlaces.h: the slot may have gone to another entry since).
    // Cleared when it leaves the list. Guarded by the list's lock.
    unsigned char placeSlot;

protected:
    CacheItemBase(PolicyCacheBase& cache, StrategyTable::Index strat, const PersIdentification& persId,
                  DatabaseObject* obj, State state);

private:
    [[noreturn]] static void refuseTooManyPins();
};

// The owner of an entry of a cache, until the entry is handed to the
// cache's index (or freed with the handle).
using EntryHandle = std::unique_ptr<CacheItemBase, CacheItemBase::Free>;

// An operation of an entry that traces itself: one look at the trace mask
// while tracing is off.
#define ZORV_ITEM_TRACE_(item, text)                                                                     \
    do {                                                                                                 \
        if (__builtin_expect(::zorv::trace::enabled(::zorv::LogWriter::TRACE), 0) && (item).tracesItself()) \
            ::zorv::trace::writeLine(::zorv::LogWriter::TRACE, __FILE__, __LINE__, __func__, (text));   \
    } while (0)

} // namespace zorv
