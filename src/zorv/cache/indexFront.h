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
// Thread-safety: as the shard's map. find and remember run under a lock that
// keeps the map still (the cache's contLock or the shard's lock), so two of
// them may run at once: the slots are atomics, an entry is published with
// release and read with acquire (its fields were set before it entered the
// map). forget, replace and fit run under both locks, with no finder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zorv/cache/cacheItemBase.h"

namespace zorv {

class IndexFront {
public:
    IndexFront() = default;
    IndexFront(const IndexFront&) = delete;
    IndexFront& operator=(const IndexFront&) = delete;
    IndexFront(IndexFront&&) noexcept = default;
    IndexFront& operator=(IndexFront&&) noexcept = default;

    // The entry of this identity, if the table remembers it.
    CacheItemBase* find(const PersIdentification& persId) const {
        if (!buckets) return nullptr;
        const std::uint32_t tag = persId.mixedHash();
        const Bucket& b = buckets[tag & mask];
        for (unsigned w = 0; w < ways; ++w) {
            if (b.tags[w].load(std::memory_order_relaxed) != tag) continue;
            CacheItemBase* item = b.items[w].load(std::memory_order_acquire);
            if (item != nullptr && item->persId == persId) return item;
        }
        return nullptr;
    }
    // Remembers an entry the map just answered: in a free slot of its bucket,
    // else in the place its tag picks.
    void remember(CacheItemBase& item) {
        if (!buckets) return;
        const std::uint32_t tag = item.persId.mixedHash();
        Bucket& b = buckets[tag & mask];
        unsigned w = 0;
        while (w < ways && b.items[w].load(std::memory_order_relaxed) != nullptr) ++w;
        if (w == ways) w = (tag >> 16) % ways;
        b.tags[w].store(tag, std::memory_order_relaxed);
        b.items[w].store(&item, std::memory_order_release);
    }
    // Before item leaves the map.
    void forget(const CacheItemBase& item) { replace(item, nullptr); }
    // fresh (or nothing) in the place of item, wherever the table has it.
    void replace(const CacheItemBase& item, CacheItemBase* fresh) {
        if (!buckets) return;
        Bucket& b = buckets[item.persId.mixedHash() & mask];
        for (unsigned w = 0; w < ways; ++w)
            if (b.items[w].load(std::memory_order_relaxed) == &item) b.items[w].store(fresh, std::memory_order_release);
    }
    // Room for a shard of `entries`: about two slots per entry. A table that
    // grows starts empty (the map answers, and refills it). Allocation
    // failure leaves the table as it was; it never fails the caller.
    void fit(size_t entries) noexcept;

private:
    static constexpr unsigned ways = 4;
    static constexpr size_t maxBuckets = size_t(1) << 16;
    struct alignas(64) Bucket {
        std::atomic<std::uint32_t> tags[ways];
        std::atomic<CacheItemBase*> items[ways];
    };
    std::unique_ptr<Bucket[]> buckets;
    size_t bucketCount = 0;
    std::uint32_t mask = 0;
};

} // namespace zorv
