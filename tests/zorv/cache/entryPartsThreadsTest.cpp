// The entry pool and the strategy table under threads: a multi-threaded
// cache takes slots under one shard's lock and gives them back under
// another's (or none), and keeps strategies for entries of every shard.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/watchdog.h"
#include "zorv/cache/policy/entryPool.h"
#include "zorv/cache/policy/strategyTable.h"

namespace {

using namespace zorv;

struct alignas(64) Slot {
    std::uint64_t owner[24];
};

// Every slot a thread holds is its own: it writes its mark all over the slot
// and finds it intact when it gives the slot back.
TEST(EntryPoolThreads, SlotsTakenAndGivenBackByManyThreadsAreNeverShared) {
    zorvtest::Watchdog watchdog(120);
    EntryPool pool;
    constexpr int threads = 6;
    constexpr int rounds = 3000;
    std::atomic<int> damaged{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::vector<Slot*> mine;
            const std::uint64_t mark = 0x5107000000000000ULL + static_cast<std::uint64_t>(t);
            for (int r = 0; r < rounds; ++r) {
                // Take a few, give back about as many, in a pattern of its own.
                for (int k = 0; k < 1 + (r + t) % 3; ++k) {
                    Slot* s = static_cast<Slot*>(pool.take(sizeof(Slot), alignof(Slot)));
                    if (reinterpret_cast<std::uintptr_t>(s) % alignof(Slot) != 0) damaged.fetch_add(1);
                    for (std::uint64_t& w : s->owner) w = mark;
                    mine.push_back(s);
                }
                for (int k = 0; k < 1 + (r + 2 * t) % 3 && !mine.empty(); ++k) {
                    Slot* s = mine.back();
                    mine.pop_back();
                    for (std::uint64_t w : s->owner)
                        if (w != mark) damaged.fetch_add(1);
                    pool.give(s);
                }
            }
            for (Slot* s : mine) pool.give(s);
        });
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(0, damaged.load());
    EXPECT_EQ(0U, pool.takenCount());
    pool.trim();
    EXPECT_EQ(0U, pool.chunkCount());
}

// Threads keeping the same few values at once get one copy of each.
TEST(StrategyTableThreads, ManyThreadsKeepingTheSameValuesShareOneCopyOfEach) {
    zorvtest::Watchdog watchdog(120);
    for (int attempt = 0; attempt < 200; ++attempt) {
        StrategyTable table;
        const Strategy values[] = {Strategy::lazy, Strategy::eager, Strategy::async, Strategy::xAccess};
        constexpr int threads = 4;
        const Strategy* seen[threads][4] = {};
        std::atomic<int> ready{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < threads) {
                }
                for (int i = 0; i < 4; ++i) seen[t][(i + t) % 4] = table.intern(values[(i + t) % 4]).get();
            });
        for (std::thread& w : workers) w.join();
        ASSERT_EQ(4U, table.size()) << "attempt " << attempt;
        for (int t = 1; t < threads; ++t)
            for (int i = 0; i < 4; ++i) ASSERT_EQ(seen[0][i], seen[t][i]) << "attempt " << attempt;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(values[i].getUpdatingStrategy(), seen[0][i]->getUpdatingStrategy());
    }
}

} // namespace
