// The LRU caches, every form (single- and multi-threaded, ordered and hashed
// index), against a real SQLite database with a statement counter: what each
// operation writes and reads, what eviction picks, and the exact hit counts
// of the shared traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <typeinfo>
#include <vector>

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
    // Held for writing, the balance raised, released.
    void change(const PersIdentification& id, double by) {
        CacheLock& lock = cache->getCacheLock(id, false);
        addToBalance(lock, by);
        lock.rmLock();
    }
    // The strategy with a listener: the cache then leaves its background work
    // (dropped entries, pending deletes) to a maintainer, where a test sees it.
    Strategy quiet(const Strategy& like) { return reportingTo(reports, like); }

    Reports reports;
};

// An entry of the index, reached through the cache's own lookup.
struct IndexDoor : PolicyCacheBase {
    static CacheItemBase& entry(PolicyCacheBase& c, const PersIdentification& id) {
        CacheItemBase* item = (c.*&IndexDoor::indexFind)(id);
        EXPECT_NE(nullptr, item);
        return *item;
    }
    static ShardSet& shardSet(PolicyCacheBase& c) { return c.*&IndexDoor::shards; }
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
        EXPECT_EQ("Item not present: " + a.toString() + " (its delete is pending)", e.what());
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
    change(a, 5);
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
    change(a, 5);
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

// The smallest minimum is one no entry can fall below, however long it has
// been idle (past 2^31 units an entry's age no longer fits the values'
// range): it is never due for eviction by age, and a keeper asking it for a
// sleep gets one, not a pass at once again and again.
TEST_P(LruCacheTest, AnEntryIdleLongerThanTheValuesRangeNeverFallsBelowTheSmallestMinimum) {
    build(100, Strategy::lazy);
    read(store("a", 1));
    const TimeStamp now = TimeStamp::now();
    const struct {
        const char* when;
        long later; // units after now
    } moments[] = {{"now", 0}, {"just within the range", -(cacheValueMin + 1000000)}, {"past the range", 3000000000L},
                   {"far past it", 400000000000L}};
    for (const auto& m : moments) {
        SCOPED_TRACE(m.when);
        const TimeStamp at = now + m.later;
        EXPECT_GE(cache->getWorstValue(at), cacheValueMin);
        EXPECT_GT(cache->getSleepTime(at, cacheValueMin), 0);
    }
    // A minimum above the smallest still finds it due.
    EXPECT_EQ(0, cache->getSleepTime(now + 3000000000L, cacheValueMin + 1));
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
    EXPECT_TRUE(typeid(*copy) == typeid(*cache)) << "the same form, index included";
}

// The multi-threaded form keeps dirty USAsync entries apart for its
// background writer; eviction takes the older of the two tails. (The
// single-threaded form has one idle list.)
class ThreadedLruCacheTest : public LruCacheTest {
protected:
    long releasedAt(const PersIdentification& id) { return IndexDoor::entry(*cache, id).releasedAt; }
    // As a release stamps it: the entry's shard learns the time too.
    void setReleasedAt(const PersIdentification& id, long at) {
        CacheItemBase& item = IndexDoor::entry(*cache, id);
        item.releasedAt = at;
        IndexDoor::shardSet(*cache).lowerSideFloor(item.shard, item.side, at);
    }
};

TEST_P(ThreadedLruCacheTest, EvictionTakesTheOlderOfTheCleanAndDirtyTails) {
    build(100, quiet(Strategy::async));
    const PersIdentification d = store("d", 1), c = store("c", 2);
    change(d, 1); // dirty, released first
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

// An entry that comes back to an idle list with the time it was released
// at (here: parked by a failed eviction, then written by updateDirty) is
// older than anything its shard held meanwhile, and is evicted first.
TEST_P(ThreadedLruCacheTest, AnEntryBackInItsListByItsReleaseIsEvictedFirst) {
    build(100, quiet(Strategy::lazy));
    std::vector<PersIdentification> ids;
    for (const char* n : {"a", "b", "c", "d", "e", "f", "g", "h"}) ids.push_back(store(n, 1));
    const PersIdentification parked = ids[0];
    change(parked, 1); // released first, dirty
    const unsigned parkedShard = IndexDoor::entry(*cache, parked).shard;
    const auto other = std::find_if(ids.begin() + 1, ids.end(), [&](const PersIdentification& id) {
        read(id);
        return IndexDoor::entry(*cache, id).shard != parkedShard;
    });
    ASSERT_NE(ids.end(), other) << "eight identities in one shard";
    ran();
    failing->failNext(1);
    EXPECT_THROW(cache->removeWorst(), ZorvException);
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(parked));
    cache->updateDirty();
    EXPECT_EQ("UPDATE=1", ran());
    EXPECT_EQ(-1, cache->removeWorst());
    EXPECT_EQ(CacheItemBase::ST_ZOMBIE, stateOf(parked)) << "released before every other entry";
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(*other));
}

TEST_P(ThreadedLruCacheTest, OnEqualAgeTheCleanTailIsEvictedFirst) {
    // Two identities in different shards: the tie is broken the same way
    // whichever of the two shards comes first.
    build(100, quiet(Strategy::async));
    std::vector<PersIdentification> ids;
    for (const char* n : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        ids.push_back(store(n, 1));
        read(ids.back());
    }
    std::sort(ids.begin(), ids.end(), [this](const PersIdentification& x, const PersIdentification& y) {
        return IndexDoor::entry(*cache, x).shard < IndexDoor::entry(*cache, y).shard;
    });
    ASSERT_LT(IndexDoor::entry(*cache, ids.front()).shard, IndexDoor::entry(*cache, ids.back()).shard);
    for (bool dirtyFirst : {true, false}) {
        SCOPED_TRACE(dirtyFirst ? "the dirty entry's shard first" : "the clean entry's shard first");
        const PersIdentification d = dirtyFirst ? ids.front() : ids.back();
        const PersIdentification c = dirtyFirst ? ids.back() : ids.front();
        build(100, quiet(Strategy::async));
        change(d, 1);
        read(c);
        // Releases of one thread never share a time; releases of two threads
        // within one tick of the clock do. Give the clean entry the dirty one's.
        setReleasedAt(c, releasedAt(d));
        ran();
        EXPECT_EQ(-1, cache->removeWorst());
        EXPECT_EQ("", ran()) << "the clean entry goes, unwritten";
        EXPECT_EQ(CacheItemBase::ST_ZOMBIE, stateOf(c));
        EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(d));
        EXPECT_EQ(1, cache->counters().dirty);
    }
}

TEST_P(ThreadedLruCacheTest, TheBackgroundWriteTakesTheOldestDirtyEntryFirst) {
    build(100, quiet(Strategy::async));
    // Released in an order that is neither the key order nor the hash order.
    const char* const order[] = {"m", "c", "x", "a"};
    for (const char* n : order) {
        const PersIdentification id = store(n, 1);
        change(id, 1);
    }
    read(store("clean", 1)); // released last, and clean: never written
    EXPECT_EQ(4, cache->counters().dirty);
    ran();
    std::vector<std::string> written;
    long change = 0;
    while (cache->maintainerStep(change)) {
        EXPECT_EQ("UPDATE=1", ran()) << "one entry per step";
        for (const char* n : order) {
            const std::string row = std::string(n) + "=2.0";
            const std::vector<std::string> rows = balances();
            if (std::find(rows.begin(), rows.end(), row) != rows.end() &&
                std::find(written.begin(), written.end(), n) == written.end())
                written.push_back(n);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"m", "c", "x", "a"}), written);
    EXPECT_EQ(0, cache->counters().dirty);
}

TEST_P(LruCacheTest, TheSameOperationsGiveTheSameCountersOnEveryForm) {
    // One script, run on the form under test and on the single-threaded
    // ordered form: after each step the counters, the state of every
    // identity and the statements run (counted, so write order aside) must
    // be the same.
    const char* const numbers[] = {"a", "b", "c", "d", "e", "f"};
    auto script = [&](LruForm form, const Strategy& strat) {
        runScript(*conn, {"DELETE FROM \"Account\""});
        LruCacheFixture::build(form, 3, strat);
        std::vector<std::string> seen;
        const PersIdentification a = store("a", 1), b = store("b", 2), e = store("e", 5);
        const PersIdentification c = idOf("c"), d = idOf("d"), f = idOf("f");
        ran();
        auto snap = [&](const char* step) {
            const LruCacheBase::Counters k = cache->counters();
            std::ostringstream s;
            s << step << ": " << k.activeCnt << "/" << k.lockedCnt << "/" << k.activeCost << "/" << k.lockedCost
              << "/" << k.clean << "/" << k.dirty << "/" << k.doomed << "/" << k.zombies << "/" << k.detached << "/"
              << k.indexed << " states";
            for (const char* n : numbers) s << " " << stateOf(idOf(n));
            s << " ran " << ran();
            seen.push_back(s.str());
        };
        read(a);
        snap("load a");
        CacheLock& held = cache->getCacheLock(b, false);
        addToBalance(held, 1);
        snap("hold b for writing");
        enterNew(c, "c", 3).rmLock();
        snap("new c");
        enterNew(d, "d", 4).rmLock();
        snap("new d, over the limit");
        held.rmLock();
        snap("release b");
        read(a);
        snap("load a again");
        read(e);
        snap("load e");
        cache->dbDelete(a);
        snap("delete a");
        long change = 0;
        while (cache->maintainerStep(change)) {
        }
        snap("maintainer steps");
        cache->updateDirty();
        snap("commit");
        CacheLock& nf = enterNew(f, "f", 6);
        cache->removeAll();
        snap("rollback while f is held");
        nf.rmLock();
        snap("release f");
        read(b);
        cache->clear();
        snap("clear");
        seen.push_back("rows " + ::testing::PrintToString(balances()));
        return seen;
    };
    struct Case {
        const char* name;
        Strategy strat;
    } cases[] = {{"lazy, background work done by the cache", Strategy::lazy},
                 {"lazy, background work left to a maintainer", quiet(Strategy::lazy)},
                 {"eager", quiet(Strategy::eager)}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<std::string> reference = script(LruForm::STMap, k.strat);
        const std::vector<std::string> got = script(GetParam(), k.strat);
        EXPECT_EQ(reference, got);
    }
}

namespace {

// A cost that follows the account's balance, so it changes while cached.
long balanceCost(DatabaseObject& obj) { return static_cast<long>(dynamic_cast<app::Account&>(obj).balance); }

long sum(const std::vector<long>& v) {
    long s = 0;
    for (long x : v) s += x;
    return s;
}

} // namespace

TEST_P(LruCacheTest, ACostThatChangesWhileCachedMovesAndLeavesAsCharged) {
    // Each way out gives the change a keeper learns: reported, or returned.
    struct Case {
        const char* name;
        std::function<long(LruCacheBase&, const PersIdentification&)> out;
    } cases[] = {
        {"evicted", [](LruCacheBase& lru, const PersIdentification&) { return lru.removeWorst(); }},
        {"deleted", [](LruCacheBase& lru, const PersIdentification& id) {
             lru.dbDelete(id);
             return 0L;
         }},
        {"rolled back", [](LruCacheBase& lru, const PersIdentification&) {
             lru.removeAll();
             return 0L;
         }},
        {"cleared", [](LruCacheBase& lru, const PersIdentification&) {
             lru.clear();
             return 0L;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(100, reportingTo(reports, Strategy::lazy, &balanceCost));
        runScript(*conn, {"DELETE FROM \"Account\""});
        reports.changes.clear();
        const PersIdentification a = store("a", 1);
        CacheLock& lock = cache->getCacheLock(a, false);
        EXPECT_EQ(1, cache->getLockedCost());
        addToBalance(lock, 40); // would cost 41 now
        lock.rmLock();
        EXPECT_EQ(1, cache->getActiveCost()) << "the charged cost moves";
        EXPECT_EQ(0, cache->getLockedCost());
        CacheLock& again = cache->getCacheLock(a, true);
        EXPECT_EQ(0, cache->getActiveCost());
        EXPECT_EQ(1, cache->getLockedCost());
        again.rmLock();
        const long returned = c.out(*cache, a);
        const LruCacheBase::Counters k = cache->counters();
        EXPECT_EQ(0, k.activeCost);
        EXPECT_EQ(0, k.lockedCost);
        EXPECT_EQ(0, sum(reports.changes) + returned) << "what came in leaves again, no more";
    }
}

TEST_P(LruCacheTest, DestroyingACacheStillBoundWritesWhatIsOwedAndNeverThrows) {
    struct Case {
        const char* name;
        int failures;
        std::vector<std::string> rows;
    } cases[] = {{"writes succeed", 0, {"a=2.0", "b=2.0"}}, {"a write fails", 1, {"a=1.0"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runScript(*conn, {"DELETE FROM \"Account\""});
        const PersIdentification a = store("a", 1);
        build(100, Strategy::lazy);
        change(a, 1);
        enterNew(idOf("b"), "b", 2).rmLock();
        failing->failNext(c.failures);
        EXPECT_NO_THROW(cache.reset()) << "still bound";
        EXPECT_EQ(c.rows, balances());
    }
}

TEST_P(LruCacheTest, ANewObjectThatIsNotDirtyIsStillInserted) {
    struct Case {
        const char* name;
        std::function<void(LruCacheBase&)> out;
    } cases[] = {
        {"commit", [](LruCacheBase& lru) { lru.updateDirty(); }},
        {"eviction", [](LruCacheBase& lru) { EXPECT_EQ(-1, lru.removeWorst()); }},
        {"clear", [](LruCacheBase& lru) { lru.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runScript(*conn, {"DELETE FROM \"Account\""});
        build(100, quiet(Strategy::lazy));
        const PersIdentification n = idOf("n");
        CacheLock& lock = enterNew(n, "n", 3);
        lock.getObject().resetDirty();
        lock.rmLock();
        EXPECT_EQ(CacheItemBase::ST_BORN, stateOf(n));
        ran();
        c.out(*cache);
        EXPECT_EQ("INSERT=1", ran());
        EXPECT_EQ(std::vector<std::string>{"n=3.0"}, balances());
    }
}

TEST_P(LruCacheTest, TheMaintainerForgetsDroppedEntriesButNeverTheirNewLife) {
    // A dropped entry met by a lookup or by makePersistent lives again under
    // its identity; the maintainer's steps must leave that life alone.
    struct Case {
        const char* name;
        bool byEviction; // else by a failed load
        bool reload;     // else made persistent anew
        int state;
    } cases[] = {
        {"evicted, then loaded again", true, true, CacheItemBase::ST_ADULT},
        {"failed load, then loaded", false, true, CacheItemBase::ST_ADULT},
        {"failed load, then made persistent", false, false, CacheItemBase::ST_BORN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runScript(*conn, {"DELETE FROM \"Account\""});
        build(1, quiet(Strategy::lazy));
        const PersIdentification a = c.reload ? store("a", 1) : idOf("a");
        if (c.byEviction) {
            read(a);
            read(store("other", 2));
        } else {
            failing->failNext(1);
            EXPECT_THROW(read(a), ZorvException);
        }
        EXPECT_EQ(CacheItemBase::ST_ZOMBIE, stateOf(a));
        if (c.reload)
            read(a);
        else
            enterNew(a, "a", 5).rmLock();
        EXPECT_EQ(c.state, stateOf(a));
        long change = 0;
        while (cache->maintainerStep(change)) {
        }
        EXPECT_EQ(c.state, stateOf(a));
        EXPECT_EQ(0, cache->counters().zombies);
        ran();
        read(a);
        EXPECT_EQ("", ran()) << "still resident";
    }
}

namespace {

// Logs at TRACE to a file of its own while it lives; tells the lines that
// each operation traced.
class TraceFile {
public:
    TraceFile() {
        char name[] = "/tmp/zorvlrutraceXXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        path = name;
        LogWriter::init(0, LogWriter::TRACE, path);
    }
    ~TraceFile() {
        LogWriter::init(0, 0, "");
        std::remove(path.c_str());
    }
    // "function: text" of every TRACE line the operation wrote.
    std::vector<std::string> linesOf(const std::function<void()>& op) {
        const size_t before = readFile(path).size();
        op();
        std::istringstream in(readFile(path).substr(before));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            // "<date> <time> TRACE <file>:<line> <function>: <text>"
            const size_t type = line.find(" TRACE ");
            if (type == std::string::npos) continue;
            const size_t place = line.find(' ', type + 7);
            if (place != std::string::npos) lines.push_back(line.substr(place + 1));
        }
        return lines;
    }

private:
    std::string path;
};

// Whether `expected` occur in `lines` in this order (other lines between).
::testing::AssertionResult inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const std::string& e : expected) {
        while (at < lines.size() && lines[at] != e) ++at;
        if (at == lines.size())
            return ::testing::AssertionFailure()
                   << "\"" << e << "\" missing or out of order in " << ::testing::PrintToString(lines);
        ++at;
    }
    return ::testing::AssertionSuccess();
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

TEST_P(LruCacheTest, EntryOperationsAndTheThreadedClearTraceThemselves) {
    const PersIdentification a = store("a", 1), b = store("b", 2);
    build(1, quiet(Strategy(true, false, USDeferred, RSDatabase, nullptr, nullptr, &Strategy::constCost)));
    TraceFile trace;
    CacheLock* lock = nullptr;
    trace.linesOf([&] { lock = &cache->getCacheLock(a, true); });
    EXPECT_EQ(std::vector<std::string>{"getObject: Function invoked"},
              trace.linesOf([&] { lock->getObject(); }));
    EXPECT_TRUE(inOrder(trace.linesOf([&] { lock->addLock(true); }), {"addLock: Function invoked"}));
    std::vector<std::string> lines = trace.linesOf([&] { lock->rmLock(); });
    EXPECT_EQ((std::vector<std::string>{"rmLock: Function invoked", "rmLock: Function ended"}), lines)
        << "not the last hold: the entry stays where it is";
    EXPECT_TRUE(inOrder(trace.linesOf([&] { lock->rmLock(); }),
                        {"rmLock: Function invoked", "addNext: Function invoked", "rmLock: Function ended"}))
        << "the last hold: the entry joins its idle list's head";
    // A hit under the database reading strategy: out of the idle list, reloaded.
    lines = trace.linesOf([&] { lock = &cache->getCacheLock(a, true); });
    EXPECT_TRUE(inOrder(lines, {"remove: Function invoked", "remove: Function ended", "replaceObject: Function ended"}));
    EXPECT_FALSE(has(lines, "replaceObject: Function invoked"));
    lock->rmLock();
    // Over maxCost 1, loading b evicts a: out of its list, its object
    // released, to the zombie list's tail.
    lines = trace.linesOf([&] { read(b); });
    EXPECT_TRUE(inOrder(lines, {"remove: Function invoked", "remove: Function ended", "release: Function invoked",
                                "release: Function ended", "addPrev: Function invoked"}));
    // The maintainer forgets the dropped entry.
    lines = trace.linesOf([&] {
        long change = 0;
        while (cache->maintainerStep(change)) {
        }
    });
    EXPECT_TRUE(inOrder(lines, {"remove: Function invoked", "remove: Function ended",
                                "~LruCacheItem: Function invoked", "~LruCacheItem: Function ended"}));
    // clear traces itself in the multi-threaded form only.
    lines = trace.linesOf([&] { cache->clear(); });
    EXPECT_TRUE(inOrder(lines, {"~LruCacheItem: Function invoked", "~LruCacheItem: Function ended"}));
    if (isThreaded(GetParam())) {
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ("clear: Function invoked", lines.front());
        EXPECT_EQ("clear: Function ended", lines.back());
    } else {
        EXPECT_FALSE(has(lines, "clear: Function invoked"));
        EXPECT_FALSE(has(lines, "clear: Function ended"));
    }
}

TEST_P(LruCacheTest, RefusalsAndFailuresTraceTheirExactTexts) {
    const PersIdentification lost = store("L", 1), reread = store("R", 1);
    build(10, quiet(Strategy(true, false, USDeferred, RSDatabase, nullptr, nullptr, &Strategy::constCost)));
    read(reread);
    const PersIdentification a = idOf("A");
    TraceFile trace;
    const std::vector<std::string> lines = trace.linesOf([&] {
        CacheLock& lock = enterNew(a, "A", 1);
        EXPECT_THROW(enterNew(a, "A", 2), ZorvDuplicateKeyException);
        lock.rmLock();
        failing->failNext(1);
        EXPECT_THROW(cache->getCacheLock(lost, true), ZorvException); // a failed load: a dropped entry
        failing->failNext(1);
        CacheLock& kept = cache->getCacheLock(reread, true); // a failed re-read keeps the cached copy
        EXPECT_EQ(1, balanceOf(kept));
        kept.rmLock();
        // A dropped entry holds no object.
        EXPECT_EQ(CacheItemBase::ST_ZOMBIE, stateOf(lost));
        EXPECT_THROW(IndexDoor::entry(*cache, lost).getObject(), ZorvIncorrectUsageException);
    });
    // "<function>: <text>" lines; the texts as they end.
    auto ends = [&lines](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&text](const std::string& l) {
            return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
        });
    };
    EXPECT_TRUE(ends("Throwing exception: ZorvDuplicateKeyException() what: ")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(ends("Exception caught: ZorvException& exc")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(ends("Exception caught: ZorvException&")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(ends("Throwing exception: ZorvIncorrectUsageException() what: ")) << ::testing::PrintToString(lines);
}

// An eviction looks at the shards that may hold its victim, not at every
// shard: an entry of another shard that a hit left in its idle list, out
// of its place by its release, stays where it is (its shard's earliest
// release is later than the victim's). Its own entries trace their list
// changes, so the lines tell which lists the eviction touched.
TEST_P(ThreadedLruCacheTest, AnEvictionSettlesOnlyTheShardsThatMayHoldItsVictim) {
    build(100, quiet(Strategy::lazy));
    std::vector<PersIdentification> ids;
    for (const char* n : {"a", "b", "c", "d", "e", "f", "g", "h"}) ids.push_back(store(n, 1));
    read(ids[0]);
    const unsigned victimShard = IndexDoor::entry(*cache, ids[0]).shard;
    const auto other = std::find_if(ids.begin() + 1, ids.end(), [&](const PersIdentification& id) {
        read(id);
        return IndexDoor::entry(*cache, id).shard != victimShard;
    });
    ASSERT_NE(ids.end(), other) << "eight identities in one shard";
    // Read again: released later than it was linked, left in place.
    read(*other);
    CacheItemBase& moved = IndexDoor::entry(*cache, *other);
    ASSERT_TRUE(moved.releasedAt.leftInPlace());
    TraceFile trace;
    const std::vector<std::string> lines = trace.linesOf([&] { EXPECT_EQ(-1, cache->removeWorst()); });
    EXPECT_EQ(CacheItemBase::ST_ZOMBIE, stateOf(ids[0]));
    // The victim leaves its idle list, loses its object, joins the dropped.
    EXPECT_EQ((std::vector<std::string>{"remove: Function invoked", "remove: Function ended", "release: Function invoked",
                                        "release: Function ended", "addPrev: Function invoked"}),
              lines);
    EXPECT_TRUE(moved.releasedAt.leftInPlace()) << "the other shard's list was settled";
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
