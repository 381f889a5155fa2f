#include "zorv/cache/readHoldTable.h"

namespace zorv {

ReadHoldTable::Record ReadHoldTable::records[ReadHoldTable::capacity];
std::atomic<unsigned> ReadHoldTable::highWater{0};
thread_local ReadHoldTable::Record* ReadHoldTable::currentRecord = nullptr;

namespace {
// Gives the thread's record back when the thread ends, if no slot is in use
// (a thread that ends holding entries keeps its record for ever).
struct Leaver {
    ReadHoldTable::Record* record = nullptr;
    ~Leaver() {
        if (record == nullptr) return;
        for (const auto& s : record->slot)
            if (s.load(std::memory_order_relaxed) != 0) return;
        record->taken.store(false, std::memory_order_release);
    }
};
thread_local Leaver leaver;
} // namespace

ReadHoldTable::Record* ReadHoldTable::enrol() noexcept {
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
        currentRecord = &records[i];
        leaver.record = &records[i];
        return currentRecord;
    }
    return nullptr;
}

} // namespace zorv
