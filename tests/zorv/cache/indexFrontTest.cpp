// The table of entries last found in front of a policy cache's index: it
// answers an identity with its own entry or with nothing, whatever shares
// its bucket or its tag, and never names an entry it was told to forget;
// its shared slots, and the table of read holds threads keep.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "support/mappingFixture.h"
#include "zorv/cache/cacheItemBase.h"
#include "zorv/cache/indexFront.h"
#include "zorv/cache/readHoldTable.h"
#include "zorv/persIdentification.h"

using namespace zorv;

namespace {

PersIdentification personId(unsigned long oid) {
    return PersIdentification(TypeDesc<app::Person>::getType(), OidType(oid), false);
}

// Entries of no cache, one per identity, as the front table sees them.
struct Entries {
    std::vector<std::unique_ptr<CacheItemBase>> all;
    CacheItemBase& add(const PersIdentification& id) {
        all.emplace_back(new CacheItemBase());
        all.back()->persId = id;
        return *all.back();
    }
};

class IndexFrontTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }
};

TEST_F(IndexFrontTest, AnswersWhatItRememberedUntilForgottenOrReplaced) {
    Entries entries;
    CacheItemBase& a = entries.add(personId(1));
    CacheItemBase& fresh = entries.add(personId(1));
    IndexFront front;
    front.remember(a); // no table yet: nothing remembered, nothing fails
    EXPECT_EQ(front.find(a.persId), nullptr);
    front.fit(1);
    front.remember(a);
    EXPECT_EQ(front.find(personId(1)), &a);
    EXPECT_EQ(front.find(personId(2)), nullptr);
    front.replace(a, &fresh);
    EXPECT_EQ(front.find(personId(1)), &fresh);
    front.forget(fresh);
    EXPECT_EQ(front.find(personId(1)), nullptr);
    front.remember(a);
    front.fit(1000); // a grown table starts empty: the map answers again
    EXPECT_EQ(front.find(personId(1)), nullptr);
}

TEST_F(IndexFrontTest, IdentitiesOfOneBucketOrOneTagAreNeverTakenForEachOther) {
    // Six identities whose mixed hashes share their low bits: one bucket of
    // four slots in the smallest table.
    std::vector<PersIdentification> bucket;
    for (unsigned long oid = 1; bucket.size() < 6; ++oid)
        if ((personId(oid).mixedHash() & 3) == (personId(1).mixedHash() & 3)) bucket.push_back(personId(oid));
    // And two whose whole mixed hashes are equal: an object id hashes as
    // itself, mixed by a multiplication by 0x9E3779B97F4A7C15, whose inverse
    // (mod 2^64) added to an id adds 1 to the product.
    std::uint64_t inverse = 0x9E3779B97F4A7C15ull; // Newton: x = x(2 - ax), doubling correct bits
    for (int i = 0; i < 5; ++i) inverse *= 2 - 0x9E3779B97F4A7C15ull * inverse;
    const unsigned long tagA = 1, tagB = static_cast<unsigned long>(1 + inverse);
    ASSERT_EQ(personId(tagA).mixedHash(), personId(tagB).mixedHash());
    ASSERT_FALSE(personId(tagA) == personId(tagB));

    Entries entries;
    IndexFront front;
    front.fit(1);
    for (const PersIdentification& id : bucket) front.remember(entries.add(id));
    size_t answered = 0;
    for (size_t i = 0; i < bucket.size(); ++i) {
        CacheItemBase* found = front.find(bucket[i]);
        if (found == nullptr) continue;
        EXPECT_EQ(found, entries.all[i].get()) << "identity " << i << " answered with another's entry";
        ++answered;
    }
    EXPECT_EQ(answered, 4u) << "a full bucket keeps four";
    for (auto& entry : entries.all) front.forget(*entry);
    for (const PersIdentification& id : bucket) EXPECT_EQ(front.find(id), nullptr);

    CacheItemBase& a = entries.add(personId(tagA));
    front.remember(a);
    EXPECT_EQ(front.find(personId(tagA)), &a);
    EXPECT_EQ(front.find(personId(tagB)), nullptr) << "an equal tag is not an equal identity";
}

// Readers without a lock find only slots marked shared; remember never takes
// such a slot, whatever else it displaces, and an array the table grew out
// of stays readable for a reader still looking at it.
TEST_F(IndexFrontTest, ASharedSlotKeepsItsEntryUntilUnsharedAndOutlivesGrowth) {
    std::vector<PersIdentification> bucket;
    for (unsigned long oid = 1; bucket.size() < 8; ++oid)
        if ((personId(oid).mixedHash() & 3) == (personId(1).mixedHash() & 3)) bucket.push_back(personId(oid));
    Entries entries;
    IndexFront front;
    front.fit(1);
    for (size_t i = 0; i < 4; ++i) front.remember(entries.add(bucket[i]));
    CacheItemBase& first = *entries.all[0];
    std::uintptr_t value = 0;
    EXPECT_EQ(front.findShared(first.persId.mixedHash(), value), nullptr) << "not shared yet";
    ASSERT_TRUE(front.share(first));
    const std::atomic<std::uintptr_t>* at = front.findShared(first.persId.mixedHash(), value);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(value, reinterpret_cast<std::uintptr_t>(&first) | IndexFront::shared);
    for (size_t i = 4; i < bucket.size(); ++i) front.remember(entries.add(bucket[i])); // a full bucket
    EXPECT_EQ(front.find(first.persId), &first) << "a shared slot is never displaced";
    std::vector<CacheItemBase*> visited;
    front.forEachShared([&](CacheItemBase& e) { visited.push_back(&e); });
    EXPECT_EQ(visited, std::vector<CacheItemBase*>{&first});
    ASSERT_TRUE(front.wouldGrow(1000));
    front.fit(1000);
    EXPECT_EQ(at->load(), value) << "the old array is still there for a reader";
    EXPECT_EQ(front.findShared(first.persId.mixedHash(), value), nullptr) << "the grown table starts empty";
    front.remember(first);
    ASSERT_TRUE(front.share(first));
    front.unshare(first);
    EXPECT_EQ(front.findShared(first.persId.mixedHash(), value), nullptr);
    EXPECT_EQ(front.find(first.persId), &first) << "unshared, still remembered";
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
