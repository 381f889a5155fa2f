// The read holds a policy cache's readers keep in their own thread's record
// (ReadHoldTable) instead of in the entry, and the marks that allow them:
// CacheItemBase::shared and the shared bit of the entry's index slot.
// PolicyCacheBase holds one by value (multi-threaded form only; the
// single-threaded one never shares an entry). It is the only writer of the
// marks and of the record slots that name entries of its cache; the holds
// it turns into counted ones (unshare) are the cache's to count.
//
// Thread-safety: share and unshare REQUIRE the entry's shard lock, which
// guards the marks' changes; a reader's take and its release (findKept,
// giveBack) take no lock: the protocol below makes them safe. A record's
// slots are written by its own thread, or by an unsharer from bare entry to
// moved (compare-exchange), or freed by whoever gives a moved hold back.
//
// 1. Read holds threads keep. The last release of an idle, clean, unmarked
//    adult entry, in its clean list on the side a hit puts it, with no waiter
//    and no walk under way, marks it shared. A read-only request under
//    RSCache for a shared entry takes no lock: it names the entry in a free
//    slot of its thread's record and checks the mark again (take), and its
//    release frees the slot and records its time (findKept, giveBack). Such
//    a hold writes nothing other readers read, so many threads reading the
//    same hot entries do not pass its lines between them.
//
// 2. Unsharing. While shared, the entry's holders, hold word, counts and
//    lists leave those holds out; so whatever looks at or changes an entry's
//    holds, state or place first unshares it (under the entry's shard lock:
//    the cache's ListLock for one entry does it, and so do its quick hit,
//    eviction's choice of a victim, and every question about holds or
//    figures, for every entry; an index that grows or moves entries keeps
//    the marks with them): the mark goes, and
//    every hold a thread kept becomes an unnamed holder of the entry (its
//    slot marked moved), a read hold like the others, given back by its
//    thread's rmLock as the entry's own. So every answer and every decision
//    is the one counted holds give, except two: a commit (updateDirty) does
//    not wait for the read holds other threads keep, whose entries are
//    clean, and a kept hold's release stores its time over the one there, so
//    of the releases of several threads within one tick of the coarse clock
//    the last to store wins (their order is no finer than that tick anyway).
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/shardIndex.h"
#include "zorv/cache/policy/shardSet.h"
#include "zorv/cache/policy/readHoldTable.h"
#include "zorv/persIdentification.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

// The members a hit or a release runs are always inlined: the split adds no
// call to the hit path.
class SharedReads {
public:
    explicit SharedReads(ShardSet& shardSet) : shards(shardSet) {}
    SharedReads(const SharedReads&) = delete;
    SharedReads& operator=(const SharedReads&) = delete;

    // A read hold of a shared entry taken without any lock: the entry, or
    // null (not shared, no free slot, a race lost). handedOver: a race lost
    // to an unsharer that counted the hold meanwhile, so the entry stays and
    // the caller gives the hold back as the entry's own; else null.
    [[gnu::always_inline]] CacheItemBase* take(const PersIdentification& persId, unsigned shard,
                                               CacheItemBase*& handedOver) {
        handedOver = nullptr;
        ReadHoldTable::Record* mine = ReadHoldTable::mine();
        if (mine == nullptr) return nullptr;
        unsigned k = 0;
        while (mine->slot[k].load(std::memory_order_relaxed) != 0)
            if (++k == ReadHoldTable::slotsPerThread) return nullptr;
        std::uintptr_t value = 0;
        const std::atomic<std::uintptr_t>* at = shards[shard].index.findShared(persId.mixedHash(), value);
        if (at == nullptr) return nullptr;
        const std::uintptr_t bare = value & ~ShardIndex::shared;
        CacheItemBase* item = reinterpret_cast<CacheItemBase*>(bare);
        // The entry's first line, fetched while the hold is published (a
        // prefetch reads nothing and never faults): the identity's order
        // fields read below, and the release time its release writes, so
        // fetched for writing.
        __builtin_prefetch(item, 1);
        // The hold first, then the look at the mark: an unsharer clears the mark
        // first, then looks at the holds (see ReadHoldTable). Until the mark is
        // seen again the entry may be gone: nothing of it is read.
        mine->cacheOf[k] = this; // names the cache: one SharedReads each
        mine->slot[k].store(bare, std::memory_order_seq_cst);
        if (at->load(std::memory_order_seq_cst) == value && item->persId == persId) return item;
        std::uintptr_t expected = bare;
        if (mine->slot[k].compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed))
            return nullptr;
        // An unsharer counted the hold meanwhile, so the entry stays.
        mine->slot[k].store(0, std::memory_order_relaxed);
        handedOver = item;
        return nullptr;
    }

    // Whether the calling thread keeps a hold of item: KEPT, with `slot` its
    // slot; MOVED when an unsharer counted it meanwhile (its slot is then
    // free, and the hold is one of the entry's unnamed holds); NOT_KEPT when
    // the thread keeps none of item.
    enum Kept { NOT_KEPT, KEPT, MOVED };
    [[gnu::always_inline]] static Kept findKept(const CacheItemBase& item, std::atomic<std::uintptr_t>*& slot) {
        ReadHoldTable::Record* mine = ReadHoldTable::current();
        if (mine == nullptr) return NOT_KEPT;
        const std::uintptr_t bare = ReadHoldTable::valueOf(item);
        for (unsigned k = 0; k < ReadHoldTable::slotsPerThread; ++k) {
            const std::uintptr_t v = mine->slot[k].load(std::memory_order_relaxed);
            if (v == bare) {
                slot = &mine->slot[k];
                return KEPT;
            }
            if (v == (bare | ReadHoldTable::moved)) {
                mine->slot[k].store(0, std::memory_order_relaxed);
                return MOVED;
            }
        }
        return NOT_KEPT;
    }
    // Gives back the kept hold of item in slot (found by findKept); false
    // when an unsharer counted it meanwhile: the slot is freed, and the hold
    // is one of the entry's unnamed holds.
    [[gnu::always_inline]] static bool giveBack(std::atomic<std::uintptr_t>& slot, const CacheItemBase& item) {
        std::uintptr_t expected = ReadHoldTable::valueOf(item);
        if (slot.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed))
            return true;
        slot.store(0, std::memory_order_relaxed);
        return false;
    }

    // Marks an idle entry shared, when its index has a slot for it.
    // REQUIRES: the entry's shard lock; the cache has checked that nothing
    // else needs to see its holds.
    [[gnu::always_inline]] void share(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock) {
        item.shared = shards.of(item).index.share(item);
    }
    // Clears a shared entry's marks; the holds threads kept of it are marked
    // moved in their slots: how many, each for the caller to count as one of
    // the entry's unnamed read holds. REQUIRES: the entry's shard lock.
    // Allocates nothing and never fails.
    unsigned unshare(CacheItemBase& item) ZORV_REQUIRES(shards.of(item).lock);

    // Whether the calling thread keeps a hold of an entry of this cache in
    // its record (kept or moved).
    bool keepsHold() const;
    // Whether the calling thread keeps a hold of item in its record (kept
    // or moved).
    static bool keptByCallingThread(const CacheItemBase& item);
    // A moved hold of item given back as one of the entry's unnamed holds by
    // a thread it was handed over to: one thread's moved slot is freed.
    static void freeMovedSlot(const CacheItemBase& item) {
        ReadHoldTable::replaceSlots(ReadHoldTable::valueOf(item) | ReadHoldTable::moved, 0, 1);
    }

private:
    // The shards whose indexs carry the marks.
    ShardSet& shards;
};

} // namespace zorv
