/*
 * Out-of-line members of SharedReads: unsharing an entry under its shard lock, and the calling
 * thread's checks of its own record for holds it keeps.
 */
#include "zorv/cache/policy/sharedReads.h"

namespace zorv {

unsigned SharedReads::unshare(CacheItemBase& item) {
    item.shared = false;
    // The mark is cleared before the slots are scanned. take publishes its slot before it checks
    // the mark again, so a hold that this scan misses is one that sees the cleared mark.
    shards.of(item).index.unshare(item);
    const std::uintptr_t bare = ReadHoldTable::valueOf(item);
    // UINT_MAX sets no limit: every slot naming the bare entry becomes moved, and the count is
    // returned for the caller to add as unnamed holds.
    return ReadHoldTable::replaceSlots(bare, bare | ReadHoldTable::moved, UINT_MAX);
}

bool SharedReads::keepsHold() const {
    // The thread's own record, read by it alone.
    const ReadHoldTable::Record* mine = ReadHoldTable::current();
    if (mine == nullptr) return false;
    // A moved slot still counts here, since its value stays non-zero.
    for (unsigned k = 0; k < ReadHoldTable::slotsPerThread; ++k)
        if (mine->slot[k].load(std::memory_order_relaxed) != 0 && mine->cacheOf[k] == this) return true;
    return false;
}

bool SharedReads::keptByCallingThread(const CacheItemBase& item) {
    const ReadHoldTable::Record* mine = ReadHoldTable::current();
    if (mine == nullptr) return false;
    const std::uintptr_t bare = ReadHoldTable::valueOf(item);
    // Masking off moved matches both kept and moved holds of item.
    for (unsigned k = 0; k < ReadHoldTable::slotsPerThread; ++k)
        if ((mine->slot[k].load(std::memory_order_relaxed) & ~ReadHoldTable::moved) == bare) return true;
    return false;
}

} // namespace zorv
