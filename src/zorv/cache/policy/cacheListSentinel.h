// The sentinel of one of the policy caches' intrusive lists, and so the list
// itself: a shard's idle lists, the cache-wide doomed, failed, zombie and
// detached lists, the ARC histories. The lists are circular and doubly
// linked through CacheListNode; the sentinel closes the ring and holds no
// entry. `addNext` puts an entry at the head (the newest end), `addPrev` at
// the tail or just before a given entry of the list; the entry's `remove`
// takes it out of whatever list it is in. The list operations are here,
// inline (a hit and a release run them), the entry's `remove` included.
//
// Guarantees: the sentinel counts the entries linked to it (`listSize`), so
// the cache can tell whether background work is waiting without a lock; it
// may also count them into a total shared with other sentinels
// (`countAlsoInto`: the dirty lists of all of a cache's shards). It is the
// links, the count, that total's address, its code and the address of the
// places it keeps (listPlaces.h), nothing else.
//
// Codes: an entry names the list it is in by its sentinel's code, one byte
// (CacheItemBase::listCode, isIn), which its cache resolves to the sentinel
// when the entry leaves the list (`remove` counts it off there). The cache
// that owns the sentinel sets the code, unique in that cache, before the
// first entry is linked (policy/listCodes.h lists who gives which). A
// sentinel of no cache keeps code 0: it is an empty list that may be read,
// but linking an entry into it ends the process (an assertion), since the
// entry could not find its list again.
// An entry that traces itself (the LRU caches') writes "addNext" or
// "addPrev: Function invoked" when it is linked, as its `remove` does.
//
// Thread-safety: the owning cache's lock of the list guards the links and
// the count (a shard's lists: its shard lock; the others: listLock); the
// count and the shared total may be read without it (relaxed: a moment's
// figure). The total is changed with a locked read-modify-write, since
// sentinels under different locks share it.
//
// Ownership: the sentinel owns no entry. The cache owns both and deletes its
// entries (which leave their lists) before their lists' sentinels.
#pragma once

#include <atomic>
#include <cstdint>

#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/cacheListNode.h"
#include "zorv/cache/policy/listPlaces.h"

namespace zorv {

class CacheListSentinel : public CacheListNode {
public:
    CacheListSentinel() {
        next = this;
        prev = this;
    }

    // Entries linked.
    long listSize() const { return size.load(std::memory_order_relaxed); }
    // The newest and the oldest entry; null when the list is empty.
    CacheItemBase* head() const { return entryAt(next); }
    CacheItemBase* tail() const { return entryAt(prev); }
    // The entries beside `item` (an entry of this list): after it towards
    // the tail, before it towards the head; null past either end.
    CacheItemBase* after(const CacheItemBase& item) const { return entryAt(item.next); }
    CacheItemBase* before(const CacheItemBase& item) const { return entryAt(item.prev); }

    // Links item at the head.
    void addNext(CacheItemBase& item);
    // Links item just before `at`, an entry of this list, or at the tail
    // when `at` is null.
    void addPrev(CacheItemBase& item, CacheItemBase* at = nullptr);

    // The entries are also counted into total (it must outlive the
    // sentinel). Set before the first entry is linked.
    void countAlsoInto(std::atomic<long>& total) { alsoCounts = &total; }

    // The code an entry of this list names it by; 0 until the owning cache
    // sets one (not 0), before the first entry is linked.
    unsigned char listCode() const { return code; }
    void setListCode(unsigned char c) { code = c; }

    // The list keeps places in `kept` (it must outlive the sentinel), for a
    // list ordered by release time: see listPlaces.h. Set before the first
    // entry is linked.
    void keepPlacesIn(ListPlaces& kept) { places = &kept; }
    // The first entry a search for the place of an entry released at
    // `released` needs to look at: the one after the kept place of the
    // earliest time later than `released`, else the head.
    // A list of fewer than placesFrom entries is searched from its head,
    // and so is one whose head was released no later than `released` (the
    // search ends there at once): an entry put back soon after its last hit
    // goes to the head, with no look at the places.
    CacheItemBase* searchStart(long released) const {
        CacheItemBase* const first = head();
        if (first == nullptr || first->releasedAt <= released || !keepsPlaces()) return first;
        CacheItemBase* place = places->deepestAfter(released);
        return place != nullptr ? after(*place) : first;
    }
    // `item`, an entry of the list whose place is by time `placed`, kept as
    // a place (when the list keeps places and is not short).
    void keepPlace(CacheItemBase& item, long placed) {
        if (keepsPlaces()) places->keep(item, placed);
    }
    static constexpr long placesFrom = 32;

private:
    friend class CacheItemBase;

    bool keepsPlaces() const { return places != nullptr && listSize() >= placesFrom; }
    CacheItemBase* entryAt(CacheListNode* node) const {
        return node == this ? nullptr : static_cast<CacheItemBase*>(node);
    }
    // Links item directly after `at` (this sentinel or an entry of the list),
    // untraced.
    void link(CacheListNode& at, CacheItemBase& item);
    // Delta entries linked (+1) or unlinked (-1).
    void count(long delta);

    // A total the entries are also counted in; null for none. Beside the
    // count, so counting reads no further line.
    std::atomic<long>* alsoCounts = nullptr;
    // Changed under the list's lock, read without. 32 bits: an entry takes
    // more than a hundred bytes, so no list comes near 2^31 of them.
    std::atomic<std::int32_t> size{0};
    // Set before the first entry is linked; read under the list's lock.
    unsigned char code = 0;
    // The list's places, null when it keeps none (listPlaces.h). Set before
    // the first entry is linked.
    ListPlaces* places = nullptr;
};

inline __attribute__((always_inline)) void CacheListSentinel::count(long delta) {
    size.store(size.load(std::memory_order_relaxed) + static_cast<std::int32_t>(delta), std::memory_order_relaxed);
    // Shared by sentinels of several locks: a true read-modify-write.
    if (alsoCounts != nullptr) alsoCounts->fetch_add(delta, std::memory_order_relaxed);
}

inline __attribute__((always_inline)) void CacheListSentinel::link(CacheListNode& at, CacheItemBase& item) {
    at.next->prev = &item;
    item.next = at.next;
    item.prev = &at;
    at.next = &item;
    ZORV_ASSERT(code != 0);
    item.list = code;
    count(1);
}

// The list operations run on every hit and release: inline, forced so (the
// inlined hit path is long enough that the compiler would call them).
inline __attribute__((always_inline)) void CacheListSentinel::addNext(CacheItemBase& item) {
    ZORV_ITEM_TRACE_(item, "Function invoked");
    link(*this, item);
}

inline void CacheListSentinel::addPrev(CacheItemBase& item, CacheItemBase* at) {
    ZORV_ITEM_TRACE_(item, "Function invoked");
    link(at != nullptr ? *at->prev : *prev, item);
}

inline __attribute__((always_inline)) void CacheItemBase::remove() {
    ZORV_ITEM_TRACE_(*this, "Function invoked");
    ZORV_ASSERT_TEXT((prev == nullptr) == (next == nullptr), "(prev == NULL) == (next == NULL)");
    if (prev != nullptr) {
        prev->next = next;
        next->prev = prev;
        next = nullptr;
        prev = nullptr;
        CacheListSentinel& sentinel = listSentinel();
        sentinel.count(-1);
        if (placeSlot != 0) sentinel.places->forget(*this);
        list = 0;
    }
    ZORV_ITEM_TRACE_(*this, "Function ended");
}

inline bool CacheItemBase::isIn(const CacheListSentinel& sentinel) const {
    return list == sentinel.code && next != nullptr;
}

} // namespace zorv
