// The memory of a policy cache's entries: slots of one size cut from
// chunks, with a free list. An insertion takes a slot instead of a block of
// its own (one allocation per chunk, not per entry, and no allocator header
// or rounding per entry); a freed entry's slot is the next one taken.
//
// Chunks grow with the cache: the first holds `firstChunkSlots` slots, each
// next one as many as all before it together, up to `largestChunkSlots`, so
// a small cache keeps a small chunk and a large one wastes at most one
// chunk's free tail (with entries of about 400 bytes, a chunk of the
// largest size is about 400 KB: a few bytes an entry at 100,000 entries,
// and one allocation per thousand insertions). The memory goes back when the cache is destroyed, and
// when it is emptied (trim: a clear or removeAll that left no entry frees
// every chunk).
//
// The slot layout (size and alignment) is the entry type's, given at the
// first take; every take must give the same.
//
// Under the address sanitizer a free slot is poisoned past its free-list
// link, so a use of a freed entry is still reported.
//
// Thread-safety: take and give may be called from any thread: they run
// under `lock`, a spin lock held for a few instructions (an insertion takes
// it once, besides the cache's own locks; a hit never).
#pragma once

#include <cstddef>

#include "zorvcommon/spinLock.h"
#include "zorvcommon/threadSafety.h"

namespace zorv {

class EntryPool {
public:
    static constexpr size_t firstChunkSlots = 16;
    static constexpr size_t largestChunkSlots = 1024;

    EntryPool() = default;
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

    // Snapshots, for tests: slots taken, and chunks held.
    size_t takenCount() const ZORV_EXCLUDES(lock);
    size_t chunkCount() const ZORV_EXCLUDES(lock);

private:
    struct Chunk {
        Chunk* next;
        void* raw; // the block allocated, which the chunk starts in
        size_t slots;
    };
    struct FreeSlot {
        FreeSlot* next;
    };
    // A new chunk of `slots`; its slots go to the free list.
    void grow() ZORV_REQUIRES(lock);
    void freeChunks() ZORV_REQUIRES(lock);

    mutable SpinLock lock;
    size_t slotSize ZORV_GUARDED_BY(lock) = 0; // fixed at the first take
    size_t slotAlign ZORV_GUARDED_BY(lock) = 0;
    size_t headerSize ZORV_GUARDED_BY(lock) = 0; // a chunk's link, rounded up to the alignment
    Chunk* chunks ZORV_GUARDED_BY(lock) = nullptr;
    FreeSlot* free ZORV_GUARDED_BY(lock) = nullptr;
    size_t slotsHeld ZORV_GUARDED_BY(lock) = 0; // in every chunk
    size_t chunksHeld ZORV_GUARDED_BY(lock) = 0;
    size_t taken ZORV_GUARDED_BY(lock) = 0;
};

} // namespace zorv
