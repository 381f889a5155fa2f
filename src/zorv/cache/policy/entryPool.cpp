/*
 * Hands out fixed-size entry slots from aligned chunks, all under one spin lock. The first take
 * fixes the slot layout. take pops the free list and adds a chunk when the list is empty; give
 * pushes a slot back onto it. grow also records each chunk in the directory that addressOf reads
 * without the lock. trim and the destructor free every chunk at once.
 */
#include "zorv/cache/policy/entryPool.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "zorvcommon/lockGuard.h"
#include "zorvcommon/trace.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under the address sanitizer, any access to poisoned bytes is reported; without it, both macros
// do nothing.
#define ZORV_POOL_POISON_(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZORV_POOL_UNPOISON_(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ZORV_POOL_POISON_(p, n) ((void)(p), (void)(n))
#define ZORV_POOL_UNPOISON_(p, n) ((void)(p), (void)(n))
#endif

namespace zorv {

namespace {
// Rounds n up to a multiple of to: roundUp(24, 16) is 32, and roundUp(32, 16) stays 32.
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Plain operator new (what a counting or replaced allocator sees) in its
// aligned form.
constexpr std::align_val_t chunkAlignment{EntryPool::chunkBytes};
} // namespace

EntryPool::~EntryPool() {
    MutexGuard<SpinLock> guard(lock);
    freeChunks();
}

// On a 64-bit build with 128-byte slots aligned to 8, the 24-byte header leaves 32744 bytes, which
// hold 255 slots.
size_t EntryPool::slotsPerChunk(size_t size, size_t align) noexcept {
    const size_t a = std::max(align, alignof(FreeSlot));
    return (chunkBytes - roundUp(sizeof(Chunk), a)) / roundUp(std::max(size, sizeof(FreeSlot)), a);
}

void* EntryPool::take(size_t size, size_t align) {
    MutexGuard<SpinLock> guard(lock);
    // The first take fixes the layout, and every slot is at least one free-list link wide.
    if (slotSize == 0) {
        slotAlign = std::max(align, alignof(FreeSlot));
        slotSize = roundUp(std::max(size, sizeof(FreeSlot)), slotAlign);
        headerSize = roundUp(sizeof(Chunk), slotAlign);
        ZORV_ASSERT(slotAlign <= chunkBytes && headerSize + slotSize <= chunkBytes);
    }
    ZORV_ASSERT(roundUp(std::max(size, sizeof(FreeSlot)), slotAlign) == slotSize && align <= slotAlign);
    // grow throws before it touches the free list, so a failed take leaves the pool as it was.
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
    // Capping the chunk count keeps index shifted by placeBits below noNumber.
    if (chunksHeld == maxChunks) throw std::bad_alloc();
    const size_t index = chunksHeld;
    const size_t d = index + inlineChunks;
    // A new segment of the directory when the chunk opens one; made first,
    // so a failure changes nothing.
    std::atomic<Chunk*>* segment = nullptr;
    // d opens a segment when it is a power of two from 32 up: index 16 gives d 32, a new 32-entry
    // segment 0, at place 0; index 17 lands at place 1 of it.
    if (d >= 2 * inlineChunks && d == (size_t(1) << (63 - __builtin_clzll(d)))) {
        const size_t entries = d;
        segment = new std::atomic<Chunk*>[entries]();
    }
    char* block;
    try {
        block = static_cast<char*>(::operator new(chunkBytes, chunkAlignment));
    } catch (...) {
        delete[] segment;
        throw;
    }
    Chunk* chunk = ::new (block) Chunk{owner, chunks, static_cast<Number>(index)};
    chunks = chunk;
    if (d < 2 * inlineChunks) {
        inlineDirectory[index].store(chunk, std::memory_order_release);
    } else {
        const unsigned s = segmentOf(d);
        if (segment != nullptr) segments[s].store(segment, std::memory_order_release);
        segments[s].load(std::memory_order_relaxed)[d - (inlineChunks << (s + 1))].store(chunk, std::memory_order_release);
    }
    // Taken in address order: neighbours in time are neighbours in memory.
    const size_t slots = (chunkBytes - headerSize) / slotSize;
    // Pushing from the last slot down leaves the lowest address at the head of the free list.
    for (size_t i = slots; i > 0; --i) {
        char* slot = block + headerSize + (i - 1) * slotSize;
        free = ::new (slot) FreeSlot{free};
        ZORV_POOL_POISON_(slot + sizeof(FreeSlot), slotSize - sizeof(FreeSlot));
    }
    ++chunksHeld;
}

void EntryPool::freeChunks() {
    while (chunks != nullptr) {
        Chunk* next = chunks->next;
        ZORV_POOL_UNPOISON_(chunks, chunkBytes);
        ::operator delete(chunks, chunkAlignment);
        chunks = next;
    }
    for (std::atomic<Chunk*>& c : inlineDirectory) c.store(nullptr, std::memory_order_relaxed);
    // The segments are freed as well, so a pool that grows again builds a fresh directory.
    for (std::atomic<std::atomic<Chunk*>*>& s : segments) delete[] s.exchange(nullptr, std::memory_order_relaxed);
    free = nullptr;
    chunksHeld = 0;
}

} // namespace zorv
