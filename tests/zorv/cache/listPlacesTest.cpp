// The places a time-ordered list of a policy cache keeps for the search of
// an entry's place: the search starts past the kept place of the earliest
// time later than the entry's, a new place gives up the one kept longest,
// and an entry that leaves the list leaves its place.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/mappingFixture.h"
#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/listPlaces.h"

using namespace zorv;

namespace {

class ListPlacesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }

    // Entries of no cache: the places read only their addresses and flags.
    CacheItemBase& entry() {
        entries.emplace_back(new CacheItemBase());
        return *entries.back();
    }

    // Every slot taken, entry i kept by time 100 + i.
    std::vector<CacheItemBase*> fill(ListPlaces& places) {
        std::vector<CacheItemBase*> kept;
        for (int i = 0; i < ListPlaces::slots; ++i) {
            kept.push_back(&entry());
            places.keep(*kept.back(), 100 + i);
        }
        return kept;
    }

    std::vector<std::unique_ptr<CacheItemBase>> entries;
};

TEST_F(ListPlacesTest, TheSearchStartsAtThePlaceOfTheEarliestTimeLaterThanTheEntrys) {
    ListPlaces places;
    CacheItemBase& at10 = entry();
    CacheItemBase& at20 = entry();
    CacheItemBase& at30 = entry();
    // Kept out of their order: the choice goes by time, not by slot.
    places.keep(at20, 20);
    places.keep(at30, 30);
    places.keep(at10, 10);
    const struct {
        long released;
        CacheItemBase* start;
    } cases[] = {
        {5, &at10}, {10, &at20}, {15, &at20}, {20, &at30}, {29, &at30}, {30, nullptr}, {99, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(places.deepestAfter(c.released), c.start) << "released at " << c.released;
    EXPECT_EQ(ListPlaces().deepestAfter(0), nullptr) << "no place kept";
}

TEST_F(ListPlacesTest, AFullSetGivesUpItsOldestPlaceAndAnEntryIsKeptOnce) {
    ListPlaces places;
    const std::vector<CacheItemBase*> kept = fill(places);
    for (CacheItemBase* e : kept) EXPECT_TRUE(places.holds(*e));
    // Kept already: its time stays the one it was kept by.
    places.keep(*kept[3], 1);
    EXPECT_EQ(places.deepestAfter(102), kept[3]);
    // The first kept goes first, and no longer counts as a place.
    CacheItemBase& newer = entry();
    places.keep(newer, 50);
    EXPECT_FALSE(places.holds(*kept[0]));
    EXPECT_TRUE(places.holds(newer));
    EXPECT_EQ(places.deepestAfter(0), &newer);
    EXPECT_EQ(places.deepestAfter(50), kept[1]);
    CacheItemBase& next = entry();
    places.keep(next, 60);
    EXPECT_FALSE(places.holds(*kept[1]));
    EXPECT_EQ(places.deepestAfter(50), &next);
    EXPECT_EQ(places.deepestAfter(60), kept[2]);
}

TEST_F(ListPlacesTest, AnEntryThatLeavesItsListLeavesItsPlace) {
    ListPlaces places;
    const std::vector<CacheItemBase*> kept = fill(places);
    places.forget(*kept[5]);
    EXPECT_FALSE(places.holds(*kept[5]));
    EXPECT_EQ(places.deepestAfter(104), kept[6]) << "a search never starts at an entry gone from the list";
    // Back in the list, it is kept again by its new place.
    places.keep(*kept[5], 99);
    EXPECT_TRUE(places.holds(*kept[5]));
    EXPECT_EQ(places.deepestAfter(0), kept[5]);
    EXPECT_EQ(places.deepestAfter(104), kept[6]);
}

TEST_F(ListPlacesTest, AnEntryWhosePlaceWasGivenUpLeavesTheNewerPlaceInItsSlot) {
    ListPlaces places;
    const std::vector<CacheItemBase*> kept = fill(places);
    // The newer entry takes kept[0]'s slot; kept[0] still names that slot.
    CacheItemBase& newer = entry();
    places.keep(newer, 10);
    ASSERT_FALSE(places.holds(*kept[0]));
    places.forget(*kept[0]);
    EXPECT_TRUE(places.holds(newer));
    EXPECT_EQ(places.deepestAfter(0), &newer);
    // Kept again, it takes a slot of its own: both are places.
    places.keep(*kept[0], 5);
    EXPECT_TRUE(places.holds(*kept[0]));
    EXPECT_TRUE(places.holds(newer));
    EXPECT_EQ(places.deepestAfter(0), kept[0]);
    EXPECT_EQ(places.deepestAfter(5), &newer);
    places.forget(newer);
    EXPECT_FALSE(places.holds(newer));
    EXPECT_EQ(places.deepestAfter(5), kept[2]) << "a forgotten slot is chosen by no search";
}

} // namespace
