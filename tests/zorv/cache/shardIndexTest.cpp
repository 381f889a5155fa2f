// The index of a policy cache's shard: it answers an identity with its own
// entry or with nothing, whatever shares its bucket, its run or its whole
// tag, through growth and through erases that move other entries; its shared
// marks stay with their entries; it costs what its load factor says; and the
// table of read holds threads keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "failingAllocations.h"
#include "support/mappingFixture.h"
#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/shardIndex.h"
#include "zorv/cache/policy/readHoldTable.h"
#include "zorv/persIdentification.h"

using namespace zorv;

namespace {

PersIdentification personId(unsigned long oid) {
    return PersIdentification(TypeDesc<app::Person>::getType(), OidType(oid), false);
}

// Entries of no cache, one per identity, as the index sees them.
struct Entries {
    std::vector<std::unique_ptr<CacheItemBase>> all;
    CacheItemBase& add(const PersIdentification& id) {
        all.emplace_back(new CacheItemBase());
        all.back()->persId = id;
        return *all.back();
    }
};

// What forEach visits.
std::set<CacheItemBase*> visited(const ShardIndex& index) {
    std::set<CacheItemBase*> seen;
    index.forEach([&](CacheItemBase& e) { EXPECT_TRUE(seen.insert(&e).second) << "visited twice"; });
    return seen;
}

// Two object ids whose mixed hashes are equal: an object id hashes as
// itself, mixed by a multiplication by 0x9E3779B97F4A7C15, whose inverse
// (mod 2^64) added to an id adds 1 to the product.
unsigned long sameTagAs(unsigned long oid) {
    std::uint64_t inverse = 0x9E3779B97F4A7C15ull; // Newton: x = x(2 - ax), doubling correct bits
    for (int i = 0; i < 5; ++i) inverse *= 2 - 0x9E3779B97F4A7C15ull * inverse;
    return static_cast<unsigned long>(oid + inverse);
}

class ShardIndexTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }
};

TEST_F(ShardIndexTest, EveryEntryIsFoundByItsIdentityUntilErasedOrReplaced) {
    Entries entries;
    ShardIndex index;
    EXPECT_EQ(index.find(personId(1)), nullptr) << "an index without a table";
    EXPECT_EQ(index.bytes(), 0u);
    const unsigned long n = 3000; // grows ten times
    for (unsigned long oid = 1; oid <= n; ++oid) ASSERT_TRUE(index.insert(entries.add(personId(oid))));
    EXPECT_EQ(index.size(), n);
    for (unsigned long oid = 1; oid <= n; ++oid) ASSERT_EQ(index.find(personId(oid)), entries.all[oid - 1].get());
    for (unsigned long oid = n + 1; oid <= 2 * n; ++oid) ASSERT_EQ(index.find(personId(oid)), nullptr);

    CacheItemBase& twin = entries.add(personId(7));
    EXPECT_FALSE(index.insert(twin)) << "one entry per identity";
    EXPECT_FALSE(index.erase(twin)) << "only the very entry is erased";
    EXPECT_FALSE(index.replace(twin, twin));
    EXPECT_EQ(index.find(personId(7)), entries.all[6].get());
    EXPECT_EQ(index.size(), n);

    // Every third one erased, in a shuffled order.
    std::vector<unsigned long> gone;
    for (unsigned long oid = 3; oid <= n; oid += 3) gone.push_back(oid);
    std::shuffle(gone.begin(), gone.end(), std::mt19937(36));
    for (unsigned long oid : gone) ASSERT_TRUE(index.erase(*entries.all[oid - 1]));
    EXPECT_FALSE(index.erase(*entries.all[2])) << "erased already";
    EXPECT_EQ(index.size(), n - gone.size());
    std::set<CacheItemBase*> expected;
    for (unsigned long oid = 1; oid <= n; ++oid) {
        CacheItemBase* e = entries.all[oid - 1].get();
        ASSERT_EQ(index.find(personId(oid)), oid % 3 == 0 ? nullptr : e) << "oid " << oid;
        if (oid % 3 != 0) expected.insert(e);
    }
    EXPECT_EQ(visited(index), expected);

    ASSERT_TRUE(index.replace(*entries.all[6], twin));
    EXPECT_EQ(index.find(personId(7)), &twin);
    EXPECT_EQ(index.size(), n - gone.size());
}

// Random inserts and erases of identities that crowd few buckets of small
// tables (runs that cross buckets and wrap around the table's end, erases
// that move entries back), checked against a map after every step.
TEST_F(ShardIndexTest, CrowdedRunsStayReachableThroughErasesAndGrowth) {
    Entries entries;
    std::vector<PersIdentification> ids;
    // Ids whose mixed hash starts with 111 or 001 (a lone index takes the
    // home bucket from the top bits): in tables of up to 8 buckets they
    // share two home buckets, the last one at the table's end.
    for (unsigned long oid = 1; ids.size() < 60; ++oid)
        if ((personId(oid).mixedHash() >> 29) == 7 || (personId(oid).mixedHash() >> 29) == 1) ids.push_back(personId(oid));
    ids.push_back(personId(sameTagAs(ids[0].getOid().get()))); // a whole-tag twin
    ASSERT_EQ(ids.back().mixedHash(), ids[0].mixedHash());
    for (const PersIdentification& id : ids) entries.add(id);

    ShardIndex index;
    std::map<size_t, CacheItemBase*> model;
    std::mt19937 random(36);
    for (int step = 0; step < 4000; ++step) {
        const size_t k = random() % ids.size();
        CacheItemBase& e = *entries.all[k];
        if (model.count(k) != 0) {
            ASSERT_TRUE(index.erase(e)) << "step " << step;
            model.erase(k);
        } else {
            ASSERT_TRUE(index.insert(e)) << "step " << step;
            model[k] = &e;
        }
        ASSERT_EQ(index.size(), model.size());
        for (size_t j = 0; j < ids.size(); ++j) {
            auto it = model.find(j);
            ASSERT_EQ(index.find(ids[j]), it == model.end() ? nullptr : it->second) << "step " << step << ", id " << j;
        }
    }
}

// Readers without a lock find only slots marked shared; a mark moves with
// its entry when an erase or a growth moves it, and a slot once handed out
// stays readable however the table grows.
TEST_F(ShardIndexTest, ASharedMarkStaysWithItsEntryWhereverTheIndexMovesIt) {
    Entries entries;
    ShardIndex index;
    // A run of one home bucket, longer than a bucket; the last is shared.
    for (unsigned long oid = 1; entries.all.size() < 8; ++oid)
        if ((personId(oid).mixedHash() >> 31) == (personId(1).mixedHash() >> 31)) {
            ASSERT_TRUE(index.insert(entries.add(personId(oid))));
        }
    CacheItemBase& last = *entries.all.back();
    const std::uint32_t tag = last.persId.mixedHash();
    std::uintptr_t value = 0;
    EXPECT_EQ(index.findShared(tag, value), nullptr) << "not shared yet";
    ASSERT_TRUE(index.share(last));
    const std::atomic<std::uintptr_t>* at = index.findShared(tag, value);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(value, reinterpret_cast<std::uintptr_t>(&last) | ShardIndex::shared);
    EXPECT_EQ(index.find(last.persId), &last) << "marked, found as it is";

    // Erases before it in its run move it back.
    for (size_t i = 0; i < 6; ++i) ASSERT_TRUE(index.erase(*entries.all[i]));
    EXPECT_NE(at->load(), value) << "moved";
    at = index.findShared(tag, value);
    ASSERT_NE(at, nullptr) << "the mark moved with it";
    EXPECT_EQ(value, reinterpret_cast<std::uintptr_t>(&last) | ShardIndex::shared);

    // Growth places every entry again.
    for (unsigned long oid = 100000; entries.all.size() < 2000; ++oid) ASSERT_TRUE(index.insert(entries.add(personId(oid))));
    // The slot handed out first is still the table's (a freed segment
    // would hold anything): free, or one of the entries.
    const std::uintptr_t there = at->load() & ~ShardIndex::shared;
    EXPECT_TRUE(there == 0 || std::any_of(entries.all.begin(), entries.all.end(), [&](const auto& e) {
                    return reinterpret_cast<std::uintptr_t>(e.get()) == there;
                }));
    at = index.findShared(tag, value);
    ASSERT_NE(at, nullptr) << "shared through growth";
    EXPECT_EQ(value, reinterpret_cast<std::uintptr_t>(&last) | ShardIndex::shared);
    std::vector<CacheItemBase*> marked;
    index.forEachShared([&](CacheItemBase& e) { marked.push_back(&e); });
    EXPECT_EQ(marked, std::vector<CacheItemBase*>{&last});

    index.unshare(last);
    EXPECT_EQ(index.findShared(tag, value), nullptr);
    EXPECT_EQ(index.find(last.persId), &last) << "unshared, still indexed";
    EXPECT_FALSE(index.share(*entries.all[0])) << "not in the index: nothing to mark";
}

// Colliding whole tags are told apart by the identity; an identity that is
// not there is not answered with another of its tag.
TEST_F(ShardIndexTest, AnEqualTagIsNotAnEqualIdentity) {
    const unsigned long a = 1, b = sameTagAs(1);
    ASSERT_EQ(personId(a).mixedHash(), personId(b).mixedHash());
    ASSERT_FALSE(personId(a) == personId(b));
    Entries entries;
    ShardIndex index;
    CacheItemBase& first = entries.add(personId(a));
    ASSERT_TRUE(index.insert(first));
    EXPECT_EQ(index.find(personId(b)), nullptr);
    CacheItemBase& second = entries.add(personId(b));
    ASSERT_TRUE(index.insert(second));
    EXPECT_EQ(index.find(personId(a)), &first);
    EXPECT_EQ(index.find(personId(b)), &second);
    ASSERT_TRUE(index.erase(first));
    EXPECT_EQ(index.find(personId(a)), nullptr);
    EXPECT_EQ(index.find(personId(b)), &second);
}

// Consecutive object ids, the ids a database hands out, are spread over the
// buckets at every size: nearly every lookup reads its home bucket alone, in
// a lone index and in each shard's, whose identities share their hash's top
// bits. (Spread by the hash's low bits, a lookup read about two buckets at
// 100,000 ids and three in a shard of 2,000,000.)
TEST_F(ShardIndexTest, ConsecutiveIdsAreFoundInTheirHomeBucket) {
    struct Case {
        const char* form;
        unsigned shardBits;
        unsigned long lastId;
    };
    const Case cases[] = {{"a lone index", 0, 10000}, {"a lone index", 0, 100000}, {"a lone index", 0, 300000},
                          {"one of 32 shards", 5, 1000000}, {"one of 32 shards", 5, 2000000}};
    for (const Case& c : cases) {
        Entries entries;
        ShardIndex index;
        index.setShardBits(c.shardBits);
        const std::uint32_t shard = c.shardBits == 0 ? 0 : personId(1).mixedHash() >> (32 - c.shardBits);
        for (unsigned long oid = 1; oid <= c.lastId; ++oid) {
            const PersIdentification id = personId(oid);
            if (c.shardBits != 0 && id.mixedHash() >> (32 - c.shardBits) != shard) continue;
            ASSERT_TRUE(index.insert(entries.add(id)));
        }
        unsigned long read = 0, most = 0;
        for (const auto& e : entries.all) {
            const unsigned n = index.bucketsRead(e->persId);
            read += n;
            most = std::max<unsigned long>(most, n);
        }
        const double average = static_cast<double>(read) / static_cast<double>(entries.all.size());
        EXPECT_LE(average, 1.05) << c.form << ", ids 1 to " << c.lastId << " (" << entries.all.size()
                                 << " in the index); the longest lookup read " << most;
    }
}

// The table holds at most 7/8 of its slots and doubles when fuller, so at
// every size it costs at most twice 64 / (5 * 7/8) bytes an entry (about
// 29), and about 20 on average over the sizes; nothing else is allocated
// per entry.
TEST_F(ShardIndexTest, TheTableCostsLessThanThirtyBytesAnEntry) {
    Entries entries;
    ShardIndex index;
    double sum = 0;
    const unsigned long n = 20000;
    for (unsigned long oid = 1; oid <= n; ++oid) {
        CacheItemBase& e = entries.add(personId(oid));
        const unsigned long before = zorvtest::allocationsOfThisThread();
        ASSERT_TRUE(index.insert(e));
        const unsigned long made = zorvtest::allocationsOfThisThread() - before;
        if (made != 0) {
            EXPECT_EQ(made, oid == 1 ? 1u : 2u) << "growth: a segment and, for a moment, the entries it moves";
        }
        const double perEntry = static_cast<double>(index.bytes()) / static_cast<double>(oid);
        if (oid > 8) {
            ASSERT_LE(perEntry, 2 * 64 / (5 * 7 / 8.0)) << oid << " entries";
        }
        sum += perEntry;
    }
    EXPECT_LE(sum / n, 22.0) << "on average over the sizes";
}

// An insertion that needs a larger table and cannot have it fails with
// std::bad_alloc and leaves the index as it was.
TEST_F(ShardIndexTest, AnInsertionThatCannotGrowTheTableChangesNothing) {
    Entries entries;
    ShardIndex index;
    unsigned long oid = 1;
    for (; index.size() < 8; ++oid) ASSERT_TRUE(index.insert(entries.add(personId(oid))));
    const size_t bytes = index.bytes();
    CacheItemBase& ninth = entries.add(personId(oid));
    zorvtest::failAllocationAfter(0);
    EXPECT_THROW(index.insert(ninth), std::bad_alloc);
    EXPECT_FALSE(zorvtest::disarmAllocationFailure());
    EXPECT_EQ(index.size(), 8u);
    EXPECT_EQ(index.bytes(), bytes);
    EXPECT_EQ(index.find(ninth.persId), nullptr);
    for (unsigned long k = 1; k < oid; ++k) EXPECT_EQ(index.find(personId(k)), entries.all[k - 1].get());
    EXPECT_TRUE(index.insert(ninth)) << "and grows when it can";
    EXPECT_EQ(index.find(ninth.persId), &ninth);
}

// A thread's record of kept read holds goes back when the thread ends with
// every slot free, for the next thread; one that ends with a slot in use
// keeps its record.
TEST(ReadHoldTableTest, ARecordGoesBackWithItsThreadOnlyWhenNoSlotIsInUse) {
    ReadHoldTable::Record* firstRecord = nullptr;
    std::thread([&] { firstRecord = ReadHoldTable::mine(); }).join();
    ASSERT_NE(firstRecord, nullptr);
    ReadHoldTable::Record* secondRecord = nullptr;
    std::thread([&] {
        secondRecord = ReadHoldTable::mine();
        secondRecord->slot[0].store(ReadHoldTable::moved); // ends holding
    }).join();
    EXPECT_EQ(secondRecord, firstRecord) << "given back, taken again";
    ReadHoldTable::Record* thirdRecord = nullptr;
    std::thread([&] { thirdRecord = ReadHoldTable::mine(); }).join();
    EXPECT_NE(thirdRecord, secondRecord) << "kept by the thread that ended holding";
    EXPECT_TRUE(secondRecord->taken.load());
}

} // namespace
