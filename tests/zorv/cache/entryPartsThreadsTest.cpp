// The entry pool and the strategy table under threads: a multi-threaded
// cache takes slots under one shard's lock and gives them back under
// another's (or none), and keeps strategies for entries of every shard.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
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

// A slot's number, handed to another thread (as a marked entry's is, under
// the cache's list lock), gives that thread the slot back without the pool's
// lock while other threads make the pool grow, chunk after chunk, past the
// chunks it keeps in itself into the segments it adds.
TEST(EntryPoolThreads, NumbersGiveTheirSlotsToOtherThreadsWhileThePoolGrows) {
    zorvtest::Watchdog watchdog(120);
    constexpr int takers = 4;
    const size_t perTaker = 15 * EntryPool::slotsPerChunk(sizeof(Slot), alignof(Slot)); // 60 chunks in all
    for (int round = 0; round < 3; ++round) {
        EntryPool pool;
        std::unique_ptr<std::atomic<EntryPool::Number>[]> published(
            new std::atomic<EntryPool::Number>[takers * perTaker]);
        for (size_t i = 0; i < takers * perTaker; ++i) published[i].store(EntryPool::noNumber);
        std::atomic<long> wrong{0}, resolved{0};
        std::atomic<int> takersLeft{takers};
        std::vector<std::thread> threads;
        for (int t = 0; t < takers; ++t)
            threads.emplace_back([&, t] {
                for (size_t i = 0; i < perTaker; ++i) {
                    Slot* s = static_cast<Slot*>(pool.take(sizeof(Slot), alignof(Slot)));
                    const size_t k = t * perTaker + i;
                    for (std::uint64_t& w : s->owner) w = k;
                    published[k].store(EntryPool::numberOf(s), std::memory_order_release);
                }
                takersLeft.fetch_sub(1);
            });
        // Readers resolve whatever is published so far, again and again.
        for (int r = 0; r < 2; ++r)
            threads.emplace_back([&, r] {
                for (bool last = false; !last;) {
                    last = takersLeft.load() == 0;
                    for (size_t k = r; k < takers * perTaker; k += 2) {
                        const EntryPool::Number n = published[k].load(std::memory_order_acquire);
                        if (n == EntryPool::noNumber) continue;
                        const Slot* s = static_cast<const Slot*>(pool.addressOf(n));
                        if (s->owner[0] != k || s->owner[23] != k) wrong.fetch_add(1);
                        resolved.fetch_add(1, std::memory_order_relaxed);
                    }
                }
            });
        for (std::thread& th : threads) th.join();
        EXPECT_EQ(0, wrong.load()) << "round " << round;
        EXPECT_LE(static_cast<long>(takers * perTaker), resolved.load()) << "every slot resolved at least once";
        EXPECT_EQ(60U, pool.chunkCount());
        for (size_t k = 0; k < takers * perTaker; ++k) pool.give(pool.addressOf(published[k].load()));
    }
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
                for (int i = 0; i < 4; ++i) seen[t][(i + t) % 4] = &table.at(table.intern(values[(i + t) % 4]));
            });
        for (std::thread& w : workers) w.join();
        ASSERT_EQ(4U, table.size()) << "attempt " << attempt;
        for (int t = 1; t < threads; ++t)
            for (int i = 0; i < 4; ++i) ASSERT_EQ(seen[0][i], seen[t][i]) << "attempt " << attempt;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(values[i].getUpdatingStrategy(), seen[0][i]->getUpdatingStrategy());
    }
}

// Threads that keep distinct values at once, past the table's own slots
// and its first chunk, agree on one index per value, and each index reads
// the value it was given for while others are being added.
TEST(StrategyTableThreads, ThreadsKeepingManyValuesAtOnceAgreeOnEachIndex) {
    zorvtest::Watchdog watchdog(120);
    StrategyTable table;
    constexpr unsigned values = 600;
    std::vector<char> data(values);
    const auto numbered = [&data](unsigned i) {
        return Strategy(true, false, USDeferred, RSCache, &data[i], nullptr, &Strategy::constCost);
    };
    constexpr unsigned threads = 4;
    std::vector<std::vector<StrategyTable::Index>> got(threads, std::vector<StrategyTable::Index>(values));
    std::atomic<int> misread{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (unsigned k = 0; k < values; ++k) {
                // Each thread its own order: steps prime to the count.
                const unsigned step[threads] = {1, 7, 11, 13};
                const unsigned i = (k * step[t] + 97 * t) % values;
                got[t][i] = table.intern(numbered(i));
                if (table.at(got[t][i]).getWakeUpData() != &data[i]) misread.fetch_add(1);
            }
        });
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(0, misread.load());
    EXPECT_EQ(values, table.size());
    for (unsigned t = 1; t < threads; ++t) EXPECT_EQ(got[0], got[t]);
}

} // namespace
