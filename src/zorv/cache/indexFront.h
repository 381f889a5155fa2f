// A small table in front of one shard of a policy cache's index: the
// entries last found there, looked up by their identity's mixed hash. A hit
// that finds its entry here reads one line of the table and the entry,
// instead of walking a map's nodes (a hashed map's node keeps its hash past
// the identity, lines away from its links; an ordered one compares at every
// level). The map stays the index: the table only remembers what the map
// answered, and forgets an entry before it leaves the map.
//
// Layout: buckets of `ways` slots, one cache line each; a slot holds the
// 32-bit mixed hash of its entry's identity (the tag) and the entry. A
// bucket is chosen by the mixed hash's low bits (the shard is chosen by its
// high ones). The table grows with its shard (fit), up to maxBuckets.
//
// Invariant: every entry a slot names is in the shard's map (forget runs
// before an entry leaves it, replace when another takes its place), so a
// slot never names a deleted entry. A tag that does not belong to its
// slot's entry (two finders remembering at once) only costs a compare: find
// trusts no tag without comparing the entry's identity.
//
// Shared entries: a slot may carry the `shared` mark, set and cleared by the
// owning cache under the shard's lock. Readers may then hold its entry
// without any lock (ReadHoldTable): findShared runs under no lock, so the
// bucket array and its mask are atomics, and an array the table grew out of
// stays allocated until the table goes (a reader may still be looking at
// it; every shared mark in it was cleared before it was left). remember
// never takes a shared slot, and forget and replace run only on entries
// that are no longer shared.
//
// Thread-safety: as the shard's map. find and remember run under a lock that
// keeps the map still (the cache's contLock or the shard's lock), so two of
// them may run at once: the slots are atomics, an entry is published with
// release and read with acquire (its fields were set before it entered the
// map). forget, replace and fit run under both locks, with no finder but
// findShared's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zorv/cache/cacheItemBase.h"

namespace zorv {

class IndexFront {
public:
    // Set in a slot whose entry readers may hold without a lock.
    static constexpr std::uintptr_t shared = 1;

    IndexFront() = default;
    IndexFront(const IndexFront&) = delete;
    IndexFront& operator=(const IndexFront&) = delete;
    ~IndexFront();

    // The entry of this identity, if the table remembers it.
    CacheItemBase* find(const PersIdentification& persId) const {
        Bucket* b = bucketFor(persId.mixedHash());
        if (b == nullptr) return nullptr;
        const std::uint32_t tag = persId.mixedHash();
        for (unsigned w = 0; w < ways; ++w) {
            if (b->tags[w].load(std::memory_order_relaxed) != tag) continue;
            CacheItemBase* item = entryOf(b->items[w].load(std::memory_order_acquire));
            if (item != nullptr && item->persId == persId) return item;
        }
        return nullptr;
    }
    // Under no lock: the slot of a shared entry whose tag is the identity's,
    // or null. The caller publishes its hold of *entry, then checks that the
    // slot still holds `value` (see ReadHoldTable), and only then compares
    // the identity.
    const std::atomic<std::uintptr_t>* findShared(std::uint32_t tag, std::uintptr_t& value) const {
        Bucket* b = bucketFor(tag);
        if (b == nullptr) return nullptr;
        for (unsigned w = 0; w < ways; ++w) {
            if (b->tags[w].load(std::memory_order_relaxed) != tag) continue;
            value = b->items[w].load(std::memory_order_acquire);
            if ((value & shared) != 0) return &b->items[w];
        }
        return nullptr;
    }
    // Remembers an entry the map just answered: in a free slot of its bucket,
    // else in the place its tag picks, unless that one is shared. Two
    // finders may remember at once, and the shard's lock may share a slot
    // meanwhile: a slot changes by compare-exchange only, so no shared slot
    // is ever overwritten. A tag may end up beside another entry: find
    // compares the identity.
    void remember(CacheItemBase& item) {
        const std::uint32_t tag = item.persId.mixedHash();
        Bucket* b = bucketFor(tag);
        if (b == nullptr) return;
        const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(&item);
        for (unsigned w = 0; w < ways; ++w) {
            std::uintptr_t free = 0;
            if (b->items[w].load(std::memory_order_relaxed) != 0) continue;
            b->tags[w].store(tag, std::memory_order_relaxed);
            if (b->items[w].compare_exchange_strong(free, value, std::memory_order_release, std::memory_order_relaxed))
                return;
        }
        const unsigned w = (tag >> 16) % ways;
        std::uintptr_t old = b->items[w].load(std::memory_order_relaxed);
        if ((old & shared) != 0) return;
        b->tags[w].store(tag, std::memory_order_relaxed);
        b->items[w].compare_exchange_strong(old, value, std::memory_order_release, std::memory_order_relaxed);
    }
    // Marks item's slot shared (remembering it first if need be); false when
    // it has no slot to mark. Under the shard's lock.
    bool share(CacheItemBase& item) {
        remember(item);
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
    // Calls f(entry) for every shared entry. Under the shard's lock.
    template <class F>
    void forEachShared(F f) const {
        Bucket* b = buckets.load(std::memory_order_relaxed);
        for (size_t i = 0; b != nullptr && i < bucketCount; ++i)
            for (unsigned w = 0; w < ways; ++w) {
                const std::uintptr_t v = b[i].items[w].load(std::memory_order_relaxed);
                if ((v & shared) != 0) f(*entryOf(v));
            }
    }
    // Before item leaves the map.
    void forget(const CacheItemBase& item) { replace(item, nullptr); }
    // fresh (or nothing) in the place of item, wherever the table has it.
    void replace(const CacheItemBase& item, CacheItemBase* fresh) {
        Bucket* b = bucketFor(item.persId.mixedHash());
        if (b == nullptr) return;
        for (unsigned w = 0; w < ways; ++w)
            if (entryOf(b->items[w].load(std::memory_order_relaxed)) == &item)
                b->items[w].store(reinterpret_cast<std::uintptr_t>(fresh), std::memory_order_release);
    }
    // Whether fit(entries) would grow the table (which leaves every shared
    // mark behind: the caller unshares first).
    bool wouldGrow(size_t entries) const { return entries > bucketCount * 2 && bucketCount < maxBuckets; }
    // Room for a shard of `entries`: about two slots per entry. A table that
    // grows starts empty (the map answers, and refills it). Allocation
    // failure leaves the table as it was; it never fails the caller.
    void fit(size_t entries) noexcept;

private:
    static constexpr unsigned ways = 4;
    static constexpr size_t maxBuckets = size_t(1) << 16;
    struct alignas(64) Bucket {
        std::atomic<std::uint32_t> tags[ways];
        std::atomic<std::uintptr_t> items[ways];
    };
    static CacheItemBase* entryOf(std::uintptr_t v) { return reinterpret_cast<CacheItemBase*>(v & ~shared); }
    // The mask first: a reader that sees a grown mask sees the grown array.
    Bucket* bucketFor(std::uint32_t tag) const {
        const std::uint32_t m = mask.load(std::memory_order_acquire);
        Bucket* b = buckets.load(std::memory_order_acquire);
        return b == nullptr ? nullptr : &b[tag & m];
    }
    std::atomic<std::uintptr_t>* slotOf(const CacheItemBase& item) const {
        Bucket* b = bucketFor(item.persId.mixedHash());
        if (b == nullptr) return nullptr;
        for (unsigned w = 0; w < ways; ++w)
            if (entryOf(b->items[w].load(std::memory_order_relaxed)) == &item) return &b->items[w];
        return nullptr;
    }
    std::atomic<Bucket*> buckets{nullptr};
    std::atomic<std::uint32_t> mask{0};
    size_t bucketCount = 0;
    // Arrays the table grew out of (see above); each half the next.
    std::vector<std::unique_ptr<Bucket[]>> left;
};

} // namespace zorv
