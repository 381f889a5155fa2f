// The parts a policy cache's entry is made of besides its fields: the pool
// its memory comes from, the table its strategy is kept in, and its hold
// word.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorv/cache/policy/entryHold.h"
#include "zorv/cache/policy/entryPool.h"
#include "zorv/cache/policy/strategyTable.h"
#include "zorvcommon/exceptionBase.h"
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

// Every chunk is one block of chunkBytes starting at a multiple of it, filled
// with as many slots as fit after its header: the pool grows a chunk at a
// time, and each slot finds its chunk's header (its pool's owner) by its
// address alone.
TEST(EntryPool, EveryChunkIsOneAlignedBlockWhoseSlotsFindItsOwner) {
    // Never dereferenced by the pool: a name for its owner.
    PolicyCacheBase* const owner = reinterpret_cast<PolicyCacheBase*>(std::uintptr_t(0x5107) << 8);
    const size_t perChunk = EntryPool::slotsPerChunk(sizeof(Slot), alignof(Slot));
    ASSERT_EQ((EntryPool::chunkBytes - 64) / sizeof(Slot), perChunk) << "a header of one line, then the slots";
    EntryPool pool(owner);
    std::map<std::uintptr_t, size_t> slotsOfChunk;
    for (size_t i = 0; i < 3 * perChunk + 1; ++i) {
        void* p = pool.take(sizeof(Slot), alignof(Slot));
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t chunk = at & ~std::uintptr_t(EntryPool::chunkBytes - 1);
        EXPECT_LE(chunk + 64, at) << i << ": past the header";
        EXPECT_LE(at + sizeof(Slot), chunk + EntryPool::chunkBytes) << i << ": inside the block";
        EXPECT_EQ(owner, EntryPool::ownerOf(p)) << i;
        EXPECT_EQ(owner, EntryPool::ownerOf(static_cast<char*>(p) + sizeof(Slot) - 1)) << i << ": its last byte too";
        ++slotsOfChunk[chunk];
        EXPECT_EQ(i / perChunk + 1, pool.chunkCount()) << i << " slots before";
    }
    ASSERT_EQ(4U, slotsOfChunk.size());
    for (const auto& c : slotsOfChunk) EXPECT_TRUE(c.second == perChunk || c.second == 1) << c.second;

    // Small slots: many more to a chunk.
    EntryPool small;
    EXPECT_EQ((EntryPool::chunkBytes - 24) / 8, EntryPool::slotsPerChunk(8, 8));
    for (size_t i = 0; i < EntryPool::slotsPerChunk(8, 8) + 1; ++i) small.take(8, 8);
    EXPECT_EQ(2U, small.chunkCount());
    EXPECT_EQ(nullptr, EntryPool::ownerOf(small.take(8, 8))) << "a pool of no owner";
}

// Every address inside a taken slot has a number of its own that gives the
// address back, in the chunks the pool keeps in its own directory and in
// those of the segments it adds as it grows; a number never is noNumber.
TEST(EntryPool, NumbersGiveTheirAddressesBackInEveryChunk) {
    EntryPool pool;
    const size_t perChunk = EntryPool::slotsPerChunk(sizeof(Slot), alignof(Slot));
    // 100 chunks: 16 in the pool itself, then segments of 32 and 64.
    std::vector<char*> taken;
    for (size_t i = 0; i < 100 * perChunk; ++i) taken.push_back(static_cast<char*>(pool.take(sizeof(Slot), alignof(Slot))));
    ASSERT_EQ(100U, pool.chunkCount());
    std::set<EntryPool::Number> numbers;
    for (char* slot : taken)
        for (size_t offset : {size_t(0), size_t(64), sizeof(Slot) - 8}) {
            const EntryPool::Number n = EntryPool::numberOf(slot + offset);
            ASSERT_NE(EntryPool::noNumber, n);
            ASSERT_EQ(static_cast<void*>(slot + offset), pool.addressOf(n)) << "number " << n;
            ASSERT_TRUE(numbers.insert(n).second) << "number " << n << " twice";
        }
    // Given back and taken again after a trim, the numbers start over.
    for (char* slot : taken) pool.give(slot);
    pool.trim();
    char* again = static_cast<char*>(pool.take(sizeof(Slot), alignof(Slot)));
    EXPECT_EQ(again, pool.addressOf(EntryPool::numberOf(again)));
    EXPECT_EQ(0U, EntryPool::numberOf(again) >> EntryPool::placeBits) << "the first chunk's";
    pool.give(again);
}

// trim frees every chunk only when no slot is taken.
TEST(EntryPool, TrimFreesTheChunksOfAnEmptyPoolOnly) {
    EntryPool pool;
    std::vector<void*> taken;
    const size_t perChunk = EntryPool::slotsPerChunk(sizeof(Slot), alignof(Slot));
    for (size_t i = 0; i < 2 * perChunk + 1; ++i) taken.push_back(pool.take(sizeof(Slot), alignof(Slot)));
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
    const StrategyTable::Index lazy = table.intern(Strategy::lazy);
    EXPECT_NE(static_cast<const Strategy*>(&Strategy::lazy), &table.at(lazy)) << "a copy, not the caller's strategy";
    Strategy sameAsLazy(Strategy::lazy);
    EXPECT_EQ(lazy, table.intern(sameAsLazy));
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
    std::set<const Strategy*> kept{&table.at(lazy)};
    for (const Strategy& s : different) {
        const StrategyTable::Kept& ref = table.at(table.intern(s));
        EXPECT_TRUE(kept.insert(&ref).second);
        EXPECT_EQ(s.getLoadWait(), ref.getLoadWait());
        EXPECT_EQ(s.getLoadLocking(), ref.getLoadLocking());
        EXPECT_EQ(s.getUpdatingStrategy(), ref.getUpdatingStrategy());
        EXPECT_EQ(s.getReadingStrategy(), ref.getReadingStrategy());
        EXPECT_EQ(s.getWakeUpData(), ref.getWakeUpData());
    }
    EXPECT_EQ(8U, table.size());
}

// A value kept is independent of the strategy it was made from: a later
// change of that strategy makes a new value, the entries keep theirs.
TEST(StrategyTable, AKeptValueDoesNotFollowItsOrigin) {
    StrategyTable table;
    Strategy selected(Strategy::lazy);
    const StrategyTable::Index before = table.intern(selected);
    selected.set(true, false, USImmed, RSDatabase);
    EXPECT_EQ(USDeferred, table.at(before).getUpdatingStrategy());
    EXPECT_EQ(RSCache, table.at(before).getReadingStrategy());
    const StrategyTable::Index after = table.intern(selected);
    EXPECT_NE(before, after);
    EXPECT_EQ(USImmed, table.at(after).getUpdatingStrategy());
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
    const StrategyTable::Index ref = table.intern(sub);
    EXPECT_EQ(copy.getUpdatingStrategy(), table.at(ref).getUpdatingStrategy());
    EXPECT_EQ(ref, table.intern(Strategy::lazy));
}

// Distinct values, each with its own wake-up data (the address of one of
// `data`'s elements), as a selector that made a value per object would give.
namespace {
Strategy numbered(std::vector<char>& data, unsigned i) {
    return Strategy(true, false, USDeferred, RSCache, &data[i], nullptr, &Strategy::constCost);
}
} // namespace

// Every index names its value for the table's life: values kept later (past
// the table's own slots, in chunks) neither move the earlier ones nor change
// what an index reads.
TEST(StrategyTable, AnIndexNamesTheSameValueForTheTablesLife) {
    StrategyTable table;
    const unsigned values = StrategyTable::firstKept + 5 * StrategyTable::chunkKept + 3;
    std::vector<char> data(values);
    std::vector<const StrategyTable::Kept*> where;
    for (unsigned i = 0; i < values; ++i) {
        const StrategyTable::Index index = table.intern(numbered(data, i));
        ASSERT_EQ(i, index);
        where.push_back(&table.at(index));
    }
    EXPECT_EQ(values, table.size());
    for (unsigned i = 0; i < values; ++i) {
        SCOPED_TRACE(i);
        const StrategyTable::Index index = static_cast<StrategyTable::Index>(i);
        EXPECT_EQ(where[i], &table.at(index)) << "never moved";
        EXPECT_EQ(static_cast<void*>(&data[i]), table.at(index).getWakeUpData());
        EXPECT_EQ(index, table.intern(numbered(data, i))) << "found again";
    }
}

// The values an index can name are kept; one more is refused, before
// anything changes, and a value kept already is still found. (A table made
// with a lower limit reaches it sooner; the full range is the default.)
TEST(StrategyTable, OneValueBeyondTheLimitIsRefused) {
    EXPECT_EQ(65535U, StrategyTable::maxKept);
    const unsigned limit = StrategyTable::firstKept + StrategyTable::chunkKept + 1;
    StrategyTable table(limit);
    std::vector<char> data(limit + 1);
    for (unsigned i = 0; i < limit; ++i) table.intern(numbered(data, i));
    try {
        table.intern(numbered(data, limit));
        FAIL() << "kept";
    } catch (const ZorvIncorrectUsageException& e) {
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find("at most " + std::to_string(limit) + " distinct strategies"))
            << e.what();
    }
    EXPECT_EQ(limit, table.size());
    EXPECT_EQ(7, table.intern(numbered(data, 7)));
    EXPECT_EQ(limit - 1, table.intern(numbered(data, limit - 1)));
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
