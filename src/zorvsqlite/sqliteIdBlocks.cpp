#include "zorvsqlite/sqliteIdBlocks.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace zorv {

SqliteIdBlocks::Marks& SqliteIdBlocks::marksFor(const std::string& key) {
    // Never destroyed: connections may still draw while statics go away.
    static std::mutex* lock = new std::mutex;
    static auto* all = new std::map<std::string, std::unique_ptr<Marks>>;
    std::lock_guard<std::mutex> g(*lock);
    std::unique_ptr<Marks>& m = (*all)[key];
    if (!m) m = std::make_unique<Marks>();
    return *m;
}

unsigned long long SqliteIdBlocks::take(int sequence) {
    std::deque<Range>& list = ranges[sequence];
    while (!list.empty() && list.front().next == list.front().end) list.pop_front();
    return list.empty() ? 0 : list.front().next++;
}

bool SqliteIdBlocks::hasLeft(int sequence) const {
    for (const Range& r : ranges[sequence])
        if (r.next != r.end) return true;
    return false;
}

bool SqliteIdBlocks::low(int sequence, int blockSize) const {
    unsigned long long left = 0;
    for (const Range& r : ranges[sequence]) left += r.end - r.next;
    return left * 2 < static_cast<unsigned long long>(blockSize);
}

bool SqliteIdBlocks::add(int sequence, unsigned long long last, int count) {
    // Lift the mark to the block's end; what lay below the old mark may have
    // been handed out by another connection of this process from a block
    // that a rollback took out of the table.
    std::atomic<unsigned long long>& mark = marks.highest[sequence];
    unsigned long long before = mark.load(std::memory_order_acquire);
    while (before < last && !mark.compare_exchange_weak(before, last, std::memory_order_acq_rel)) {
    }
    marks.used.store(true, std::memory_order_release);
    const unsigned long long first = std::max(last - static_cast<unsigned long long>(count), before) + 1;
    if (first > last) return false;
    ranges[sequence].push_back(Range{first, last + 1});
    return true;
}

} // namespace zorv
