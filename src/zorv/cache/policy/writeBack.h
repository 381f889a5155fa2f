// The write-back state of a policy cache: the entries marked for
// updateDirty (the toWrite list), the entries parked after a failed write
// (failedList), and the side the next background write serves.
// PolicyCacheBase holds one by value; every mark, unmark and parking of an
// entry goes through it, and nothing else links an entry into failedList or
// the toWrite list.
//
// Thread-safety: REQUIRES the cache's listLock for every method; an entry's
// `marked` changes under its shard lock too (mark, unmark and park are
// called with both), so the hit path may read whether its entry is marked
// under the shard lock alone. failedList's count may be read without a lock
// (relaxed).
//
// Ownership: nothing here owns an entry; the cache does, and an entry
// leaves the toWrite list (unmark) before it leaves the index.
//
// 1. Marks. updateDirty looks at every entry only while some entry is held
//    (to wait for it); otherwise only at those that can need work: the
//    entries marked for it (toWrite: made persistent, held for writing,
//    loaded under a load-locking strategy, or linked into doomedList,
//    zombieList or failedList, since updateDirty last looked at them) and
//    those of those three lists. So a commit costs what its transaction
//    changed, not what the cache holds.
//    Invariant: an entry of the index that updateDirty would write or drop
//    is marked, in doomedList, zombieList or failedList, or held. An entry
//    linked into one of those lists is marked as it is linked: the busy
//    phases of other threads link without contLock, also after an
//    updateDirty under way has listed them; and a doomed entry stays marked
//    while the background delete runs, so a commit waits for that delete
//    instead of committing without it.
//
// 2. Failed writes. An entry whose insert, update or delete failed (in
//    updateDirty, clear, an immediate release, an eviction or the
//    background write) is parked in failedList, where neither eviction nor
//    the background write finds it, and only updateDirty (and clear) write
//    it again; so when the database refused a write and the transaction
//    stays open, later statements, queries, savepoints and lookups of other
//    objects do not run it again and fail with its error.
//    updateDirtyExceptFailed, the write-back before those, writes
//    everything else. A failure of updateDirty or clear names the object
//    ("app::Person[oid 42]: <message>") and keeps its class. A rollback
//    (removeAll) drops parked entries like any other.
//
// 3. Background writes (multi-threaded form, USAsync). A dirty idle entry
//    waits in its shard's dirty list of its side (shardSet.h); the
//    maintainer's step writes the oldest of one side, the sides taking
//    turns (nextAsyncSide); an empty side gives its turn to the other.
#pragma once

#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/cacheListSentinel.h"
#include "zorvcommon/mutex.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class WriteBack {
public:
    // listLock: the cache's lock that guards the marks and lists.
    explicit WriteBack(Mutex& cacheListLock) : listLock(cacheListLock) {}
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    // --- Marks (section 1). REQUIRES: listLock and the entry's shard lock.
    // The entry joins the toWrite list (newest mark last); a marked one
    // stays where it is.
    void mark(CacheItemBase& item) ZORV_REQUIRES(listLock) {
        if (item.marked) return;
        item.marked = true;
        item.prevToWrite = toWrite.prevToWrite;
        item.nextToWrite = &toWrite;
        toWrite.prevToWrite->nextToWrite = &item;
        toWrite.prevToWrite = &item;
    }
    void unmark(CacheItemBase& item) ZORV_REQUIRES(listLock) {
        if (!item.marked) return;
        item.marked = false;
        item.prevToWrite->nextToWrite = item.nextToWrite;
        item.nextToWrite->prevToWrite = item.prevToWrite;
        item.nextToWrite = nullptr;
        item.prevToWrite = nullptr;
    }
    // The entry marked longest ago; null when none is. REQUIRES: listLock.
    CacheItemBase* oldestMarked() const ZORV_REQUIRES(listLock) { return toWrite.nextToWrite != &toWrite ? toWrite.nextToWrite : nullptr; }

    // --- Failed writes (section 2). REQUIRES: listLock and the entry's
    // shard lock.
    // An idle entry, out of every list, whose write failed: parked at the
    // head of failedList, marked.
    void park(CacheItemBase& item) ZORV_REQUIRES(listLock) {
        failed.addNext(item);
        item.writeFailed = true;
        mark(item);
    }
    bool isParked(const CacheItemBase& item) const ZORV_REQUIRES(listLock) { return item.isIn(failed); }
    // The list itself, for the walks that empty it or take an entry from it
    // (updateDirty, clear, removeAll) and for a busy phase that ends in it
    // (linkAndEndBusy).
    CacheListSentinel& failedList() ZORV_REQUIRES(listLock) { return failed; }
    const CacheListSentinel& failedList() const ZORV_REQUIRES(listLock) { return failed; }

    // --- Background writes (section 3). REQUIRES: listLock.
    // The side whose dirty lists the next background write serves; the
    // sides alternate.
    int nextAsyncSide() ZORV_REQUIRES(listLock) {
        const int side = asyncSide;
        asyncSide = 1 - asyncSide;
        return side;
    }

private:
    Mutex& listLock;
    // The head of the toWrite list (through the entries' toWrite links),
    // oldest mark first.
    CacheItemBase toWrite ZORV_GUARDED_BY(listLock);
    CacheListSentinel failed ZORV_GUARDED_BY(listLock);
    int asyncSide ZORV_GUARDED_BY(listLock) = 0;
};

} // namespace zorv
