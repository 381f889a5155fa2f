// The entries of a policy cache that left its index while still held or
// pinned (dbDelete, removeAll, an entry forgotten under a waiter): detached,
// kept in a list of their own until their last hold or pin goes. PolicyCacheBase
// holds one by value; it is the only writer of that list and of an entry's
// `detached` flag.
//
// Thread-safety: every method REQUIRES the cache's listLock (and the entry's
// shard lock where it names an entry), which guards the list.
//
// Ownership: the cache owns these entries like its others; whoever is told
// an entry may be freed (retire, lastGone) deletes it after releasing the
// cache's locks, and a cache destroyed with detached entries frees them
// (takeAny).
//
// 1. Detached entries. Their holders keep valid handles; their changes are
//    never written; their holds stay counted as locked until given back.
//    The last rmLock (or unpin) of such an entry deletes it, except while a
//    last release is writing it at once (`releasing`): that release frees it
//    at its end, never an unpin under it. A delete at once that the database
//    refuses brings a detached entry back into the index (attachAgain).
#pragma once

#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/cacheListSentinel.h"
#include "zorvcommon/mutex.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class DetachedEntries {
public:
    // listLock: the cache's lock that guards the list.
    explicit DetachedEntries(Mutex& cacheListLock) : listLock(cacheListLock) {}
    DetachedEntries(const DetachedEntries&) = delete;
    DetachedEntries& operator=(const DetachedEntries&) = delete;

    // A held entry that leaves the index: detached, out of the clean list a
    // hit may have left it in.
    void detachHeld(CacheItemBase& item) ZORV_REQUIRES(listLock) {
        // A hit may have left it in its clean list.
        if (item.isLinked()) item.remove();
        item.detached = true;
        list.addPrev(item);
    }
    // An entry that left the index: deletable now (true: the caller deletes
    // it after releasing the locks) or detached until its last hold or pin.
    bool retire(CacheItemBase& item) ZORV_REQUIRES(listLock) {
        if (item.pins == 0 && item.holders.empty()) return true;
        item.detached = true;
        list.addPrev(item);
        return false;
    }
    // After a pin or hold of item went: true when it is detached and that was
    // its last (and no last release still writes it), then out of the list
    // for the caller to delete.
    bool lastGone(CacheItemBase& item) ZORV_REQUIRES(listLock) {
        if (!item.detached || item.pins != 0 || !item.holders.empty() || item.releasing) return false;
        item.remove(); // from the list
        return true;
    }
    // A detached entry back in the index.
    void attachAgain(CacheItemBase& item) ZORV_REQUIRES(listLock) {
        item.remove(); // from the list
        item.detached = false;
    }
    // Whether a detached entry is still held.
    bool anyHeld() const ZORV_REQUIRES(listLock) {
        for (const CacheItemBase* d = list.head(); d != nullptr; d = list.after(*d))
            if (!d->holders.empty()) return true;
        return false;
    }
    long count() const ZORV_REQUIRES(listLock) { return list.listSize(); }
    // A detached entry for the cache's destructor to free; null when none is
    // left. Nothing else may use the cache then, so no lock is needed.
    CacheItemBase* takeAny() ZORV_NO_THREAD_SAFETY_ANALYSIS { return list.head(); }
    // The list's sentinel, for the cache to give it its code before any
    // entry is linked (listCodes.h).
    CacheListSentinel& sentinel() ZORV_NO_THREAD_SAFETY_ANALYSIS { return list; }

private:
    Mutex& listLock;
    CacheListSentinel list ZORV_GUARDED_BY(listLock);
};

} // namespace zorv
