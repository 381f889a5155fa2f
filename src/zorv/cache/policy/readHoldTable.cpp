#include "zorv/cache/policy/readHoldTable.h"

namespace zorv {

ReadHoldTable::Record ReadHoldTable::records[ReadHoldTable::capacity];
std::atomic<unsigned> ReadHoldTable::highWater{0};
__thread ReadHoldTable::Record* ReadHoldTable::currentRecord = nullptr;

thread_local bool ReadHoldTable::left = false;

namespace {
// Leaves the table at the thread's end.
struct Leaver {
    ~Leaver() { ReadHoldTable::leave(); }
};
} // namespace

void ReadHoldTable::leave() noexcept {
    Record* r = currentRecord;
    currentRecord = nullptr;
    left = true;
    if (r == nullptr) return;
    for (const auto& s : r->slot)
        if (s.load(std::memory_order_relaxed) != 0) return;
    r->taken.store(false, std::memory_order_release);
}

unsigned ReadHoldTable::replaceSlots(std::uintptr_t from, std::uintptr_t to, unsigned most) noexcept {
    unsigned replaced = 0;
    const unsigned n = inUse();
    for (unsigned i = 0; i < n && replaced < most; ++i)
        for (auto& slot : records[i].slot) {
            std::uintptr_t v = from;
            // Acquire also when the exchange fails: a hold given back between
            // the look and the exchange is one whose reads of the entry the
            // caller must see as done before it frees or changes the entry.
            if (slot.load(std::memory_order_seq_cst) == from &&
                slot.compare_exchange_strong(v, to, std::memory_order_acq_rel, std::memory_order_acquire) &&
                ++replaced == most)
                break;
        }
    return replaced;
}

ReadHoldTable::Record* ReadHoldTable::enrol() noexcept {
    if (left) return nullptr;
    for (unsigned i = 0; i < capacity; ++i) {
        bool free = false;
        if (records[i].taken.load(std::memory_order_relaxed) ||
            !records[i].taken.compare_exchange_strong(free, true, std::memory_order_acquire))
            continue;
        // seq_cst, as the holds' publication: an unsharer that must see a
        // hold of this record sees the record counted.
        unsigned high = highWater.load(std::memory_order_seq_cst);
        while (high < i + 1 && !highWater.compare_exchange_weak(high, i + 1, std::memory_order_seq_cst)) {
        }
        // Made here, on the thread's first enrolment: destroyed at its end.
        static thread_local Leaver leaver;
        currentRecord = &records[i];
        return currentRecord;
    }
    return nullptr;
}

} // namespace zorv
