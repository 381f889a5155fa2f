// An object's descriptor and attribute map, found and built on first use,
// under threads that ask for both at once: every thread gets the one map
// (binding this object's members) and the right descriptor, whichever it
// asked for first and whether or not the object was made knowing its type.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/watchdog.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/enhancedString.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/typeManager.h"
#include "zorvmeta/zorvMeta.h"

namespace test {
class Pair : public zorv::Object {
public:
    zorv::EString name;
    zorv::ENumber<int> count;
};
} // namespace test

META_BLOCK1(test::Pair)
META_PARENT1(zorv::Object)
META_ATTR1(name, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(count, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(test::Pair)
META_ATTR2(test::Pair, name)
META_ATTR2(test::Pair, count)
META_BLOCK3(test::Pair, Pair, test)
META_BLOCK4

META_REGISTER_TYPE(test::Pair);

using namespace zorv;

namespace {

struct Seen {
    const Type* type = nullptr;
    const std::map<std::string, AttributeValue>* map = nullptr;
};

TEST(ObjectThreads, ThreadsAskingAFreshObjectForItsTypeAndMapAllGetTheSameOnes) {
    ZorvMeta::init(nullptr, LogWriter::ERROR | LogWriter::WARNING, 0, "");
    zorvtest::Watchdog watchdog(120);
    const Type& pair = TypeManager::getType("test::Pair");
    constexpr int threads = 4, rounds = 400;
    for (int round = 0; round < rounds; ++round) {
        // Made by its descriptor (its type known from the start) or plainly.
        std::unique_ptr<Object> made(round % 2 == 0 ? pair.newObjectInstance() : new test::Pair);
        const auto& object = static_cast<const test::Pair&>(*made);
        std::vector<Seen> seen(threads);
        std::atomic<int> waiting{threads};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                // Half the threads ask for the map first.
                if (t % 2 == 0) seen[t].map = &object.getAttributeValues();
                seen[t].type = &object.getType();
                if (t % 2 != 0) seen[t].map = &object.getAttributeValues();
            });
        for (std::thread& w : workers) w.join();
        for (int t = 0; t < threads; ++t) {
            ASSERT_EQ(seen[t].type, &pair) << "round " << round << ", thread " << t;
            ASSERT_EQ(seen[t].map, seen[0].map) << "round " << round << ", thread " << t;
        }
        // The map binds this object's members, and later askers get it too.
        ASSERT_EQ(seen[0].map->size(), 2u);
        EXPECT_EQ(seen[0].map->at("name").getValue(), &object.name);
        EXPECT_EQ(seen[0].map->at("count").getValue(), &object.count);
        EXPECT_EQ(&object.getAttributeValues(), seen[0].map);
        EXPECT_EQ(&object.getType(), &pair);
    }
}

} // namespace
