// The LRU caches, every form (single- and multi-threaded, ordered and hashed
// index), against a real SQLite database with a statement counter: what each
// operation writes and reads, what eviction picks, and the exact hit counts
// of the shared traces.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "arcCacheFixture.h" // Reports, reportingTo
#include "lruCacheFixture.h"
#include "traces.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/timeStamp.h"

using namespace zorv;
using namespace zorvtest;

namespace {

class LruCacheTest : public LruCacheFixture, public ::testing::WithParamInterface<LruForm> {
protected:
    LruCacheBase& build(long maxCost, const Strategy& strat) { return LruCacheFixture::build(GetParam(), maxCost, strat); }
    void read(const PersIdentification& id) { cache->getCacheLock(id, true).rmLock(); }
    // The strategy with a listener: the cache then leaves its background work
    // (dropped entries, pending deletes) to a maintainer, where a test sees it.
    Strategy quiet(const Strategy& like) { return reportingTo(reports, like); }

    Reports reports;
};

// Waits until the clock has moved on, so that two releases get different ages.
void nextTick() {
    const TimeStamp start = TimeStamp::now();
    while (!(TimeStamp::now() - start)) {
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST_P(LruCacheTest, LazyNewObjectsAreInsertedAtCommitAndReadFromMemoryAfterwards) {
    build(100, Strategy::lazy);
    std::vector<PersIdentification> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(idOf("n" + std::to_string(i)));
        enterNew(ids.back(), "n" + std::to_string(i), i).rmLock();
    }
    EXPECT_EQ("", ran());
    cache->updateDirty();
    EXPECT_EQ("INSERT=5", ran());
    for (const PersIdentification& id : ids) read(id);
    EXPECT_EQ("", ran());
    const LruCacheBase::Counters c = cache->counters();
    EXPECT_EQ(5, c.activeCnt);
    EXPECT_EQ(5, c.activeCost);
    EXPECT_EQ(0, c.lockedCost);
    EXPECT_EQ(5, c.clean);
}

TEST_P(LruCacheTest, ReadingStrategyDecidesWhetherAHitReloads) {
    const PersIdentification id = store("a", 10);
    struct Case {
        ReadingStrategy rs;
        const char* secondRead;
    } cases[] = {{RSCache, ""}, {RSDatabase, "SELECT=1"}};
    for (const Case& k : cases) {
        build(100, Strategy(true, false, USDeferred, k.rs, nullptr, nullptr, &Strategy::constCost));
        read(id);
        EXPECT_EQ("SELECT=1", ran());
        read(id);
        EXPECT_EQ(k.secondRead, ran()) << "reading strategy " << k.rs;
    }
}

TEST_P(LruCacheTest, TimestampOnAKeyIdentifiedObjectWarnsAndReloadsOnce) {
    char path[] = "/tmp/zorvlruXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    LogWriter::init(0, LogWriter::WARNING, path);
    const PersIdentification id = store("a", 10);
    build(100, Strategy(true, false, USDeferred, RSTimestamp, nullptr, nullptr, &Strategy::constCost));
    read(id);
    EXPECT_EQ("SELECT=1", ran());
    read(id);
    EXPECT_EQ("SELECT=1", ran());
    LogWriter::init(0, 0, "");
    const std::string log = readFile(path);
    std::remove(path);
    size_t n = 0;
    for (size_t at = log.find(LruCacheBase::timestampWarning); at != std::string::npos;
         at = log.find(LruCacheBase::timestampWarning, at + 1))
        ++n;
    EXPECT_EQ(1u, n) << log;
}

TEST_P(LruCacheTest, EvictionTakesTheLeastRecentlyReleasedAndWritesItWhenDirty) {
    build(2, quiet(Strategy::lazy));
    const PersIdentification a = idOf("a"), b = idOf("b"), c = idOf("c");
    enterNew(a, "a", 1).rmLock();
    nextTick();
    enterNew(b, "b", 2).rmLock();
    EXPECT_EQ("", ran());
    // A third object goes over maxCost 2: a, released first, goes, written.
    CacheLock& held = enterNew(c, "c", 3);
    EXPECT_EQ("INSERT=1", ran());
    EXPECT_EQ(CacheItemBase::ST_ZOMBIE, stateOf(a));
    EXPECT_EQ(CacheItemBase::ST_BORN, stateOf(b));
    EXPECT_EQ(std::vector<std::string>{"a=1.0"}, balances());
    held.rmLock();
    // A lookup of the dropped entry loads it again, in its place; b goes now.
    read(a);
    EXPECT_EQ("SELECT=1 INSERT=1", ran());
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(a));
    EXPECT_EQ(CacheItemBase::ST_ZOMBIE, stateOf(b));
    // A clean victim is not written.
    read(c);
    EXPECT_EQ("", ran());
    cache->updateDirty();
    EXPECT_EQ("INSERT=1", ran()); // c
    read(b);
    EXPECT_EQ("SELECT=1", ran()); // a goes, clean, unwritten
    // The maintainer step forgets dropped entries.
    long change = 0;
    while (cache->maintainerStep(change)) {
    }
    EXPECT_EQ(-1, stateOf(a));
    EXPECT_EQ(0, cache->counters().zombies);
}

TEST_P(LruCacheTest, AHitOnlyTakesTheHold) {
    build(2, quiet(Strategy::lazy));
    const PersIdentification a = store("a", 1), b = store("b", 2), c = store("c", 3);
    read(a);
    nextTick();
    read(b);
    nextTick();
    // Holding a (a hit) does not make it recent: its age is its release.
    CacheLock& lock = cache->getCacheLock(a, true);
    lock.rmLock();
    nextTick();
    read(c); // over maxCost: the oldest release goes, which is b now
    EXPECT_EQ(CacheItemBase::ST_ZOMBIE, stateOf(b));
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(a));
}

TEST_P(LruCacheTest, DeferredDeleteIsOneDeleteAtCommitAndTheEntryIsNotPresentMeanwhile) {
    const PersIdentification a = store("a", 1);
    build(100, quiet(Strategy::lazy));
    read(a);
    cache->dbDelete(a);
    EXPECT_EQ("SELECT=1", ran());
    try {
        cache->getCacheLock(a, true);
        FAIL() << "a doomed entry was handed out";
    } catch (const ZorvNotFoundException&) {
        FAIL() << "the LRU caches report a pending delete as a plain ZorvException";
    } catch (const ZorvException& e) {
        EXPECT_STREQ("Item not present", e.what());
    }
    cache->updateDirty();
    EXPECT_EQ("DELETE=1", ran());
    EXPECT_TRUE(balances().empty());
}

TEST_P(LruCacheTest, CacheDeleteLeavesTheEntry) {
    const PersIdentification a = store("a", 1);
    build(100, Strategy::lazy);
    read(a);
    cache->cacheDelete(a);
    read(a);
    EXPECT_EQ("SELECT=1", ran());
}

TEST_P(LruCacheTest, RollbackDropsEverythingAndWritesNothing) {
    const PersIdentification a = store("a", 1);
    build(100, quiet(Strategy::lazy));
    {
        CacheLock& lock = cache->getCacheLock(a, false);
        addToBalance(lock, 5);
        lock.rmLock();
    }
    enterNew(idOf("b"), "b", 2).rmLock();
    cache->dbDelete(a);
    ran();
    cache->removeAll();
    EXPECT_EQ("", ran());
    EXPECT_EQ(std::vector<std::string>{"a=1.0"}, balances());
    const LruCacheBase::Counters c = cache->counters();
    EXPECT_EQ(0, c.indexed);
    EXPECT_EQ(0, c.activeCost + c.lockedCost);
}

TEST_P(LruCacheTest, ClosingWritesAndEmptiesTheCache) {
    const PersIdentification a = store("a", 1);
    build(100, Strategy::lazy);
    {
        CacheLock& lock = cache->getCacheLock(a, false);
        addToBalance(lock, 5);
        lock.rmLock();
    }
    enterNew(idOf("b"), "b", 2).rmLock();
    ran();
    cache->setConnection(nullptr);
    EXPECT_EQ("INSERT=1 UPDATE=1", ran());
    const LruCacheBase::Counters c = cache->counters();
    EXPECT_EQ(0, c.indexed);
    EXPECT_EQ(0, c.activeCnt + c.lockedCnt);
    EXPECT_EQ(0, c.activeCost + c.lockedCost);
    EXPECT_EQ((std::vector<std::string>{"a=6.0", "b=2.0"}), balances());
    cache->setConnection(failing.get()); // for TearDown
}

TEST_P(LruCacheTest, EmptyCacheHasNothingToEvictAndSleepsLong) {
    build(100, Strategy::lazy);
    const TimeStamp now = TimeStamp::now();
    EXPECT_EQ(2147483647L, cache->getWorstValue(now));
    EXPECT_EQ(0, cache->removeWorst());
    EXPECT_EQ(5000000L, cache->getSleepTime(now, 0));
}

TEST_P(LruCacheTest, CloneIsEmptyAndKeepsLimitsAndStrategy) {
    build(7, Strategy::lazy);
    read(store("a", 1));
    std::unique_ptr<Cache> copy(cache->clone());
    auto* lru = dynamic_cast<LruCacheBase*>(copy.get());
    ASSERT_NE(nullptr, lru);
    EXPECT_EQ(7, lru->getMaxCost());
    EXPECT_EQ(0, lru->counters().indexed);
    EXPECT_FALSE(lru->isConnectionSet());
    EXPECT_EQ(isThreaded(GetParam()), lru->isMultiThreaded());
}

// The multi-threaded form keeps dirty USAsync entries apart for its
// background writer; eviction takes the older of the two tails. (The
// single-threaded form has one idle list.)
class ThreadedLruCacheTest : public LruCacheTest {};

TEST_P(ThreadedLruCacheTest, EvictionTakesTheOlderOfTheCleanAndDirtyTails) {
    build(100, quiet(Strategy::async));
    const PersIdentification d = store("d", 1), c = store("c", 2);
    {
        CacheLock& lock = cache->getCacheLock(d, false);
        addToBalance(lock, 1);
        lock.rmLock(); // dirty, released first
    }
    nextTick();
    read(c);
    EXPECT_EQ(1, cache->counters().dirty);
    ran();
    EXPECT_EQ(-1, cache->removeWorst());
    EXPECT_EQ("UPDATE=1", ran());
    EXPECT_EQ(CacheItemBase::ST_ZOMBIE, stateOf(d));
    EXPECT_EQ(0, cache->counters().dirty);
    EXPECT_EQ(-1, cache->removeWorst()); // the clean one, unwritten
    EXPECT_EQ("", ran());
    EXPECT_EQ((std::vector<std::string>{"c=2.0", "d=2.0"}), balances());
}

TEST_P(LruCacheTest, TheSameOperationsGiveTheSameCountersOnEveryForm) {
    // One script, every form: the counters and statements after each step
    // are those of the single-threaded ordered form.
    auto script = [this](LruForm form) {
        std::vector<std::string> seen;
        build(3, Strategy::lazy);
        (void)form;
        const PersIdentification a = store("a", 1), b = store("b", 2);
        auto snap = [&] {
            const LruCacheBase::Counters c = cache->counters();
            std::ostringstream s;
            s << c.activeCnt << "/" << c.lockedCnt << "/" << c.activeCost << "/" << c.lockedCost << "/" << c.clean
              << "/" << c.doomed << "/" << c.zombies << "/" << c.indexed << " " << ran();
            seen.push_back(s.str());
        };
        read(a);
        snap();
        CacheLock& held = cache->getCacheLock(b, false);
        snap();
        enterNew(idOf("c"), "c", 3).rmLock();
        snap();
        enterNew(idOf("d"), "d", 4).rmLock(); // over the limit
        snap();
        held.rmLock();
        snap();
        cache->dbDelete(a);
        snap();
        cache->updateDirty();
        snap();
        cache->removeAll();
        snap();
        return seen;
    };
    const std::vector<std::string> got = script(GetParam());
    cache->setConnection(nullptr);
    cache.reset();
    runScript(*conn, {"DELETE FROM \"Account\""});
    LruCacheFixture::build(LruForm::STMap, 3, Strategy::lazy);
    const std::vector<std::string> reference = script(LruForm::STMap);
    EXPECT_EQ(reference, got);
}

// ------------------------------------------------------------ exact replay

namespace {

class LruReplay : public LruCacheFixture, public ::testing::WithParamInterface<LruForm> {};

} // namespace

TEST_P(LruReplay, HitCountsOfTheSharedTracesAreExact) {
    const ReplayCase cases[] = {{20000, 100, 1, {8414, 14086, 14414, 0}}, {2000, 10, 7, {787, 1431, 1455, 0}}};
    expectReplayHits(GetParam(), cases);
}

namespace {
const auto allForms = ::testing::Values(LruForm::STMap, LruForm::STHash, LruForm::MTMap, LruForm::MTHash);
std::string nameOf(const ::testing::TestParamInfo<LruForm>& info) { return formName(info.param); }
} // namespace

INSTANTIATE_TEST_SUITE_P(Forms, LruCacheTest, allForms, nameOf);
INSTANTIATE_TEST_SUITE_P(Forms, ThreadedLruCacheTest, ::testing::Values(LruForm::MTMap, LruForm::MTHash), nameOf);
INSTANTIATE_TEST_SUITE_P(Forms, LruReplay, allForms, nameOf);
