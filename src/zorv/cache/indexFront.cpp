#include "zorv/cache/indexFront.h"

#include <new>

namespace zorv {

IndexFront::~IndexFront() { delete[] buckets.load(std::memory_order_relaxed); }

void IndexFront::fit(size_t entries) noexcept {
    // Up to two entries per bucket of four slots, so most entries have a
    // slot: 32 to 64 bytes per entry, and a few hundred for a small shard.
    if (!wouldGrow(entries)) return;
    size_t count = bucketCount == 0 ? 4 : bucketCount * 2;
    while (count * 2 < entries && count < maxBuckets) count *= 2;
    std::unique_ptr<Bucket[]> grown(new (std::nothrow) Bucket[count]()); // every slot empty
    if (!grown) return;
    Bucket* old = buckets.load(std::memory_order_relaxed);
    if (old != nullptr) {
        // Readers without a lock may still look at it (no slot of it is
        // shared any more): kept until the table goes.
        try {
            left.emplace_back(old);
        } catch (...) {
            return; // no room to keep it: the table stays as it was
        }
    }
    // The array before the mask (see bucketFor).
    buckets.store(grown.release(), std::memory_order_release);
    mask.store(static_cast<std::uint32_t>(count - 1), std::memory_order_release);
    bucketCount = count;
}

} // namespace zorv
