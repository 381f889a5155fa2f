// The multi-threaded policy caches on an in-memory entry store, with no
// connection: threads that change their own objects through a cache smaller
// than all of them, while all read a shared few, get every change into the
// store exactly (written by evictions, background writes and updateDirty
// from whichever thread runs them).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "entryStoreFixture.h"
#include "support/watchdog.h"
#include "zorv/cache/interface/cacheLock.h"

using namespace zorv;
using namespace seam;

namespace {

class EntryStoreThreadsTest : public ::testing::TestWithParam<Form> {
protected:
    static void SetUpTestSuite() { startLibrary(); }
};

} // namespace

TEST_P(EntryStoreThreadsTest, EveryChangeOfEveryThreadReachesTheStore) {
    // The cache's maximum cost of 24 is below the 168 objects touched (four threads of 40 own ids
    // plus 8 shared), so changed entries are evicted and written while the threads run.
    const int threads = 4, ownIds = 40, rounds = 30;
    const unsigned long sharedIds = 8;
    const Strategy* strategies[] = {&Strategy::lazy, &Strategy::async};
    for (const Strategy* strat : strategies) {
        zorvtest::Watchdog watchdog(60);
        MemoryStore store;
        for (unsigned long k = 1; k <= sharedIds; ++k) store.put(k, 7);
        for (int t = 0; t < threads; ++t)
            for (int i = 1; i <= ownIds; ++i) store.put(1000ul * (t + 1) + i, 0);
        std::unique_ptr<PolicyCacheBase> cache = makeOnStore(GetParam(), 24, *strat, store);
        std::vector<std::thread> workers;
        // One counter per thread, so no two threads write the same int.
        std::vector<int> badReads(threads, 0);
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int r = 0; r < rounds; ++r)
                    for (int i = 1; i <= ownIds; ++i) {
                        CacheLock& own = cache->getCacheLock(noteId(1000ul * (t + 1) + i), false);
                        setValue(own, valueOf(own) + 1);
                        own.rmLock();
                        // Every thread reads one of ids 1 to 8: t = 0 and i = 7 give 1 + 7 % 8 =
                        // 8.
                        CacheLock& shared = cache->getCacheLock(noteId(1 + (i + t) % sharedIds), true);
                        if (valueOf(shared) != 7) ++badReads[t];
                        shared.rmLock();
                    }
            });
        for (std::thread& w : workers) w.join();
        // After the join, this writes whatever the evictions and background writes left dirty, so
        // the rows read next hold every change.
        cache->updateDirty();
        const std::map<unsigned long, int> rows = store.rowsNow();
        for (int t = 0; t < threads; ++t) {
            EXPECT_EQ(badReads[t], 0);
            for (int i = 1; i <= ownIds; ++i)
                ASSERT_EQ(rows.at(1000ul * (t + 1) + i), rounds) << "id " << 1000ul * (t + 1) + i;
        }
        for (const std::string& line : store.takeLog()) {
            ASSERT_EQ(line.find("insert"), std::string::npos) << line;
            ASSERT_EQ(line.find("remove"), std::string::npos) << line;
            // substr(7) skips "update " and leaves the id to parse.
            ASSERT_FALSE(line.compare(0, 8, "update ") == 0 && std::stoul(line.substr(7)) <= sharedIds)
                << "a shared object was only read: " << line;
        }
        cache->clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, EntryStoreThreadsTest, ::testing::Values(Form::ArcMT, Form::LruMT),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(formName(info.param)); });
