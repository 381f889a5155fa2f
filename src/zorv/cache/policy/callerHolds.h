// The holds callers have of a policy cache's entries: each entry's hold word
// (EntryHold) and its record of holders (HolderList: the holding threads,
// and unnamed holds handed over by the shared reads). PolicyCacheBase holds
// one by value; it is the only writer of both, so a hold is always taken,
// recorded, dropped and given back the same way.
//
// Thread-safety: the multi-threaded form changes an entry's hold word and
// holders under the entry's shard lock only (tryTake, giveBack, record,
// drop... REQUIRE it), so they are taken and given back without locked
// instructions; `take` waits for a hold with no cache lock held, trying it
// under the shard lock at every wake-up (policy/busyWaits.h). The
// single-threaded form is entered by one thread at a time and takes no lock;
// a hold it cannot take at once conflicts with one its user holds, and take
// raises instead of waiting for ever. What a conflict is, and its refusal,
// is the same for every cache kind (cache/holds/entryHolds.h).
//
// 1. Holds. A caller's hold is a hold of the entry's word plus an element
//    of its holders naming its thread. The release that gives back the last
//    one is decided under the entry's shard lock by the holder count, before
//    the word's hold is given back. A request that conflicts with a hold of
//    the calling thread (conflictsWithOwn) raises ZorvIncorrectUsageException
//    instead of waiting for ever. Room for a holder is reserved before the
//    entry's lock is held (reserve) or, where that hold was waited for, the
//    hold goes back when there is none (roomFor: false when out of memory),
//    so running out of memory leaves no hold without a holder.
#pragma once

#include <exception>
#include <thread>

#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/holds/entryHolds.h"
#include "zorv/cache/policy/busyWaits.h"
#include "zorv/cache/policy/sharedReads.h"
#include "zorv/cache/policy/shardSet.h"
#include "zorvcommon/trace.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

// The members a hit or a release runs are always inlined: the split adds no
// call to the hit path.
class CallerHolds {
public:
    CallerHolds(bool isThreaded, ShardSet& shardSet, BusyWaits& busyWaits)
        : threaded(isThreaded), shards(shardSet), waits(busyWaits) {}
    CallerHolds(const CallerHolds&) = delete;
    CallerHolds& operator=(const CallerHolds&) = delete;

    // --- The hold word. Its holds outlive the calls that take them (a
    // caller's hold is handed out as a CacheLock and given back by rmLock),
    // which the analysis cannot follow: the functions that take or give one
    // back are not checked (NO_THREAD_SAFETY_ANALYSIS); the shard lock they
    // need is.
    // The caller's hold of the entry's lock, read or
    // write: waiting (no cache lock may be held; the multi-threaded form
    // wants the entry pinned, or busy in the caller's hands) or, in the
    // try-form, only when it is free at once. A hit and its release make two
    // locked read-modify-writes, the shard lock's, not four.
    void take(CacheItemBase& item, bool rdonly) ZORV_NO_THREAD_SAFETY_ANALYSIS;
    [[gnu::always_inline]] bool tryTake(CacheItemBase& item, bool rdonly) const
        ZORV_REQUIRES(shards.of(item).lock) ZORV_NO_THREAD_SAFETY_ANALYSIS {
        return rdonly ? item.lock.tryShared() : item.lock.tryWrite();
    }
    // Gives back one hold of the entry's lock (the caller's). Whoever may
    // wait for it (multi-threaded: in take, through the busy waits) is woken
    // by the caller: every release of a pinned entry wakes the waiters.
    [[gnu::always_inline]] void giveBack(CacheItemBase& item) const ZORV_REQUIRES(shards.of(item).lock)
        ZORV_NO_THREAD_SAFETY_ANALYSIS {
        item.lock.release();
    }

    // --- The holders.
    // Records the calling thread as a holder; never fails: the caller has
    // reserved room (reserve) under the same hold of the cache's locks, or
    // the entry starts a new life without holders.
    // The calling thread has its number (enrol, reserve) by then.
    [[gnu::always_inline]] void record(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock) {
        item.holders.add(ThreadNumbers::current());
    }
    // Gives the calling thread the number its holds are recorded under, if
    // it has none yet (ThreadNumbers): done before anything changes by every
    // operation that records a holder without reserve.
    [[gnu::always_inline]] static void enrol() { ThreadNumbers::mine(); }
    // Room for one more holder, the calling thread enrolled; throws
    // std::bad_alloc, or ZorvIncorrectUsageException when the entry has as
    // many holders as it can have.
    [[gnu::always_inline]] void reserve(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock) {
        enrol();
        item.holders.reserveOne();
    }
    // reserve; what it threw when it failed (to be raised once the hold it
    // was for is given back), else null.
    std::exception_ptr roomFor(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock);
    // A hold a thread kept (policy/sharedReads.h) that an unsharer counts:
    // a read hold of the entry, its thread unnamed. The entry is idle and
    // unheld but for such holds, so the try succeeds.
    void addMoved(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock) ZORV_NO_THREAD_SAFETY_ANALYSIS;
    // Gives back the caller's hold from the holders: `moved` (its kept hold,
    // counted meanwhile), else its own named one, else, for a lock handed
    // over, a named one (HolderList::removeHanded), else an unnamed one.
    // There must be one.
    [[gnu::always_inline]] void drop(CacheItemBase& item, bool moved) ZORV_REQUIRES(shards.of(item).lock) {
        if (moved) {
            const bool had = item.holders.removeUnnamed();
            ZORV_ASSERT(had);
            return;
        }
        if (item.holders.removeOne(ThreadNumbers::current()) || item.holders.removeHanded()) return;
        // A kept hold, counted, that its thread handed over.
        const bool had = item.holders.removeUnnamed();
        ZORV_ASSERT(had);
        SharedReads::freeMovedSlot(item);
    }
    // drop for the entry's one hold left.
    [[gnu::always_inline]] void dropLast(CacheItemBase& item, bool moved) ZORV_REQUIRES(shards.of(item).lock) {
        // Whoever's it is, it goes; a kept hold counted meanwhile and handed
        // over by its thread frees that thread's slot.
        if (!moved && item.holders.unnamedHolds() != 0) SharedReads::freeMovedSlot(item);
        item.holders.clear();
    }
    // Every holder forgotten, for a cache destroyed while they hold.
    static void forgetAll(CacheItemBase& item) { item.holders.clear(); }

    // --- Questions.
    // Asking for this hold would conflict with a hold of the calling thread,
    // which would wait for ever (refused by EntryHolds::refuseOwnHoldConflict).
    // REQUIRES: the entry's shard lock.
    [[gnu::always_inline]] bool conflictsWithOwn(const CacheItemBase& item, bool rdonly) const {
        // An idle entry, the common case, has no holder to ask about.
        const bool own = (!item.holders.empty() && item.holders.contains(ThreadNumbers::current())) ||
                         (threaded && SharedReads::keptByCallingThread(item));
        return own && EntryHolds::ownHoldConflicts(item.lock.isHeldForWriting(), rdonly);
    }
    // Whether `thread` holds the entry (counted, or kept by the calling thread).
    static bool heldBy(const CacheItemBase& item, std::thread::id thread) {
        return item.holders.contains(thread) ||
               (thread == std::this_thread::get_id() && SharedReads::keptByCallingThread(item));
    }

private:
    const bool threaded;
    // The shards whose locks guard the holds, and where take waits.
    ShardSet& shards;
    BusyWaits& waits;
};

} // namespace zorv
