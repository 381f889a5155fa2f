// A multi-threaded ARC cache configured by a real cache keeper, on a cached
// connection whose statements are noted with their thread: the keeper hears
// every eviction (its total is always what the cache holds), its own passes
// evict within its limit, and the background writes run on its maintainer
// thread, not on the application's.
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arcCacheFixture.h"
#include "keeperFixture.h"
#include "support/watchdog.h"
#include "zorvcommon/timeStamp.h"

using namespace zorv;
using namespace zorvtest;

namespace {

// Notes the first word and the thread of every statement, and forwards it.
class ThreadNotingConnection : public ForwardingConnection {
public:
    explicit ThreadNotingConnection(Connection& inner) : ForwardingConnection(inner) {}

    // Statements starting with `word` run on `thread` (onThread) or on any
    // other thread.
    int count(const std::string& word, std::thread::id thread, bool onThread) const {
        std::lock_guard<std::mutex> l(m);
        int n = 0;
        for (const Noted& s : noted)
            if (s.word == word && (s.thread == thread) == onThread) ++n;
        return n;
    }

protected:
    void before(const std::string& statement) override {
        size_t start = statement.find_first_not_of(" \t\n");
        if (start == std::string::npos) start = statement.size();
        std::string word = statement.substr(start, statement.find_first_of(" \t\n", start) - start);
        for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::lock_guard<std::mutex> l(m);
        noted.push_back({word, std::this_thread::get_id()});
    }

private:
    struct Noted {
        std::string word;
        std::thread::id thread;
    };
    mutable std::mutex m;
    std::vector<Noted> noted; // guarded by m
};

const long lowest = cacheValueMin;

// A pass at the time of the monotonic clock, which the caches' release times
// read: at the still clock's time the entries would not look evictable.
class PassingKeeper : public TestKeeper {
public:
    using TestKeeper::TestKeeper;
    bool passNow(long limit) {
        long sleep = 0;
        return CacheKeeper::maintainerStep(TimeStamp::now(), sleep, limit);
    }
};

// Reads the monotonic clock, which the caches' release times read too (so
// idle entries are as old as they are), and counts the clock readings, one
// per pass of the maintainer thread, and the thread's parks. A park waits
// for a wake-up only.
class PassCountingClock : public KeeperClock {
public:
    TimeStamp now() override {
        std::lock_guard<std::mutex> g(m);
        ++reads;
        changed.notify_all();
        return TimeStamp::now();
    }
    bool park(CondVar& cond, const TimeStamp&) override {
        {
            std::lock_guard<std::mutex> g(m);
            ++parks;
            changed.notify_all();
        }
        cond.wait();
        return true;
    }
    // Waits until the thread has parked once or passed `passes` times.
    void waitForParkOrPasses(long passes) {
        std::unique_lock<std::mutex> g(m);
        changed.wait(g, [&] { return parks > 0 || reads >= passes; });
    }
    long passes() {
        std::lock_guard<std::mutex> g(m);
        return reads;
    }
    long parked() {
        std::lock_guard<std::mutex> g(m);
        return parks;
    }

private:
    std::mutex m;
    std::condition_variable changed;
    long reads = 0; // guarded by m
    long parks = 0; // guarded by m
};

// Connections a and b keep void caches (they store and check rows); c, over
// the noting connection, gets its caches from a keeper.
class ArcUnderKeeper : public CachedConnections, public ::testing::WithParamInterface<ArcForm> {
protected:
    void SetUp() override {
        CachedConnections::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        plain.reset(db->getInner().getConnection("c"));
        noting = new ThreadNotingConnection(*plain);
        c.reset(new CachedConnection(noting, new ComposedCache(), *db));
        c->setAutoCommit(false);
    }
    void TearDown() override {
        if (c) c->rollback();
        c.reset();
        plain.reset();
        CachedConnections::TearDown();
    }

    static const Type& personType() { return TypeDesc<app::Person>::getType(); }
    static PersIdentification personId(OidType oid) { return PersIdentification(personType(), oid, false); }

    // The keeper gives c a new ARC cache of the form for persons (limits of
    // its own: none) and strategies updating as uStrat says.
    ArcCacheBase& registerArc(CacheKeeper& keeper, UpdatingStrategy uStrat) {
        std::unique_ptr<ArcCacheBase> arc = makeArc(GetParam(), lowest, cacheValueMax, Strategy::lazy);
        ArcCacheBase& cache = *arc;
        keeper.setCache(*c, personType(), arc.release());
        keeper.setStrategy(*c, personType(), true, false, uStrat, RSCache);
        return cache;
    }
    // Persons stored (on a) before c reads anything: c's transaction sees
    // the rows committed when it began.
    std::vector<PersIdentification> stored(const std::vector<std::string>& names) {
        std::vector<PersIdentification> ids;
        for (const std::string& name : names) ids.push_back(personId(storedPerson(name)));
        return ids;
    }
    // Read through c and given back: idle in the ARC cache.
    void readOnC(const PersIdentification& id) { c->getCacheLock(id, true).rmLock(); }
    void changeOnC(const PersIdentification& id, int age) {
        CacheLock& lock = c->getCacheLock(id, false);
        dynamic_cast<app::Person&>(lock.getObject()).age = age;
        lock.rmLock();
    }
    static long held(ArcCacheBase& arc) { return arc.getActiveCost() + arc.getLockedCost(); }

    std::unique_ptr<Connection> plain;
    ThreadNotingConnection* noting = nullptr; // owned by c
    std::unique_ptr<CachedConnection> c;
    StillClock clock;
};

} // namespace

TEST_P(ArcUnderKeeper, TheKeeperHearsEveryEvictionOfTheCacheAndOfItsOwnPasses) {
    // Costs by memory: names of different lengths make the costs differ.
    PassingKeeper keeper(lowest, cacheValueMax, cacheValueMax, true, &clock);
    ArcCacheBase& arc = registerArc(keeper, USDeferred);
    const std::vector<PersIdentification> p =
        stored({"Ann", std::string(40, 'b'), std::string(48, 'c'), "Dan", std::string(20, 'e')});
    readOnC(p[0]);
    readOnC(p[1]);
    const long two = held(arc);
    EXPECT_GT(two, 0);
    EXPECT_EQ(two, keeper.getTotalCost());

    // Over the cache's own limit: the load that goes over evicts, oldest
    // idle entry first, reported to the keeper through c's strategies.
    arc.setLimits(lowest, two);
    readOnC(p[2]);
    EXPECT_NE(CacheItemBase::ST_ADULT, arc.stateOf(p[0])) << "evicted (its ghost kept or not)";
    EXPECT_EQ(CacheItemBase::ST_ADULT, arc.stateOf(p[2]));
    EXPECT_LE(held(arc), two);
    EXPECT_EQ(held(arc), keeper.getTotalCost()) << "the evicted cost left the keeper's total too";

    // Over the keeper's limit: its pass evicts until the total fits, and the
    // total falls by exactly what left the cache.
    arc.setLimits(lowest, cacheValueMax);
    readOnC(p[3]);
    readOnC(p[4]);
    const long before = keeper.getTotalCost();
    const long residents = arc.counters().rActiveCnt + arc.counters().fActiveCnt;
    EXPECT_EQ(held(arc), before);
    const long limit = before - 1;
    EXPECT_TRUE(keeper.passNow(limit));
    EXPECT_LE(keeper.getTotalCost(), limit);
    EXPECT_EQ(held(arc), keeper.getTotalCost());
    EXPECT_LT(arc.counters().rActiveCnt + arc.counters().fActiveCnt, residents);

    // A rollback empties the cache, and the keeper's count with it.
    c->rollback();
    EXPECT_EQ(0, held(arc));
    EXPECT_EQ(0, keeper.getTotalCost());
}

TEST_P(ArcUnderKeeper, BackgroundWritesRunOnTheKeepersThread) {
    Watchdog dog(60);
    TestKeeper keeper(lowest, cacheValueMax, cacheValueMax, false, &clock);
    ArcCacheBase& arc = registerArc(keeper, USAsync);
    const std::vector<PersIdentification> p = stored({"Ann", "Bob"});
    const PersIdentification ann = p[0], bob = p[1];
    readOnC(ann);
    readOnC(bob);
    const std::thread::id self = std::this_thread::get_id();
    changeOnC(ann, 41);
    EXPECT_EQ(1, arc.counters().rDirty + arc.counters().fDirty) << "left for the background";
    ASSERT_TRUE(keeper.runMaintainer());
    clock.waitForParks(1); // after its first pass
    const int perWrite = noting->count("UPDATE", self, false);
    EXPECT_GT(perWrite, 0);
    // A change while the thread runs: its hold and its release report to the
    // keeper, whose thread passes again (once or twice) and writes it.
    changeOnC(bob, 52);
    for (;;) {
        const size_t parks = clock.parks();
        if (noting->count("UPDATE", self, false) >= 2 * perWrite) break;
        clock.waitForParks(parks + 1);
    }
    EXPECT_TRUE(keeper.stopMaintainer());
    EXPECT_EQ(2 * perWrite, noting->count("UPDATE", self, false));
    EXPECT_EQ(0, noting->count("UPDATE", self, true)) << "nothing written on the application's thread";
    EXPECT_EQ(0, arc.counters().rDirty + arc.counters().fDirty);
    c->commit();
    EXPECT_EQ(1, count("Person", "age = 41"));
    EXPECT_EQ(1, count("Person", "age = 52"));
}

// The side the counts choose holds nothing idle (its entries are all held)
// while the other side has an entry below the keeper's minimum value. That
// entry is the one evicted: were nothing evicted, the cache would tell the
// thread to come back at once (its oldest idle entry is due) and the thread
// would pass again and again, never sleeping, for as long as the entries
// stay held.
TEST_P(ArcUnderKeeper, AnEntryDueOnTheSideNotChosenIsEvictedAndTheMaintainerSleeps) {
    Watchdog dog(60);
    PassCountingClock passes;
    // Every idle entry is below a minimum value of 1: it was released before now.
    TestKeeper keeper(1, cacheValueMax, cacheValueMax, false, &passes);
    ArcCacheBase& arc = registerArc(keeper, USDeferred);
    const std::vector<PersIdentification> p = stored({"Ivy", "Hal", "Hugo"});
    readOnC(p[0]);
    readOnC(p[0]); // taken again while idle: the frequency side
    CacheLock& hal = c->getCacheLock(p[1], true);
    CacheLock& hugo = c->getCacheLock(p[2], true);
    const ArcCacheBase::Counters k = arc.counters();
    ASSERT_EQ(1, k.fActiveCnt);
    ASSERT_EQ(2, k.rLockedCnt);
    ASSERT_TRUE(ArcCacheBase::evictsRecency(k.rActiveCnt + k.rLockedCnt, k.fActiveCnt + k.fLockedCnt, k.target))
        << "the counts choose the side that has nothing idle";
    ASSERT_TRUE(keeper.runMaintainer());
    passes.waitForParkOrPasses(100);
    EXPECT_TRUE(keeper.stopMaintainer());
    EXPECT_EQ(1, passes.parked()) << "the thread sleeps after its pass";
    EXPECT_EQ(1, passes.passes());
    EXPECT_NE(CacheItemBase::ST_ADULT, arc.stateOf(p[0])) << "the due entry of the other side was evicted";
    EXPECT_EQ(0, arc.counters().fActiveCnt);
    hal.rmLock();
    hugo.rmLock();
}

INSTANTIATE_TEST_SUITE_P(Forms, ArcUnderKeeper, ::testing::Values(ArcForm::MTMap, ArcForm::MTHash),
                         [](const ::testing::TestParamInfo<ArcForm>& info) { return formName(info.param); });
