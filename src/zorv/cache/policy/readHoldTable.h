// Read holds that a thread keeps in its own memory instead of its entry's.
//
// Many threads reading the same few entries would otherwise write each
// entry's hold word and its shard's counts on every read and give the line
// back on every release: the line moves between processors twice per read,
// and reads of hot shared entries get slower the more threads share them.
// A policy cache that allows it (an idle, clean entry marked shared in its
// shard's index) lets a read hold be a slot of the reading thread's
// record naming the entry: the read writes only its own line.
//
// Protocol (the cache's side is in SharedReads, policy/sharedReads.h):
//   reader   publishes the entry in a free slot of its record (seq_cst),
//            then looks again at the entry's index slot: still shared, the
//            hold stands; else it takes its slot back.
//   unsharer clears the shared mark (seq_cst), then reads every record's
//            slots: a slot naming the entry is a hold that stood, or one
//            that is about to be taken back; it turns it into a hold the
//            entry counts (marks the slot `moved`), under the entry's shard
//            lock. Every read of a slot acquires, a failed exchange too: a
//            hold given back meanwhile has its reads of the entry ordered
//            before whatever the unsharer (or whoever takes the shard lock
//            after it) does to the entry, such as freeing its object.
//            One of the two always sees the other, so no hold is taken on
//            an entry no longer shared without being counted.
//   release  takes its slot back with a compare-exchange from the bare
//            entry: it fails only when an unsharer moved the hold, which is
//            then given back as the entry's own.
// An entry is never freed while a slot names it bare: freeing needs it
// unshared first, and unsharing moves every such slot.
//
// The table is process-wide: a fixed array of records, one per thread that
// ever took such a hold (a thread's record is reused by later threads once
// it ended with every slot empty). A thread without a record (the table
// full) or without a free slot takes its holds the counted way.
// Thread-safety: a record's slots are atomics; only the owning thread
// publishes into an empty slot and reads cacheOf; any thread may take a
// moved slot back (a hold handed over to another thread).
#pragma once

#include <atomic>
#include <cstdint>

namespace zorv {

class CacheItemBase;

class ReadHoldTable {
public:
    static constexpr unsigned slotsPerThread = 4;
    static constexpr unsigned capacity = 512;
    // A slot's value: the entry, with `moved` set once the hold is counted
    // by the entry; 0 when free.
    static constexpr std::uintptr_t moved = 1;

    struct alignas(64) Record {
        std::atomic<std::uintptr_t> slot[slotsPerThread];
        // The cache of each slot's entry; written and read by the owner only.
        const void* cacheOf[slotsPerThread];
        std::atomic<bool> taken;
    };

    // The calling thread's record: made on its first call; null when the
    // table is full.
    static Record* mine() noexcept {
        Record* r = currentRecord;
        return r != nullptr ? r : enrol();
    }
    // The calling thread's record if it has one.
    static Record* current() noexcept { return currentRecord; }
    // Records ever handed out: the scans look at these.
    static unsigned inUse() noexcept { return highWater.load(std::memory_order_seq_cst); }
    static Record& at(unsigned i) noexcept { return records[i]; }

    static std::uintptr_t valueOf(const CacheItemBase& item) noexcept {
        return reinterpret_cast<std::uintptr_t>(&item);
    }
    // Puts `to` in place of `from` in up to `most` slots of any record, each
    // by compare-exchange after a seq_cst look (the unsharer's side of the
    // protocol); how many it replaced.
    static unsigned replaceSlots(std::uintptr_t from, std::uintptr_t to, unsigned most) noexcept;

    // At the thread's end: gives its record back when no slot is in use (a
    // thread that ends holding entries keeps its record for ever); later
    // calls of the ending thread (other thread-local destructors) get no
    // record.
    static void leave() noexcept;

private:
    static Record* enrol() noexcept;

    static Record records[capacity];
    static std::atomic<unsigned> highWater;
    // __thread, not thread_local: plain zero-initialised storage, so the hit
    // path's reads of it make no check for a thread-local initialiser.
    static __thread Record* currentRecord __attribute__((tls_model("initial-exec")));
    static thread_local bool left __attribute__((tls_model("initial-exec")));
};

} // namespace zorv
