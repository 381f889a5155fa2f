#include "zorv/cache/indexFront.h"

#include <new>

namespace zorv {

void IndexFront::fit(size_t entries) noexcept {
    // Up to two entries per bucket of four slots, so most entries have a
    // slot: 32 to 64 bytes per entry, and a few hundred for a small shard.
    if (entries <= bucketCount * 2 || bucketCount >= maxBuckets) return;
    size_t count = bucketCount == 0 ? 4 : bucketCount * 2;
    while (count * 2 < entries && count < maxBuckets) count *= 2;
    std::unique_ptr<Bucket[]> grown(new (std::nothrow) Bucket[count]()); // every slot empty
    if (!grown) return;
    buckets = std::move(grown);
    bucketCount = count;
    mask = static_cast<std::uint32_t>(count - 1);
}

} // namespace zorv
