// The policy caches' database work goes through their entry store alone:
// on an in-memory store, with no connection bound and no database, both
// policies in both forms load, write, delete and park failed writes as they
// do on a database, in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "entryStoreFixture.h"
#include "traces.h"
#include "zorv/cache/interface/cacheLock.h"

using namespace zorv;
using namespace seam;

namespace {

typedef std::vector<std::string> Log;

class EntryStoreTest : public ::testing::TestWithParam<Form> {
protected:
    static void SetUpTestSuite() { startLibrary(); }
    PolicyCacheBase& build(long maxCost, const Strategy& strat = Strategy::lazy) {
        cache = makeOnStore(GetParam(), maxCost, strat, store);
        return *cache;
    }
    void read(unsigned long oid) { cache->getCacheLock(noteId(oid), true).rmLock(); }
    void write(unsigned long oid, int value) {
        CacheLock& lock = cache->getCacheLock(noteId(oid), false);
        setValue(lock, value);
        lock.rmLock();
    }
    void enter(unsigned long oid, int value) {
        std::unique_ptr<Note> note(new Note);
        note->value = value;
        CacheLock& lock = cache->makePersistent(noteId(oid), *note);
        note.release(); // the cache's now
        lock.rmLock();
    }

    MemoryStore store; // outlives the cache
    std::unique_ptr<PolicyCacheBase> cache;
};

} // namespace

TEST_P(EntryStoreTest, HitCountsOfTheSharedTracesAreThoseOfADatabase) {
    // The counts the replays on a database expect (arcReplayTest,
    // lruCacheTest): requests that loaded nothing, per trace.
    struct Case {
        size_t n;
        uint64_t c;
        uint64_t seed;
        long arcHits[4];
        long lruHits[4];
    };
    const Case cases[] = {{20000, 100, 1, {7841, 15907, 9705, 0}, {8414, 14086, 14414, 0}},
                          {2000, 10, 7, {774, 1595, 1010, 0}, {787, 1431, 1455, 0}}};
    for (const Case& rc : cases) {
        const std::vector<zorvtest::NamedTrace> traces = zorvtest::allTraces(rc.n, rc.c, rc.seed);
        for (size_t i = 0; i < traces.size(); ++i) {
            const zorvtest::Trace& ids = traces[i].ids;
            for (uint64_t k : ids) store.put(k, 0);
            build(static_cast<long>(rc.c));
            const long before = store.loads();
            for (uint64_t k : ids) read(k);
            const long hits = static_cast<long>(ids.size()) - (store.loads() - before);
            EXPECT_EQ(isArc(GetParam()) ? rc.arcHits[i] : rc.lruHits[i], hits)
                << traces[i].name << " n=" << rc.n << " c=" << rc.c;
        }
    }
    for (const std::string& line : store.takeLog())
        ASSERT_EQ(line.compare(0, 5, "load "), 0) << "reads write nothing: " << line;
}

TEST_P(EntryStoreTest, LoadsWritesAndDeletesReachTheStoreInTheirOrder) {
    build(2);
    store.put(1, 10);
    store.put(2, 20);
    store.put(3, 30);
    write(1, 11); // dirty, left for later (USDeferred)
    read(2);
    EXPECT_EQ(store.takeLog(), (Log{"load 1", "load 2"}));
    read(3); // a full cache: the oldest idle entry, 1, is written as it leaves
    EXPECT_EQ(store.takeLog(), (Log{"load 3", "update 1"}));
    EXPECT_EQ(store.rowsNow().at(1), 11);

    // Pending under USDeferred; with no keeper to maintain the cache, the
    // operation's own end runs the delete.
    cache->dbDelete(noteId(2));
    EXPECT_EQ(store.takeLog(), (Log{"remove 2"}));
    enter(7, 70); // a new object, inserted by updateDirty
    write(3, 31);
    EXPECT_EQ(store.takeLog(), Log{});
    cache->updateDirty();
    Log written = store.takeLog();
    std::sort(written.begin(), written.end()); // the walk's order is the index's
    EXPECT_EQ(written, (Log{"insert 7", "update 3"}));
    EXPECT_EQ(store.rowsNow(), (std::map<unsigned long, int>{{1, 11}, {3, 31}, {7, 70}}));

    read(1); // evicted before: loaded again, as written
    CacheLock& lock = cache->getCacheLock(noteId(1), true);
    EXPECT_EQ(valueOf(lock), 11);
    lock.rmLock();
    cache->clear();
    EXPECT_EQ(store.takeLog(), (Log{"load 1"})) << "clear writes nothing clean";
}

TEST_P(EntryStoreTest, UnderImmediateWritesEachChangeReachesTheStoreAtOnce) {
    const Strategy immediate(true, false, USImmed, RSTimestamp, nullptr, nullptr, Strategy::constCost);
    build(100, immediate);
    enter(8, 80);
    EXPECT_EQ(store.takeLog(), (Log{"insert 8"}));
    read(8); // a first hold looks at the stored version
    write(8, 81);
    EXPECT_EQ(store.takeLog(), (Log{"version 8", "version 8", "update 8"}));
    cache->dbDelete(noteId(8));
    EXPECT_EQ(store.takeLog(), (Log{"remove 8"}));
    EXPECT_TRUE(store.rowsNow().empty());

    store.failWritesOf(9, true);
    std::unique_ptr<Note> note(new Note);
    EXPECT_THROW(cache->makePersistent(noteId(9), *note), MemoryStore::StoreFailure); // still the caller's
    EXPECT_EQ(store.takeLog(), (Log{"insert 9 failed"}));
    EXPECT_EQ(cache->stateOf(noteId(9)), CacheItemBase::ST_ZOMBIE);
    cache->updateDirty();
    EXPECT_EQ(store.takeLog(), Log{}) << "a dropped entry writes nothing";
}

TEST_P(EntryStoreTest, AFailedWriteIsParkedAndWrittenAgainByUpdateDirty) {
    build(100);
    store.put(4, 40);
    store.put(5, 50);
    write(4, 41);
    write(5, 51);
    store.takeLog();
    store.failWritesOf(4, true);
    EXPECT_THROW(cache->updateDirty(), MemoryStore::StoreFailure);
    EXPECT_EQ(store.rowsNow().at(4), 40);
    store.failWritesOf(4, false);

    // Parked: the write-back before a statement leaves it for updateDirty,
    // and a read serves the cached change without a load.
    static_cast<Cache&>(*cache).updateDirtyExceptFailed();
    read(4);
    Log seen = store.takeLog();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "update 4 failed"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "update 4"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "load 4"), 0);
    EXPECT_EQ(store.rowsNow().at(5), 51) << "the other change is written all the same";

    cache->updateDirty();
    EXPECT_EQ(store.takeLog(), (Log{"update 4"}));
    EXPECT_EQ(store.rowsNow().at(4), 41);
    cache->updateDirty();
    EXPECT_EQ(store.takeLog(), Log{}) << "written once";
}

// updateDirty writes the changed entries in the order of their first change
// since it last wrote them, wherever each lives in the cache's memory: a
// change of a changed entry keeps its place, a new object never written
// that is deleted leaves the order wherever it stands in it (first, middle,
// last), and an entry written and changed again joins at the end.
TEST_P(EntryStoreTest, UpdateDirtyWritesTheChangedEntriesInTheOrderOfTheirFirstChange) {
    build(1L << 40);
    const unsigned long n = 600; // entries of several chunks of the cache's memory
    for (unsigned long oid = 1; oid <= n; ++oid) {
        store.put(oid, 0);
        read(oid);
    }
    store.takeLog();
    std::mt19937 random(11);
    std::vector<unsigned long> order(n);
    std::iota(order.begin(), order.end(), 1UL);
    std::shuffle(order.begin(), order.end(), random);
    // New objects among the changes: the first, one in the middle and the
    // last are deleted before they are written.
    const unsigned long firstNew = n + 1, middleNew = n + 2, lastNew = n + 3, keptNew = n + 4;
    Log expected;
    enter(firstNew, 1);
    for (size_t i = 0; i < order.size(); ++i) {
        write(order[i], 1);
        expected.push_back("update " + std::to_string(order[i]));
        if (i == n / 2) enter(middleNew, 1);
        if (i == n / 3) {
            enter(keptNew, 1);
            expected.push_back("insert " + std::to_string(keptNew));
        }
    }
    enter(lastNew, 1);
    write(order[0], 2);
    write(order[n - 1], 2);
    for (unsigned long oid : {middleNew, firstNew, lastNew}) cache->dbDelete(noteId(oid));
    EXPECT_EQ(store.takeLog(), Log{}) << "deleted before they were written: nothing to delete";
    cache->updateDirty();
    EXPECT_EQ(store.takeLog(), expected);

    // Again, in another order: each written one joins anew.
    std::shuffle(order.begin(), order.end(), random);
    expected.clear();
    for (unsigned long oid : order) {
        write(oid, 3);
        expected.push_back("update " + std::to_string(oid));
    }
    cache->updateDirty();
    EXPECT_EQ(store.takeLog(), expected);
    EXPECT_EQ(store.rowsNow().at(order[0]), 3);
    cache->updateDirty();
    EXPECT_EQ(store.takeLog(), Log{}) << "written once";
}

INSTANTIATE_TEST_SUITE_P(Forms, EntryStoreTest, ::testing::Values(Form::ArcST, Form::ArcMT, Form::LruST, Form::LruMT),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(formName(info.param)); });
