// Readers without a lock against a shard's index that one writer changes:
// a reader that finds a shared slot, publishes its hold and sees the slot
// unchanged holds an entry that is shared at that moment, however inserts,
// erases (which move entries back) and growth (which places every entry
// again) move the entries and their marks meanwhile. The writer keeps the
// unsharer's side of the protocol: it clears a mark, then waits until no
// reader's hold names the entry, and only then counts the entry unshared.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "support/mappingFixture.h"
#include "support/watchdog.h"
#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/shardIndex.h"
#include "zorv/persIdentification.h"

using namespace zorv;

namespace {

class ShardIndexThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }
};

TEST_F(ShardIndexThreads, AHoldTakenWithoutALockIsOnAnEntrySharedAtThatMoment) {
    zorvtest::Watchdog watchdog(100);
    constexpr size_t n = 64;
    constexpr int readers = 3;
    std::vector<std::unique_ptr<CacheItemBase>> entries;
    std::vector<PersIdentification> ids;
    for (size_t k = 0; k < n; ++k) {
        ids.push_back(PersIdentification(TypeDesc<app::Person>::getType(), OidType(k + 1), false));
        entries.emplace_back(new CacheItemBase());
        entries.back()->persId = ids.back();
    }
    auto indexOf = [&](const CacheItemBase* e) {
        for (size_t k = 0; k < n; ++k)
            if (entries[k].get() == e) return k;
        return n;
    };
    // 1 from before an entry's mark is set until after no hold names it.
    std::unique_ptr<std::atomic<int>[]> sharedNow(new std::atomic<int>[n]);
    std::atomic<const CacheItemBase*> hold[readers];
    std::atomic<long> held{0}, wrong{0};

    for (int round = 0; round < 100; ++round) {
        for (size_t k = 0; k < n; ++k) sharedNow[k].store(0);
        for (auto& h : hold) h.store(nullptr);
        ShardIndex index;
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int r = 0; r < readers; ++r)
            threads.emplace_back([&, r] {
                std::mt19937 random(static_cast<unsigned>(round * readers + r));
                while (!stop.load(std::memory_order_relaxed)) {
                    const size_t k = random() % n;
                    std::uintptr_t value = 0;
                    const std::atomic<std::uintptr_t>* at = index.findShared(ids[k].mixedHash(), value);
                    if (at == nullptr) continue;
                    const CacheItemBase* e = reinterpret_cast<const CacheItemBase*>(value & ~ShardIndex::shared);
                    hold[r].store(e, std::memory_order_seq_cst);
                    if (at->load(std::memory_order_seq_cst) == value) {
                        const size_t j = indexOf(e);
                        if (j == n || sharedNow[j].load() != 1) wrong.fetch_add(1);
                        else if (e->persId == ids[k]) held.fetch_add(1);
                    }
                    hold[r].store(nullptr, std::memory_order_seq_cst);
                }
            });

        std::mt19937 random(static_cast<unsigned>(round));
        std::vector<int> state(n, 0); // 0 out, 1 in, 2 in and shared
        auto unshare = [&](size_t k) {
            index.unshare(*entries[k]);
            for (auto& h : hold)
                while (h.load(std::memory_order_seq_cst) == entries[k].get()) std::this_thread::yield();
            sharedNow[k].store(0);
            state[k] = 1;
        };
        auto share = [&](size_t k) {
            sharedNow[k].store(1);
            ASSERT_TRUE(index.share(*entries[k]));
            state[k] = 2;
        };
        for (int step = 0; step < 3000; ++step) {
            const size_t k = random() % n;
            if (state[k] == 0) {
                ASSERT_TRUE(index.insert(*entries[k]));
                state[k] = 1;
            } else if (state[k] == 2) {
                unshare(k);
            } else if (random() % 2 == 0) {
                share(k);
            } else {
                ASSERT_TRUE(index.erase(*entries[k]));
                state[k] = 0;
            }
        }
        // Some holds taken in every round: the readers are seen at work.
        const long before = held.load();
        for (size_t k = 0; k < n; ++k) {
            if (state[k] == 0) {
                ASSERT_TRUE(index.insert(*entries[k]));
            }
            if (state[k] != 2) share(k);
        }
        while (held.load() == before) std::this_thread::yield();
        stop.store(true);
        for (std::thread& t : threads) t.join();
        for (size_t k = 0; k < n; ++k) EXPECT_EQ(index.find(ids[k]), entries[k].get());
    }
    EXPECT_EQ(wrong.load(), 0) << "holds taken on entries not shared";
    EXPECT_GT(held.load(), 0);
}

} // namespace
