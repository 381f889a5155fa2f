// The index of one shard of a policy cache: an open-addressing table of the
// shard's entries, keyed by each entry's own identity (CacheItemBase::persId),
// so the index holds no copy of an identity and no node per entry. A hit
// reads one line of the table (most of the time) and the entry.
//
// Layout: buckets of `ways` slots, one cache line each; a slot holds the
// entry and its tag, compared before the identity is, and a bucket its
// count of used slots, which come first. The tag is the identity's 32-bit
// mixed hash rotated so that the bits right after those that chose its
// shard come first (setShardBits; the single-threaded form's one index
// takes them all from the top), and its top bits choose the identity's
// home bucket: the mixed hash of
// consecutive object ids is a sequence spread evenly over its range, and
// so are those of one shard over the shard's part of it, so a table of
// them has no crowded bucket at any size. Its low bits are not spread so:
// at 100,000 consecutive ids a lookup read two buckets on average, at
// 1,000,000 six. An entry lives in its home bucket or, when
// that is full, in the first bucket after it with a free slot (linear
// probing by buckets). So a lookup ends at the first bucket that is not
// full, and an erase closes its gap by moving later entries of the run back
// (no tombstones, nothing to clean up later).
//
// Memory: at most 7/8 of the slots are used; a fuller table doubles. It
// grows by adding a segment as large as the table so far (the buckets are
// spread over a directory of segments, each twice the last), and the
// entries are placed again over the whole: no array is ever left behind, so
// the table is all it costs, 12.8 bytes a slot: about 15 to 29 bytes an
// entry, 20 on average over the sizes.
//
// Shared entries: a slot may carry the `shared` mark, set and cleared by the
// owning cache under the shard's lock. Readers may then hold its entry
// without any lock (ReadHoldTable): findShared runs under no lock, so the
// slots, the directory and the mask are atomics, and a segment, once in the
// table, stays allocated until the table goes (a reader may look at it any
// time). A mark moves with its entry when an erase or a growth moves the
// entry; a reader that found a slot checks that it still holds what it
// found after publishing its hold, so a move only costs it the lock-free
// way. Entries are erased or replaced only once no longer shared.
//
// Thread-safety: find runs under a lock that keeps the index still (the
// cache's contLock or the shard's lock; two finders may run at once, and
// writes nothing). insert, erase, replace and growth run under both; share,
// unshare and forEachShared under the shard's lock. An entry is published
// with release and read with acquire by the reader without a lock (its
// fields were set before it entered the index). The single-threaded form
// calls all of them on its one thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zorv/cache/policy/cacheItemBase.h"

namespace zorv {

class ShardIndex {
public:
    // Set in a slot whose entry readers may hold without a lock.
    static constexpr std::uintptr_t shared = 1;

    ShardIndex();
    ShardIndex(const ShardIndex&) = delete;
    ShardIndex& operator=(const ShardIndex&) = delete;
    ~ShardIndex();

    // The hash bits that chose the index's shard (the top ones of the
    // mixed hash), which are the same for all its identities: the home
    // bucket is chosen by the bits after them. Set before the first
    // insertion; 0 (the default) for an index of every identity.
    void setShardBits(unsigned bits) { shardBits = bits; }

    // The entry of this identity, or null.
    [[gnu::always_inline]] CacheItemBase* find(const PersIdentification& persId) const {
        const std::uint32_t tag = tagOf(persId.mixedHash());
        const std::uint32_t m = mask.load(std::memory_order_relaxed);
        for (std::uint32_t i = homeOf(tag, m);; i = (i + 1) & m) {
            const Bucket& b = bucketAt(i);
            const unsigned used = b.used.load(std::memory_order_relaxed);
            for (unsigned at = matches(b, tag) & ((1U << used) - 1); at != 0; at &= at - 1) {
                CacheItemBase* item = entryOf(b.items[__builtin_ctz(at)].load(std::memory_order_acquire));
                if (item->persId == persId) return item;
            }
            if (used < ways) return nullptr;
        }
    }
    // Under no lock: the slot of a shared entry whose identity's mixed
    // hash is `mixed` (PersIdentification::mixedHash), or null (also when a
    // move got in the way). The caller publishes its hold of *entry, then
    // checks that the slot still holds `value` (see ReadHoldTable), and only
    // then compares the identity.
    [[gnu::always_inline]] const std::atomic<std::uintptr_t>* findShared(std::uint32_t mixed,
                                                                         std::uintptr_t& value) const {
        const std::uint32_t tag = tagOf(mixed);
        const std::uint32_t m = mask.load(std::memory_order_acquire);
        // Bounded: the reader may meet the table half placed again.
        for (std::uint32_t i = homeOf(tag, m), n = 0; n <= m; i = (i + 1) & m, ++n) {
            const Bucket& b = bucketAt(i);
            // The count may be passing; each slot is checked for itself.
            for (unsigned at = matches(b, tag); at != 0; at &= at - 1) {
                const unsigned w = static_cast<unsigned>(__builtin_ctz(at));
                const std::uintptr_t v = b.items[w].load(std::memory_order_acquire);
                if ((v & shared) != 0) {
                    value = v;
                    return &b.items[w];
                }
            }
            if (b.used.load(std::memory_order_relaxed) < ways) return nullptr;
        }
        return nullptr;
    }

    // Adds the entry under its identity: false (nothing changed) when the
    // index has an entry of that identity already. May grow the table:
    // std::bad_alloc when it cannot, the index unchanged.
    bool insert(CacheItemBase& item);
    // Takes the entry out, if it is there (this very entry, not another of
    // its identity); false when it is not. Allocates nothing.
    bool erase(const CacheItemBase& item);
    // Puts fresh (same identity) in the place of item; false when item is
    // not there. Allocates nothing.
    bool replace(const CacheItemBase& item, CacheItemBase& fresh);
    // Entries in the index.
    size_t size() const { return count; }
    // The buckets a lookup of this identity reads (at least 1), under a
    // lock that keeps the index still: how well the table spreads its
    // identities.
    unsigned bucketsRead(const PersIdentification& persId) const;
    // The bytes the table holds (its segments).
    size_t bytes() const;

    // Marks item's slot shared; false when item is not in the index. Under
    // the shard's lock.
    bool share(const CacheItemBase& item) {
        std::atomic<std::uintptr_t>* slot = slotOf(item);
        if (slot == nullptr) return false;
        std::uintptr_t bare = reinterpret_cast<std::uintptr_t>(&item);
        return slot->compare_exchange_strong(bare, bare | shared, std::memory_order_seq_cst, std::memory_order_relaxed);
    }
    // Clears item's shared mark, if any (seq_cst: see ReadHoldTable).
    void unshare(const CacheItemBase& item) {
        if (std::atomic<std::uintptr_t>* slot = slotOf(item))
            slot->store(reinterpret_cast<std::uintptr_t>(&item), std::memory_order_seq_cst);
    }
    // Calls f(entry) for every shared entry; f may unshare it. Under the
    // shard's lock.
    template <class F>
    void forEachShared(F f) const {
        forEachSlot([&f](std::uintptr_t v) {
            if ((v & shared) != 0) f(*entryOf(v));
        });
    }
    // Calls f(entry) for every entry, in the table's order. Under a lock
    // that keeps the index still; f changes no index.
    template <class F>
    void forEach(F f) const {
        forEachSlot([&f](std::uintptr_t v) { f(*entryOf(v)); });
    }

private:
    static constexpr unsigned ways = 5;
    // Segment k (from 0) holds the buckets [2^k, 2^(k+1)), the first one
    // [0, 2) as well; 2^levels buckets at most.
    static constexpr unsigned levels = 28;
    // Slots [0, used) hold entries (nonzero items), the others none.
    struct alignas(64) Bucket {
        std::atomic<std::uint32_t> tags[ways];
        std::atomic<std::uint32_t> used;
        std::atomic<std::uintptr_t> items[ways];
    };
    static_assert(sizeof(Bucket) == 64, "a bucket fills one cache line");
    static_assert(alignof(CacheItemBase) > shared, "the shared mark sits in an entry address's low bit");

    static CacheItemBase* entryOf(std::uintptr_t v) { return reinterpret_cast<CacheItemBase*>(v & ~shared); }
    // The ways of b whose tag is `tag`, way w as bit w, taken with no branch
    // per way: the way a key sits in differs from key to key, so a loop
    // that left at the first match mispredicted on most lookups.
    [[gnu::always_inline]] static unsigned matches(const Bucket& b, std::uint32_t tag) {
        unsigned at = 0;
        for (unsigned w = 0; w < ways; ++w)
            at |= static_cast<unsigned>(b.tags[w].load(std::memory_order_relaxed) == tag) << w;
        return at;
    }
    // The tag of a mixed hash: the bits after the shard's first (rotated:
    // never short of bits).
    [[gnu::always_inline]] std::uint32_t tagOf(std::uint32_t mixed) const {
        return (mixed << shardBits) | (mixed >> ((32 - shardBits) & 31));
    }
    // The home bucket of a tag in a table of mask + 1 buckets (a power of
    // two): its top bits, as many as the mask has; 0 with no table (mask 0).
    [[gnu::always_inline]] static std::uint32_t homeOf(std::uint32_t tag, std::uint32_t m) {
        return (tag >> __builtin_clz(m | 1)) & m;
    }
    static unsigned usedIn(const Bucket& b) { return b.used.load(std::memory_order_relaxed); }
    // Bucket i of the table: its segment's base, less the buckets before
    // the segment, plus i. Before the first insertion every bucket is an
    // empty one of no table (mask 0).
    [[gnu::always_inline]] Bucket& bucketAt(std::uint32_t i) const {
        const unsigned k = 31 - static_cast<unsigned>(__builtin_clz(i | 1));
        return *reinterpret_cast<Bucket*>(base[k].load(std::memory_order_acquire) + i * sizeof(Bucket));
    }
    // The bucket and way of item's slot; false when item is not there.
    bool locate(const CacheItemBase& item, std::uint32_t& bucket, unsigned& way) const;
    std::atomic<std::uintptr_t>* slotOf(const CacheItemBase& item) const;
    template <class F>
    void forEachSlot(F f) const {
        if (count == 0) return;
        for (std::uint32_t i = 0, m = mask.load(std::memory_order_relaxed); i <= m; ++i) {
            const Bucket& b = bucketAt(i);
            for (unsigned w = 0, used = usedIn(b); w < used; ++w) f(b.items[w].load(std::memory_order_relaxed));
        }
    }
    // A slot for a (tag, value) the table does not hold, in the first
    // bucket of its run with a free one.
    void place(std::uint32_t tag, std::uintptr_t value);
    // Appends (tag, value) to a bucket that is not full.
    static void append(Bucket& b, std::uint32_t tag, std::uintptr_t value);
    // Takes slot w out of its bucket: the bucket's last one moves into it.
    static void takeOut(Bucket& b, unsigned w);
    // Twice the buckets (two at first), every entry placed again.
    void grow();
    // Buckets of the table: a power of two, or 0 before the first insertion.
    size_t bucketCount() const { return segments == 0 ? 0 : size_t(mask.load(std::memory_order_relaxed)) + 1; }
    // Whether one more entry fits without growing.
    bool roomForOne() const { return (count + 1) * 8 <= bucketCount() * ways * 7; }

    // Buckets - 1; 0 with no table. The mask goes up after the segment is
    // in the directory: a reader that sees it sees the segment.
    std::atomic<std::uint32_t> mask{0};
    // See setShardBits; fixed before the index is shared with readers.
    unsigned shardBits = 0;
    unsigned segments = 0; // in the directory
    size_t count = 0;      // entries
    // Segment k's address minus 2^k buckets (for k > 0), so that bucket i
    // of segment k is at base[k] + i buckets; before the first insertion,
    // base[0] is `none`.
    std::atomic<std::uintptr_t> base[levels];
    // The one empty bucket of every table without segments.
    static Bucket none;
};

} // namespace zorv
