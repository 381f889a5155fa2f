// The parts a policy cache's entry is made of besides its fields: the pool
// its memory comes from, the table its strategy is kept in, and its hold
// word.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "zorv/cache/policy/entryHold.h"
#include "zorv/cache/policy/entryPool.h"
#include "zorv/cache/policy/strategyTable.h"
#include "zorvcommon/logWriter.h"

namespace {

using namespace zorv;

// ---- EntryPool

// Slots of a cache-line-aligned entry type, as the policy caches' entries
// are.
struct alignas(64) Slot {
    char bytes[200];
};

TEST(EntryPool, SlotsAreAlignedDistinctAndTheLastFreedIsTakenFirst) {
    EntryPool pool;
    std::vector<void*> taken;
    std::set<std::uintptr_t> seen;
    for (int i = 0; i < 100; ++i) {
        void* p = pool.take(sizeof(Slot), alignof(Slot));
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        EXPECT_EQ(0U, at % alignof(Slot)) << i;
        // No slot overlaps another.
        auto next = seen.lower_bound(at);
        if (next != seen.end()) {
            EXPECT_LE(at + sizeof(Slot), *next) << i;
        }
        if (next != seen.begin()) {
            EXPECT_LE(*std::prev(next) + sizeof(Slot), at) << i;
        }
        seen.insert(at);
        taken.push_back(p);
    }
    EXPECT_EQ(100U, pool.takenCount());
    pool.give(taken[40]);
    pool.give(taken[7]);
    EXPECT_EQ(taken[7], pool.take(sizeof(Slot), alignof(Slot)));
    EXPECT_EQ(taken[40], pool.take(sizeof(Slot), alignof(Slot)));
    for (void* p : taken) pool.give(p);
    EXPECT_EQ(0U, pool.takenCount());
}

// Each new chunk holds as many slots as all before it (at least the first
// chunk's, at most the largest's): slots taken one by one need a new chunk
// at 16, 32, 64, ... slots.
TEST(EntryPool, ChunksGrowWithThePool) {
    EntryPool pool;
    const struct {
        size_t slotsTaken;
        size_t chunks;
    } steps[] = {{1, 1}, {16, 1}, {17, 2}, {32, 2}, {33, 3}, {64, 3}, {65, 4}, {128, 4}, {129, 5}};
    size_t taken = 0;
    for (const auto& step : steps) {
        while (taken < step.slotsTaken) {
            pool.take(sizeof(Slot), alignof(Slot));
            ++taken;
        }
        EXPECT_EQ(step.chunks, pool.chunkCount()) << step.slotsTaken << " slots";
    }
    const size_t largest = EntryPool::largestChunkSlots;
    EntryPool big;
    for (size_t i = 0; i < 2 * largest; ++i) big.take(8, 8);
    // 16, 16, 32, ... up to the largest, then the largest each.
    size_t slots = 0, chunks = 0;
    for (size_t next = EntryPool::firstChunkSlots; slots < 2 * largest; ++chunks) {
        slots += next;
        next = std::min(largest, slots);
    }
    EXPECT_EQ(chunks, big.chunkCount());
}

// trim frees every chunk only when no slot is taken.
TEST(EntryPool, TrimFreesTheChunksOfAnEmptyPoolOnly) {
    EntryPool pool;
    std::vector<void*> taken;
    for (int i = 0; i < 40; ++i) taken.push_back(pool.take(sizeof(Slot), alignof(Slot)));
    for (size_t i = 1; i < taken.size(); ++i) pool.give(taken[i]);
    pool.trim();
    EXPECT_EQ(3U, pool.chunkCount()) << "one slot is still taken";
    pool.give(taken[0]);
    pool.trim();
    EXPECT_EQ(0U, pool.chunkCount());
    // And it serves again.
    void* p = pool.take(sizeof(Slot), alignof(Slot));
    EXPECT_EQ(0U, reinterpret_cast<std::uintptr_t>(p) % alignof(Slot));
    EXPECT_EQ(1U, pool.chunkCount());
    pool.give(p);
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer a use of a freed entry is still reported,
// though its memory stays in the pool.
TEST(EntryPoolDeathTest, AFreedSlotIsOutOfBoundsForTheAddressSanitizer) {
    EXPECT_DEATH(
        {
            EntryPool pool;
            volatile char* slot = static_cast<char*>(pool.take(sizeof(Slot), alignof(Slot)));
            slot[100] = 1; // taken: in bounds
            pool.give(const_cast<char*>(slot));
            slot[100] = 2;
        },
        "use-after-poison");
}
#endif

// ---- StrategyTable

TEST(StrategyTable, EqualValuesShareOneKeptCopy) {
    StrategyTable table;
    const StrategyTable::Ref lazy = table.intern(Strategy::lazy);
    EXPECT_NE(static_cast<const Strategy*>(&Strategy::lazy), lazy.get()) << "a copy, not the caller's strategy";
    Strategy sameAsLazy(Strategy::lazy);
    EXPECT_EQ(lazy.get(), table.intern(sameAsLazy).get());
    EXPECT_EQ(1U, table.size());

    // Each field tells values apart.
    int data = 0;
    const Strategy different[] = {
        Strategy(false, false, USDeferred, RSCache, nullptr, nullptr, &Strategy::constCost),
        Strategy(true, true, USDeferred, RSCache, nullptr, nullptr, &Strategy::constCost),
        Strategy(true, false, USImmed, RSCache, nullptr, nullptr, &Strategy::constCost),
        Strategy(true, false, USDeferred, RSDatabase, nullptr, nullptr, &Strategy::constCost),
        Strategy(true, false, USDeferred, RSCache, &data, nullptr, &Strategy::constCost),
        Strategy(true, false, USDeferred, RSCache, nullptr, [](void*, long) {}, &Strategy::constCost),
        Strategy(true, false, USDeferred, RSCache, nullptr, nullptr, &Strategy::memoryCost),
    };
    std::set<const Strategy*> kept{lazy.get()};
    for (const Strategy& s : different) {
        const StrategyTable::Ref ref = table.intern(s);
        EXPECT_TRUE(kept.insert(ref.get()).second);
        EXPECT_EQ(s.getLoadWait(), ref.getLoadWait());
        EXPECT_EQ(s.getLoadLocking(), ref.getLoadLocking());
        EXPECT_EQ(s.getUpdatingStrategy(), ref.getUpdatingStrategy());
        EXPECT_EQ(s.getReadingStrategy(), ref.getReadingStrategy());
        EXPECT_EQ(s.getWakeUpData(), ref.get()->getWakeUpData());
    }
    EXPECT_EQ(8U, table.size());
}

// A value kept is independent of the strategy it was made from: a later
// change of that strategy makes a new value, the entries keep theirs.
TEST(StrategyTable, AKeptValueDoesNotFollowItsOrigin) {
    StrategyTable table;
    Strategy selected(Strategy::lazy);
    const StrategyTable::Ref before = table.intern(selected);
    selected.set(true, false, USImmed, RSDatabase);
    EXPECT_EQ(USDeferred, before.getUpdatingStrategy());
    EXPECT_EQ(RSCache, before.getReadingStrategy());
    const StrategyTable::Ref after = table.intern(selected);
    EXPECT_NE(before.get(), after.get());
    EXPECT_EQ(USImmed, after.getUpdatingStrategy());
}

// A strategy of a subclass is kept as a copy of a Strategy is: its own
// fields, not what its overrides answer.
TEST(StrategyTable, ASubclassIsKeptAsItsCopyWouldBe) {
    struct AlwaysImmediate : Strategy {
        AlwaysImmediate() : Strategy(Strategy::lazy) {}
        UpdatingStrategy getUpdatingStrategy() const override { return USImmed; }
    };
    StrategyTable table;
    const AlwaysImmediate sub;
    const Strategy copy(sub);
    const StrategyTable::Ref ref = table.intern(sub);
    EXPECT_EQ(copy.getUpdatingStrategy(), ref.getUpdatingStrategy());
    EXPECT_EQ(ref.get(), table.intern(Strategy::lazy).get());
}

// ---- EntryHold

TEST(EntryHold, SharedHoldsGoTogetherAWriteHoldAlone) {
    EntryHold hold;
    EXPECT_TRUE(hold.isFree());
    EXPECT_TRUE(hold.tryShared());
    EXPECT_TRUE(hold.tryShared());
    EXPECT_EQ(2U, hold.sharedCount());
    EXPECT_FALSE(hold.tryWrite());
    hold.release();
    EXPECT_FALSE(hold.tryWrite());
    hold.release();
    EXPECT_TRUE(hold.isFree());
    EXPECT_TRUE(hold.tryWrite());
    EXPECT_TRUE(hold.isHeldForWriting());
    EXPECT_EQ(0U, hold.sharedCount());
    EXPECT_FALSE(hold.tryShared());
    EXPECT_FALSE(hold.tryWrite());
    hold.release();
    EXPECT_TRUE(hold.isFree());
    EXPECT_FALSE(hold.isHeldForWriting());
}

TEST(EntryHoldDeathTest, GivingBackAHoldThatDoesNotExistEndsTheProcess) {
    EXPECT_EXIT(
        {
            LogWriter::init(LogWriter::ERROR, 0, "");
            EntryHold hold;
            hold.release();
        },
        ::testing::ExitedWithCode(255), "ASSERT failed: shared > 0");
}

} // namespace
