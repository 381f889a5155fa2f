/*
 * Keeps a shard's open-addressing index: entries sit in 64-byte buckets of five ways and are found
 * by probing forward from a home bucket through full buckets until one is not full. insert checks
 * for a duplicate, grows when the table would pass 7/8 full, then places the entry. erase takes a
 * slot out and shifts later entries of the run back into the gap. grow adds a segment and places
 * every entry again under the new mask; bucketAt's segment directory starts on the static empty
 * bucket, so an empty table still answers lookups.
 */
#include "zorv/cache/policy/shardIndex.h"

#include <memory>
#include <new>

namespace zorv {

// Never written: its used count stays 0, so every probe of a table with no segments stops at it.
ShardIndex::Bucket ShardIndex::none;

ShardIndex::ShardIndex() {
    base[0].store(reinterpret_cast<std::uintptr_t>(&none), std::memory_order_relaxed);
    for (unsigned k = 1; k < levels; ++k) base[k].store(0, std::memory_order_relaxed);
}

ShardIndex::~ShardIndex() {
    for (unsigned k = 0; k < segments; ++k) {
        // Undoes grow's offset: for k > 0, base[k] is the segment's address less 2^k buckets, so
        // adding them back gives the pointer new[] returned. With no segments the loop does
        // nothing and `none` is left alone.
        const std::uintptr_t first = base[k].load(std::memory_order_relaxed) + (k == 0 ? 0 : (size_t(1) << k) * sizeof(Bucket));
        delete[] reinterpret_cast<Bucket*>(first);
    }
}

size_t ShardIndex::bytes() const { return bucketCount() * sizeof(Bucket); }

// Inlined where it is used (a hot part of erase and of the shared marks).
__attribute__((always_inline)) inline bool ShardIndex::locate(const CacheItemBase& item, std::uint32_t& bucket,
                                                              unsigned& way) const {
    const std::uint32_t m = mask.load(std::memory_order_relaxed);
    // Compares addresses with the mark stripped, so a shared slot is found too; a bucket that is
    // not full ends the run, since place never passes a bucket with room.
    for (std::uint32_t i = homeOf(tagOf(item.persId.mixedHash()), m);; i = (i + 1) & m) {
        const Bucket& b = bucketAt(i);
        const unsigned used = usedIn(b);
        for (unsigned w = 0; w < used; ++w)
            if (entryOf(b.items[w].load(std::memory_order_relaxed)) == &item) {
                bucket = i;
                way = w;
                return true;
            }
        if (used < ways) return false;
    }
}

unsigned ShardIndex::bucketsRead(const PersIdentification& persId) const {
    const std::uint32_t tag = tagOf(persId.mixedHash());
    const std::uint32_t m = mask.load(std::memory_order_relaxed);
    // Counts the home bucket as 1, and returns the count whether or not the identity is there.
    unsigned n = 1;
    for (std::uint32_t i = homeOf(tag, m);; i = (i + 1) & m, ++n) {
        const Bucket& b = bucketAt(i);
        const unsigned used = usedIn(b);
        for (unsigned w = 0; w < used; ++w)
            if (b.tags[w].load(std::memory_order_relaxed) == tag &&
                entryOf(b.items[w].load(std::memory_order_relaxed))->persId == persId)
                return n;
        if (used < ways) return n;
    }
}

std::atomic<std::uintptr_t>* ShardIndex::slotOf(const CacheItemBase& item) const {
    std::uint32_t i;
    unsigned w;
    return locate(item, i, w) ? &bucketAt(i).items[w] : nullptr;
}

bool ShardIndex::insert(CacheItemBase& item) {
    // A first insertion finds bucketCount 0, so roomForOne fails and grow makes two buckets. These
    // hold 8 entries (8 × 8 ≤ 2 × 5 × 7), and the ninth grows the table to four.
    if (find(item.persId) != nullptr) return false;
    if (!roomForOne()) grow();
    place(tagOf(item.persId.mixedHash()), reinterpret_cast<std::uintptr_t>(&item));
    ++count;
    return true;
}

void ShardIndex::append(Bucket& b, std::uint32_t tag, std::uintptr_t value) {
    const unsigned w = usedIn(b);
    b.tags[w].store(tag, std::memory_order_relaxed);
    b.items[w].store(value, std::memory_order_release);
    b.used.store(w + 1, std::memory_order_relaxed);
}

void ShardIndex::takeOut(Bucket& b, unsigned w) {
    const unsigned last = usedIn(b) - 1;
    if (w != last) {
        b.tags[w].store(b.tags[last].load(std::memory_order_relaxed), std::memory_order_relaxed);
        // The last slot's entry is copied into w before the last slot is cleared, so the used
        // slots stay packed at the bucket's front.
        b.items[w].store(b.items[last].load(std::memory_order_relaxed), std::memory_order_release);
    }
    b.items[last].store(0, std::memory_order_release);
    b.used.store(last, std::memory_order_relaxed);
}

void ShardIndex::place(std::uint32_t tag, std::uintptr_t value) {
    const std::uint32_t m = mask.load(std::memory_order_relaxed);
    for (std::uint32_t i = homeOf(tag, m);; i = (i + 1) & m) {
        Bucket& b = bucketAt(i);
        if (usedIn(b) < ways) {
            append(b, tag, value);
            return;
        }
    }
}

bool ShardIndex::erase(const CacheItemBase& item) {
    std::uint32_t hole;
    unsigned way;
    if (!locate(item, hole, way)) return false;
    --count;
    takeOut(bucketAt(hole), way);
    // An entry after the gap whose run passes it moves back into it,
    // leaving a gap in its own bucket, and so on until a bucket that was
    // not full ends the run: every entry stays reachable from its home
    // bucket through full buckets only. A mark moves with its entry.
    const std::uint32_t m = mask.load(std::memory_order_relaxed);
    for (std::uint32_t d = (hole + 1) & m;; d = (d + 1) & m) {
        Bucket& b = bucketAt(d);
        const unsigned used = usedIn(b);
        for (unsigned w = 0; w < used; ++w) {
            const std::uint32_t tag = b.tags[w].load(std::memory_order_relaxed);
            const std::uint32_t home = homeOf(tag, m);
            // The gap lies between its home and its bucket.
            if (((hole - home) & m) >= ((d - home) & m)) continue;
            append(bucketAt(hole), tag, b.items[w].load(std::memory_order_relaxed));
            takeOut(b, w);
            hole = d;
            break;
        }
        // used was read before the move; a bucket that was not full already had room, so no later
        // entry's run passes it.
        if (used < ways) return true;
    }
}

bool ShardIndex::replace(const CacheItemBase& item, CacheItemBase& fresh) {
    std::atomic<std::uintptr_t>* slot = slotOf(item);
    if (slot == nullptr) return false;
    // Stores the bare address, with no shared mark.
    slot->store(reinterpret_cast<std::uintptr_t>(&fresh), std::memory_order_release);
    return true;
}

void ShardIndex::grow() {
    if (segments == levels) throw std::bad_alloc();
    const size_t old = bucketCount();
    const size_t added = old == 0 ? 2 : old;
    // Both allocations before anything changes: a failure leaves the index
    // as it was.
    std::unique_ptr<Bucket[]> segment(new Bucket[added]()); // every slot free
    struct Moving {
        std::uint32_t tag;
        std::uintptr_t value;
    };
    // With no entries no array is made; n never passes count.
    std::unique_ptr<Moving[]> moving(count != 0 ? new Moving[count] : nullptr);
    size_t n = 0;
    for (std::uint32_t i = 0; i < old; ++i) {
        Bucket& b = bucketAt(i);
        for (unsigned w = 0, used = usedIn(b); w < used; ++w) {
            moving[n++] = Moving{b.tags[w].load(std::memory_order_relaxed), b.items[w].load(std::memory_order_relaxed)};
            // Emptying every old bucket first lets place treat the whole doubled table as free.
            b.items[w].store(0, std::memory_order_relaxed);
        }
        b.used.store(0, std::memory_order_relaxed);
    }
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(segment.release());
    // Example: the third growth has old 4, so base[2] is the new segment less 4 buckets, and
    // bucketAt(4) lands on its first bucket.
    base[segments].store(segments == 0 ? at : at - old * sizeof(Bucket), std::memory_order_release);
    ++segments;
    // The segment before the mask (see bucketAt).
    mask.store(static_cast<std::uint32_t>(old + added - 1), std::memory_order_release);
    // Homes are computed with the new mask; values, shared marks included, move unchanged.
    for (size_t k = 0; k < n; ++k) place(moving[k].tag, moving[k].value);
}

} // namespace zorv
