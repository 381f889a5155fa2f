// The freed nodes a container's recycler keeps for its next insertions.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "zorv/cache/void/nodeRecycler.h"
#include "zorv/cache/void/recyclingAllocator.h"

using zorv::NodeRecycler;
using zorv::RecyclingAllocator;

TEST(NodeRecycler, KeepsUpToItsLimitOfOneSizeAndHandsThemOutAgain) {
    NodeRecycler recycler(2);
    void* a = recycler.take(32);
    void* b = recycler.take(32);
    void* c = recycler.take(32);
    recycler.give(a, 32);
    recycler.give(b, 32);
    recycler.give(c, 32); // beyond the limit: freed
    EXPECT_EQ(recycler.keptCount(), 2u);
    void* other = recycler.take(64); // another size: never a kept block
    EXPECT_EQ(recycler.keptCount(), 2u);
    recycler.give(other, 64);
    EXPECT_EQ(recycler.keptCount(), 2u) << "blocks of another size are not kept";
    void* again = recycler.take(32);
    EXPECT_TRUE(again == a || again == b);
    EXPECT_EQ(recycler.keptCount(), 1u);
    recycler.give(again, 32);
} // the kept blocks are freed here (the sanitizer build sees any leak)

TEST(NodeRecycler, AMapReusesTheNodesItErasedAndThoseOfItsNodeHandles) {
    using Map = std::map<int, std::string, std::less<int>, RecyclingAllocator<std::pair<const int, std::string>>>;
    NodeRecycler recycler(4);
    {
        Map map{std::less<int>(), Map::allocator_type(recycler)};
        map.emplace(1, "one");
        map.erase(1);
        EXPECT_EQ(recycler.keptCount(), 1u);
        map.emplace(2, "two");
        EXPECT_EQ(recycler.keptCount(), 0u) << "the erased node's block serves the next element";
        Map::node_type node = map.extract(2);
        EXPECT_EQ(node.mapped(), "two");
        EXPECT_EQ(recycler.keptCount(), 0u);
    }
    EXPECT_EQ(recycler.keptCount(), 1u) << "a node handle gives its block back when it goes";
}
