#include "zorv/cache/policy/entryPool.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "zorvcommon/lockGuard.h"
#include "zorvcommon/trace.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZORV_POOL_POISON_(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZORV_POOL_UNPOISON_(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ZORV_POOL_POISON_(p, n) ((void)(p), (void)(n))
#define ZORV_POOL_UNPOISON_(p, n) ((void)(p), (void)(n))
#endif

namespace zorv {

namespace {
std::uintptr_t roundUp(std::uintptr_t n, std::uintptr_t to) { return (n + to - 1) / to * to; }
} // namespace

EntryPool::~EntryPool() {
    MutexGuard<SpinLock> guard(lock);
    freeChunks();
}

void* EntryPool::take(size_t size, size_t align) {
    MutexGuard<SpinLock> guard(lock);
    if (slotSize == 0) {
        slotAlign = std::max(align, alignof(FreeSlot));
        slotSize = roundUp(std::max(size, sizeof(FreeSlot)), slotAlign);
        headerSize = roundUp(sizeof(Chunk), slotAlign);
    }
    ZORV_ASSERT(roundUp(std::max(size, sizeof(FreeSlot)), slotAlign) == slotSize && align <= slotAlign);
    if (free == nullptr) grow();
    FreeSlot* slot = free;
    free = slot->next;
    ++taken;
    ZORV_POOL_UNPOISON_(slot, slotSize);
    return slot;
}

void EntryPool::give(void* slot) noexcept {
    MutexGuard<SpinLock> guard(lock);
    free = ::new (slot) FreeSlot{free};
    --taken;
    // A free slot past its link is out of bounds for the address sanitizer,
    // which so still sees a use of a freed entry.
    ZORV_POOL_POISON_(static_cast<char*>(slot) + sizeof(FreeSlot), slotSize - sizeof(FreeSlot));
}

void EntryPool::trim() noexcept {
    MutexGuard<SpinLock> guard(lock);
    if (taken == 0) freeChunks();
}

size_t EntryPool::takenCount() const {
    MutexGuard<SpinLock> guard(lock);
    return taken;
}

size_t EntryPool::chunkCount() const {
    MutexGuard<SpinLock> guard(lock);
    return chunksHeld;
}

void EntryPool::grow() {
    const size_t slots = std::min(largestChunkSlots, std::max(firstChunkSlots, slotsHeld));
    // Plain operator new (what a counting or replaced allocator sees),
    // aligned by hand when the entry asks for more than it gives.
    void* raw = ::operator new(headerSize + slots * slotSize + slotAlign - 1);
    char* block = reinterpret_cast<char*>(roundUp(reinterpret_cast<std::uintptr_t>(raw), slotAlign));
    chunks = ::new (block) Chunk{chunks, raw, slots};
    // Taken in address order: neighbours in time are neighbours in memory.
    for (size_t i = slots; i > 0; --i) {
        char* slot = block + headerSize + (i - 1) * slotSize;
        free = ::new (slot) FreeSlot{free};
        ZORV_POOL_POISON_(slot + sizeof(FreeSlot), slotSize - sizeof(FreeSlot));
    }
    slotsHeld += slots;
    ++chunksHeld;
}

void EntryPool::freeChunks() {
    while (chunks != nullptr) {
        Chunk* next = chunks->next;
        ZORV_POOL_UNPOISON_(chunks, headerSize + chunks->slots * slotSize);
        ::operator delete(chunks->raw);
        chunks = next;
    }
    free = nullptr;
    slotsHeld = 0;
    chunksHeld = 0;
}

} // namespace zorv
