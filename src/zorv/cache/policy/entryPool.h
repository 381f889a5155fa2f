// The memory of a policy cache's entries: slots of one size cut from
// chunks, with a free list. An insertion takes a slot instead of a block of
// its own (one allocation per chunk, not per entry, and no allocator header
// or rounding per entry); a freed entry's slot is the next one taken.
//
// Chunks: every chunk is `chunkBytes` long and starts at a multiple of
// `chunkBytes`, so any address inside a slot finds its chunk by clearing its
// low bits. The chunk starts with a header (its own cache line for entries
// aligned to one) that says which cache owns the pool (ownerOf): an entry
// keeps no pointer to its cache. The header is written when the chunk is
// made and only read after, so the line it fills is shared by the chunk's
// entries without being handed between processors.
// All chunks are of one size because an over-aligned block is as dear as
// its alignment whatever it holds (the allocator rounds it up); the size
// keeps the block below the allocator's threshold for blocks of their own
// mapping, where an aligned block would map twice what it uses. With
// entries of 128 to 192 bytes a chunk holds 170 to 255 of them; the header
// and the chunk's tail cost about a byte an entry, and a cache of a few
// entries holds one chunk.
// The memory goes back when the cache is destroyed, and when it is emptied
// (trim: a clear or removeAll that left no entry frees every chunk).
//
// Numbers: an address inside a taken slot (a multiple of 8) has a 32-bit
// number (numberOf), which addressOf turns back into the address: the
// chunk's index in the pool and the address's place in the chunk. Both are
// O(1) and take no lock; they hold for as long as the slot is taken (chunks
// are freed only when no slot is). An entry keeps its neighbours in a list
// as numbers, half the size of pointers. A pool holds at most `maxChunks`
// chunks.
//
// The slot layout (size and alignment) is the entry type's, given at the
// first take; every take must give the same.
//
// Under the address sanitizer a free slot is poisoned past its free-list
// link, so a use of a freed entry is still reported.
//
// Thread-safety: take and give may be called from any thread: they run
// under `lock`, a spin lock held for a few instructions (an insertion takes
// it once, besides the cache's own locks; a hit never). ownerOf, numberOf
// and addressOf take no lock: a chunk's header and its place in the
// directory are published (release) before any of its slots is handed out,
// and a caller has its address or number from an entry it reached through
// the cache's own locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zorvcommon/spinLock.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class PolicyCacheBase;

class EntryPool {
public:
    // The size and the alignment of every chunk.
    static constexpr size_t chunkBytes = size_t(1) << 15;
    // An address inside a taken slot, as a number; noNumber is none.
    using Number = std::uint32_t;
    static constexpr Number noNumber = ~Number(0);
    // The low bits of a number: the address's place in its chunk, in units
    // of 8 bytes; the high bits: the chunk's index.
    static constexpr unsigned placeBits = 12;
    static_assert((size_t(8) << placeBits) == chunkBytes, "a place names every 8 bytes of a chunk");
    // Chunks a pool holds at most (no chunk's numbers reach noNumber).
    static constexpr size_t maxChunks = (size_t(1) << (32 - placeBits)) - 1;

    // A pool whose chunks name cache as their owner (null: none, for a pool
    // of no cache).
    explicit EntryPool(PolicyCacheBase* cache = nullptr) : owner(cache) {}
    // Frees every chunk: every entry must be gone.
    ~EntryPool();
    EntryPool(const EntryPool&) = delete;
    EntryPool& operator=(const EntryPool&) = delete;

    // A slot of `size` bytes aligned to `align` (std::bad_alloc when a new
    // chunk cannot be had, before anything changes).
    void* take(size_t size, size_t align) ZORV_EXCLUDES(lock);
    // A slot from take, its entry destroyed.
    void give(void* slot) noexcept ZORV_EXCLUDES(lock);
    // When no slot is taken: every chunk freed. Else nothing.
    void trim() noexcept ZORV_EXCLUDES(lock);

    // The owner of the pool that address `at` (inside a taken slot) is in:
    // one load of its chunk's header.
    static PolicyCacheBase* ownerOf(const void* at) noexcept { return chunkOf(at)->owner; }
    // The number of address `at` (inside a taken slot, a multiple of 8), and
    // the address of such a number.
    static Number numberOf(const void* at) noexcept {
        const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(at);
        return (chunkOf(at)->index << placeBits) | static_cast<Number>((a & (chunkBytes - 1)) >> 3);
    }
    void* addressOf(Number n) const noexcept {
        return reinterpret_cast<char*>(chunkAt(n >> placeBits)) + (size_t(n & ((Number(1) << placeBits) - 1)) << 3);
    }

    // The slots a chunk holds for slots of this layout.
    static size_t slotsPerChunk(size_t size, size_t align) noexcept;

    // Snapshots, for tests: slots taken, and chunks held.
    size_t takenCount() const ZORV_EXCLUDES(lock);
    size_t chunkCount() const ZORV_EXCLUDES(lock);

private:
    // The start of every chunk; the slots follow it, rounded up to their
    // alignment. Written when the chunk is made, then only read.
    struct Chunk {
        PolicyCacheBase* owner;
        Chunk* next; // the chunk made before it (freeChunks walks them)
        Number index; // its place in the directory
    };
    struct FreeSlot {
        FreeSlot* next;
    };
    static const Chunk* chunkOf(const void* at) noexcept {
        return reinterpret_cast<const Chunk*>(reinterpret_cast<std::uintptr_t>(at) & ~std::uintptr_t(chunkBytes - 1));
    }

    // The directory of chunks by index: the first `inlineChunks` here, the
    // rest in segments of doubling size, made as the pool grows and never
    // moved, so a lookup needs no lock. Index i is at d = i + inlineChunks:
    // in segment (log2 d) - (log2 inlineChunks) - 1, at d - 2^(log2 d).
    static constexpr unsigned inlineBits = 4;
    static constexpr size_t inlineChunks = size_t(1) << inlineBits;
    static constexpr unsigned segmentCount = 32 - placeBits - inlineBits;
    static unsigned segmentOf(size_t d) noexcept { return 63 - __builtin_clzll(d) - inlineBits - 1; }
    Chunk* chunkAt(size_t i) const noexcept {
        const size_t d = i + inlineChunks;
        if (d < 2 * inlineChunks) return inlineDirectory[i].load(std::memory_order_acquire);
        const unsigned s = segmentOf(d);
        return segments[s].load(std::memory_order_acquire)[d - (inlineChunks << (s + 1))].load(
            std::memory_order_acquire);
    }

    // A new chunk; its slots go to the free list.
    void grow() ZORV_REQUIRES(lock);
    void freeChunks() ZORV_REQUIRES(lock);

    PolicyCacheBase* const owner;
    mutable SpinLock lock;
    size_t slotSize ZORV_GUARDED_BY(lock) = 0; // fixed at the first take
    size_t slotAlign ZORV_GUARDED_BY(lock) = 0;
    size_t headerSize ZORV_GUARDED_BY(lock) = 0; // a chunk's header, rounded up to the alignment
    Chunk* chunks ZORV_GUARDED_BY(lock) = nullptr;
    FreeSlot* free ZORV_GUARDED_BY(lock) = nullptr;
    size_t chunksHeld ZORV_GUARDED_BY(lock) = 0;
    size_t taken ZORV_GUARDED_BY(lock) = 0;
    // Written under lock, read without it (addressOf).
    std::atomic<Chunk*> inlineDirectory[inlineChunks] = {};
    std::atomic<std::atomic<Chunk*>*> segments[segmentCount] = {};
};

} // namespace zorv
