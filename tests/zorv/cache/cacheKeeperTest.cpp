// The cache keeper on cached connections over SQLite: configuration, cost
// accounting, passes and the maintainer thread, with scripted caches and a
// clock that stands still.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "countingConnection.h"
#include "keeperFixture.h"
#include "support/watchdog.h"
#include "zorv/cache/arc/arcCache.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/composition/fakeExtendedCache.h"
#include "zorv/cache/strategy/simpleStrategySelector.h"
#include "zorv/cache/void/voidCache.h"
#include "zorvsqlite/sqliteDatabase.h"

using namespace zorv;
using namespace zorvtest;

namespace {

const long never = 2147483647L;
const long lowest = cacheValueMin; // a minimum value that evicts nothing

bool has(const std::vector<std::string>& events, const std::string& e) {
    return std::find(events.begin(), events.end(), e) != events.end();
}

class CacheKeeperTest : public KeeperConnections {
protected:
    // A Vip stored and committed through b (under a void cache): the
    // identity of an object that a lookup through a loads into its cache.
    PersIdentification storedVip() {
        DbPtr<app::Vip> vip(new app::Vip);
        {
            CachePtr<app::Vip> h = vip.bePersistent(b.get());
            h->name = std::string("Vip");
            h->age = 40;
        }
        b->commit();
        return PersIdentification(TypeDesc<app::Vip>::getType(), vip.getPersId().getOid(), false);
    }

    // The kinds of cache a test offers two connections: an extended one,
    // and a plain one that the keeper wraps.
    struct SharedKind {
        const char* what;
        std::function<Cache*()> make;
    };
    std::vector<SharedKind> sharedKinds() {
        return {{"extended", [this]() -> Cache* { return scripted("shared"); }},
                {"plain", [this]() -> Cache* { return new RecordingCache(journal, "shared"); }}};
    }
    // a's cache `shared`, offered to b (configured, with no cache of its
    // own), is refused for all classes and for one, and b stays as it was.
    void expectRefusedToB(TestKeeper& keeper, Cache* shared) {
        EXPECT_EQ(messageOf<ZorvIncorrectUsageException>([&] { keeper.setCache(*b, shared); }),
                  "A connection is trying to claim cache that's already in use");
        EXPECT_EQ(messageOf<ZorvIncorrectUsageException>([&] { keeper.setCache(*b, personType(), shared); }),
                  "A connection is trying to claim cache that's already in use");
        EXPECT_TRUE(composed(*b).getCacheSelector()->getCaches().empty());
        EXPECT_TRUE(b->getCache().isConnectionSet());
    }
};

} // namespace

// ---------------------------------------------------------------- the thread and its sleep

TEST_F(CacheKeeperTest, AnEmptyKeeperParksForTheLongestSleep) {
    Watchdog dog(30);
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    ASSERT_TRUE(keeper.runMaintainer());
    EXPECT_EQ(clock.waitForParks(1), never);
    EXPECT_TRUE(keeper.stopMaintainer());
}

TEST_F(CacheKeeperTest, WithOnlyAnAdapterItParksHalfAnHourAndEvictsNothing) {
    Watchdog dog(30);
    TestKeeper keeper(lowest, 0, 1000, false, &clock);
    keeper.setCache(*a, new VoidCache());
    EXPECT_TRUE(dynamic_cast<FakeExtendedCache*>(composed(*a).getCacheSelector()->getCaches().at(0)) != nullptr);
    ASSERT_TRUE(keeper.runMaintainer());
    EXPECT_EQ(clock.waitForParks(1), cacheIdleSleep);
    CacheKeeper::wakeUpMntr(linkOf(*a), 5); // above maxCost: nothing to evict all the same
    EXPECT_EQ(clock.waitForParks(2), cacheIdleSleep);
    EXPECT_EQ(keeper.getTotalCost(), 5);
    EXPECT_TRUE(keeper.stopMaintainer());
}

TEST_F(CacheKeeperTest, AReportOfZeroGivesExactlyOnePass) {
    Watchdog dog(30);
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    ScriptedExtendedCache* c = scripted("c");
    c->sleep = 500;
    keeper.setCache(*a, c);
    ASSERT_TRUE(keeper.runMaintainer());
    EXPECT_EQ(clock.waitForParks(1), 500); // the thread's first pass
    EXPECT_EQ(c->steps, 1);
    for (int i = 2; i <= 4; ++i) {
        CacheKeeper::wakeUpMntr(linkOf(*a), 0);
        clock.waitForParks(i);
        EXPECT_EQ(c->steps, i);
    }
    EXPECT_TRUE(keeper.stopMaintainer());
    EXPECT_EQ(c->steps, 4);
}

TEST_F(CacheKeeperTest, AReportDuringAPassGivesOneMore) {
    Watchdog dog(30);
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    ScriptedExtendedCache* c = scripted("c");
    void* link = nullptr;
    c->onStep = [&] {
        if (c->steps == 1) CacheKeeper::wakeUpMntr(link, 0); // while the first pass runs
    };
    keeper.setCache(*a, c);
    link = linkOf(*a);
    ASSERT_TRUE(keeper.runMaintainer());
    clock.waitForParks(1);
    EXPECT_EQ(c->steps, 2);
    EXPECT_TRUE(keeper.stopMaintainer());
}

TEST_F(CacheKeeperTest, RunTwiceStopWithoutThreadAndRestart) {
    Watchdog dog(30);
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    EXPECT_FALSE(keeper.stopMaintainer());
    EXPECT_TRUE(keeper.runMaintainer());
    EXPECT_FALSE(keeper.runMaintainer());
    EXPECT_TRUE(keeper.isMaintainerRunning());
    EXPECT_TRUE(keeper.stopMaintainer());
    EXPECT_FALSE(keeper.stopMaintainer());
    EXPECT_FALSE(keeper.isMaintainerRunning());
    EXPECT_TRUE(keeper.runMaintainer()); // a stopped keeper starts again
    EXPECT_TRUE(keeper.stopMaintainer());
}

TEST_F(CacheKeeperTest, ANullInstanceIsAUsageError) {
    EXPECT_THROW(CacheKeeper::wakeUpMntr(nullptr, 0), ZorvIncorrectUsageException);
    EXPECT_THROW(TestKeeper::maintainer(nullptr), ZorvIncorrectUsageException);
}

// ---------------------------------------------------------------- passes and limits

TEST_F(CacheKeeperTest, EntriesBelowTheMinimumValueAreEvictedUntilAnEvictionFreesNothing) {
    TestKeeper keeper(10, 1000, 10000, false, &clock);
    ScriptedExtendedCache* c = scripted("c");
    // One unit below the minimum goes; exactly the minimum is kept.
    c->entries = {{1, 2}, {9, 3}, {10, 4}, {20, 5}};
    keeper.setCache(*a, c);
    CacheKeeper::wakeUpMntr(linkOf(*a), 14);
    EXPECT_TRUE(keeper.pass(1000));
    EXPECT_EQ(c->removed, 2);
    EXPECT_EQ(keeper.getTotalCost(), 9);
    c->entries.push_front({0, 1});
    c->stuck = true;
    EXPECT_FALSE(keeper.pass(1000));
}

TEST_F(CacheKeeperTest, TheExtraEvictionComesOnlyAboveMaxCostFromTheLowestWorstValueFirstOnATie) {
    TestKeeper keeper(lowest, 10, 1000, false, &clock);
    ScriptedExtendedCache* others = scripted("others");
    ScriptedExtendedCache* persons = scripted("persons");
    others->entries = {{5, 1}, {6, 1}};
    persons->entries = {{5, 1}, {7, 1}};
    keeper.setCache(*a, others);
    keeper.setCache(*a, personType(), persons);
    CacheKeeper::wakeUpMntr(linkOf(*a), 10); // exactly maxCost
    EXPECT_FALSE(keeper.pass(10));
    EXPECT_EQ(others->removed + persons->removed, 0);
    CacheKeeper::wakeUpMntr(linkOf(*a), 1);
    EXPECT_TRUE(keeper.pass(10));
    EXPECT_EQ(others->removed, 1); // tie at 5: the cache for all other types comes first
    EXPECT_EQ(persons->removed, 0);
    EXPECT_EQ(keeper.getTotalCost(), 10);
    CacheKeeper::wakeUpMntr(linkOf(*a), 2);
    EXPECT_TRUE(keeper.pass(10)); // 6 against 5: the persons' cache
    EXPECT_EQ(persons->removed, 1);
    EXPECT_TRUE(keeper.pass(10)); // one extra eviction per pass
    EXPECT_EQ(others->removed, 2);
    EXPECT_EQ(keeper.getTotalCost(), 10);
}

TEST_F(CacheKeeperTest, TheHardLimitRunsPassesOnTheReportingThreadUntilTheTotalFitsOrAPassAchievesNothing) {
    TestKeeper keeper(lowest, 1000, 10, false, &clock);
    ScriptedExtendedCache* c = scripted("c");
    c->entries = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
    keeper.setCache(*a, c);
    void* link = linkOf(*a);
    CacheKeeper::wakeUpMntr(link, 10); // exactly costLimit
    EXPECT_EQ(c->steps, 0);
    CacheKeeper::wakeUpMntr(link, 1);
    EXPECT_EQ(c->steps, 1);
    EXPECT_EQ(c->removed, 1);
    EXPECT_EQ(keeper.getTotalCost(), 10);
    CacheKeeper::wakeUpMntr(link, 3);
    EXPECT_EQ(c->removed, 4);
    EXPECT_EQ(keeper.getTotalCost(), 10);
    c->stuck = true;
    const int before = c->steps;
    CacheKeeper::wakeUpMntr(link, 5);
    EXPECT_EQ(c->steps, before + 1); // one pass, which achieved nothing
    EXPECT_EQ(keeper.getTotalCost(), 15);
}

TEST_F(CacheKeeperTest, SetLimitsImposesTheNewLimitAtOnce) {
    TestKeeper keeper(lowest, 1000, 10, false, &clock);
    ScriptedExtendedCache* c = scripted("c");
    c->entries = {{0, 1}, {0, 1}, {50, 1}};
    keeper.setCache(*a, c);
    c->stuck = true; // the report's own passes achieve nothing
    CacheKeeper::wakeUpMntr(linkOf(*a), 12);
    c->stuck = false;
    EXPECT_TRUE(keeper.setLimits(10, 1000)); // the new minimum value evicts both entries below it
    EXPECT_EQ(c->removed, 2);
    EXPECT_EQ(keeper.getTotalCost(), 10);
}

TEST_F(CacheKeeperTest, OneBusyCacheIsCutShortAndAsksForTheNextPassAtOnce) {
    TestKeeper keeper(lowest, 1000, 10000, false, &clock);
    ScriptedExtendedCache* busy = scripted("busy");
    ScriptedExtendedCache* quiet = scripted("quiet");
    busy->pendingSteps = 1000;
    keeper.setCache(*a, busy);
    keeper.setCache(*a, personType(), quiet);
    long sleep = 0;
    EXPECT_TRUE(keeper.pass(1000, &sleep));
    EXPECT_EQ(busy->steps, CacheKeeper::maxStepsPerCache);
    EXPECT_EQ(quiet->steps, 1);
    EXPECT_EQ(sleep, 0);
    // Each step the keeper counted reported -1.
    EXPECT_EQ(keeper.getTotalCost(), -CacheKeeper::maxStepsPerCache);
}

// ---------------------------------------------------------------- configuration

TEST_F(CacheKeeperTest, OnlyExactlyAComposedCacheIsAccepted) {
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    const std::string expected = "Only cached connections with associated ComposedCache are allowed";
    // A void cache.
    std::unique_ptr<CachedConnection> plain(
        new CachedConnection(db->getInner().getConnection("plain"), new VoidCache(), *db));
    Cache* before = &plain->getCache();
    EXPECT_EQ(messageOf<ZorvNotSupportedException>([&] { keeper.setStrategy(*plain, Strategy::lazy); }), expected);
    EXPECT_EQ(messageOf<ZorvNotSupportedException>([&] { keeper.setCache(*plain, nullptr); }), expected);
    EXPECT_FALSE(keeper.isRegistered(*plain));
    EXPECT_EQ(&plain->getCache(), before);
    // A subclass of the composed cache.
    struct MyComposed : ComposedCache {};
    std::unique_ptr<CachedConnection> sub(
        new CachedConnection(db->getInner().getConnection("sub"), new MyComposed(), *db));
    EXPECT_EQ(messageOf<ZorvNotSupportedException>([&] { keeper.setStrategy(*sub, Strategy::lazy); }), expected);
    EXPECT_FALSE(keeper.isRegistered(*sub));
    EXPECT_EQ(composed(*sub).getCacheSelector(), nullptr);
}

TEST_F(CacheKeeperTest, AFirstSetStrategyRegistersWithAnEmptyCacheSelector) {
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    EXPECT_EQ(keeper.setStrategy(*a, Strategy::eager), &composed(*a));
    EXPECT_TRUE(keeper.isRegistered(*a));
    ASSERT_NE(composed(*a).getCacheSelector(), nullptr);
    EXPECT_TRUE(composed(*a).getCacheSelector()->getCaches().empty());
    // Strategy::eager has no wake-up function; the keeper's copy reports.
    const Strategy& s = composed(*a).getStrategySelector()->select();
    EXPECT_EQ(s.getUpdatingStrategy(), USImmed);
    EXPECT_TRUE(s.hasMaintainer());
    s.wakeUpMaintainer(4);
    EXPECT_EQ(keeper.getTotalCost(), 4);
}

TEST_F(CacheKeeperTest, MemCostChoosesTheCostFunction) {
    TestKeeper byMemory(lowest, 100, 1000, true, &clock);
    byMemory.setStrategy(*a, Strategy::lazy);
    EXPECT_EQ(composed(*a).getStrategySelector()->select().getCostFunction(), &Strategy::memoryCost);
    TestKeeper byCount(lowest, 100, 1000, false, &clock);
    byCount.setStrategy(*b, Strategy::lazy);
    EXPECT_EQ(composed(*b).getStrategySelector()->select().getCostFunction(), &Strategy::constCost);
}

TEST_F(CacheKeeperTest, SetCacheWrapsAPlainCacheRegistersAnExtendedOneAndRemovesWithNull) {
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    RecordingCache* plainCache = new RecordingCache(journal, "plain");
    keeper.setCache(*a, plainCache);
    auto* sel = static_cast<SimpleCacheSelector*>(composed(*a).getCacheSelector());
    auto* adapter = dynamic_cast<FakeExtendedCache*>(sel->findCache(nullptr));
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(&adapter->getWrappedCache(), plainCache);
    keeper.setCache(*a, plainCache); // the same plain cache again: kept, not wrapped twice
    EXPECT_EQ(sel->findCache(nullptr), adapter);
    ScriptedExtendedCache* c = scripted("c");
    keeper.setCache(*a, personType(), c);
    EXPECT_EQ(sel->findCache(&personType()), c);
    keeper.setCache(*a, personType(), nullptr);
    EXPECT_EQ(sel->findCache(&personType()), nullptr);
    EXPECT_TRUE(has(journal.of("c"), "~"));
    EXPECT_EQ(journal.liveCaches, 1); // the plain cache, inside its adapter
}

// One plain cache given for several types is wrapped once: two adapters
// owning it would each delete it.
TEST_F(CacheKeeperTest, APlainCacheGivenForSeveralTypesGetsOneAdapterAndIsDeletedOnce) {
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    const Type& vipType = TypeDesc<app::Vip>::getType();
    RecordingCache* plainCache = new RecordingCache(journal, "plain");
    keeper.setCache(*a, personType(), plainCache);
    keeper.setCache(*a, vipType, plainCache);
    keeper.setCache(*a, plainCache);
    auto* sel = static_cast<SimpleCacheSelector*>(composed(*a).getCacheSelector());
    ASSERT_EQ(sel->getCaches().size(), 1u);
    EXPECT_EQ(sel->findCache(&vipType), sel->findCache(&personType()));
    EXPECT_EQ(sel->findCache(nullptr), sel->findCache(&personType()));
    keeper.setCache(*a, personType(), nullptr); // the other types keep it
    keeper.setCache(*a, nullptr);
    EXPECT_EQ(journal.liveCaches, 1);
    EXPECT_FALSE(has(journal.of("plain"), "~"));
    a.reset();
    EXPECT_EQ(journal.liveCaches, 0);
    EXPECT_EQ(std::count(journal.events.begin(), journal.events.end(), "plain:~"), 1);
}

// The selectors remember each class's route and strategy after the first
// lookup; every later configuration of the keeper must be followed all the
// same: a subclass that gets a cache of its own sends a pointer of its base
// class there (the stored class looked up), and back when the cache is
// removed (the remembered cache is deleted by then); a subclass that gets a
// strategy of its own is given it.
TEST_F(CacheKeeperTest, ARouteOrStrategyOnceLookedUpFollowsTheKeepersLaterConfiguration) {
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    const Type& vipType = TypeDesc<app::Vip>::getType();
    auto* all = new ArcCache<ArcCacheHashMap>(lowest, 1000, Strategy::lazy);
    keeper.setCache(*a, all);
    keeper.setCache(*b, new VoidCache());
    const OidType oid = storedVip().getOid();
    auto readAsPerson = [&] {
        DbPtr<app::Person> p(a.get(), oid); // the stored class not known yet
        EXPECT_EQ(p.read()->age.get(), 40);
        a->commit();
    };
    readAsPerson();
    EXPECT_EQ(all->indexedCount(), 1);

    auto* vips = new ArcCache<ArcCacheHashMap>(lowest, 1000, Strategy::lazy);
    keeper.setCache(*a, vipType, vips);
    readAsPerson();
    EXPECT_EQ(vips->indexedCount(), 1);
    EXPECT_EQ(all->indexedCount(), 0);

    keeper.setCache(*a, vipType, nullptr); // deletes vips
    readAsPerson();
    EXPECT_EQ(all->indexedCount(), 1);

    const PersIdentification vipId(vipType, oid, false);
    StrategySelector& strategies = *composed(*a).getStrategySelector();
    EXPECT_EQ(strategies.select(vipId).getUpdatingStrategy(), USDeferred);
    keeper.setStrategy(*a, vipType, Strategy::eager);
    EXPECT_EQ(strategies.select(vipId).getUpdatingStrategy(), USImmed);
    readAsPerson();
}

TEST_F(CacheKeeperTest, TwoConnectionsGetSeparateSelectors) {
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    keeper.setStrategy(*a, Strategy::lazy);
    keeper.setStrategy(*b, Strategy::lazy);
    EXPECT_NE(composed(*a).getCacheSelector(), composed(*b).getCacheSelector());
    EXPECT_NE(composed(*a).getStrategySelector(), composed(*b).getStrategySelector());
    EXPECT_NE(linkOf(*a), linkOf(*b));
    keeper.setStrategy(*a, personType(), Strategy::eager);
    EXPECT_EQ(composed(*a).getStrategySelector()->select(personId(1)).getUpdatingStrategy(), USImmed);
    EXPECT_EQ(composed(*b).getStrategySelector()->select(personId(1)).getUpdatingStrategy(), USDeferred);
}

TEST_F(CacheKeeperTest, EveryConfigurationCallWritesBackAndEmptiesThatConnectionsCaches) {
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    ScriptedExtendedCache* onA = scripted("onA");
    ScriptedExtendedCache* onB = scripted("onB");
    keeper.setCache(*a, onA);
    keeper.setCache(*b, onB);
    const std::vector<std::function<void()>> calls = {
        [&] { keeper.setStrategy(*a, Strategy::lazy); },
        [&] { keeper.setStrategy(*a, personType(), Strategy::eager); },
        [&] { keeper.setStrategy(*a, true, false, USAsync, RSCache); },
        [&] { keeper.setStrategy(*a, personType(), true, true, USDeferred, RSCache); },
        [&] { keeper.setCache(*a, personType(), new VoidCache()); },
    };
    for (const auto& call : calls) {
        journal.events.clear();
        call();
        const std::vector<std::string> seen = journal.of("onA");
        const std::vector<std::string> expected = {"clear", "release", "clear", "bind"};
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(journal.of("onB").empty());
        EXPECT_TRUE(a->getCache().isConnectionSet());
    }
}

TEST_F(CacheKeeperTest, ReleasingAnUnknownConnectionChangesNothing) {
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    keeper.setStrategy(*a, Strategy::lazy);
    CacheKeeper::wakeUpMntr(linkOf(*a), 5);
    keeper.releaseConnection(*b);
    EXPECT_TRUE(keeper.isRegistered(*a));
    EXPECT_FALSE(keeper.isRegistered(*b));
    EXPECT_EQ(keeper.getTotalCost(), 5);
    EXPECT_TRUE(composed(*a).getStrategySelector()->select().hasMaintainer());
}

TEST_F(CacheKeeperTest, AConnectionOfAnotherKeeperIsRefusedUntilReleasedThere) {
    TestKeeper first(lowest, 100, 1000, false, &clock);
    TestKeeper second(lowest, 100, 1000, false, &clock);
    first.setStrategy(*a, Strategy::lazy);
    EXPECT_THROW(second.setStrategy(*a, Strategy::lazy), ZorvInvalidStateException);
    EXPECT_FALSE(second.isRegistered(*a));
    first.releaseConnection(*a);
    second.setStrategy(*a, Strategy::lazy);
    EXPECT_TRUE(second.isRegistered(*a));
}

// ---------------------------------------------------------------- one test per mend

TEST_F(CacheKeeperTest, AFailingHookIsLoggedAndTheThreadGoesOn) {
    Watchdog dog(30);
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    ScriptedExtendedCache* failing = scripted("failing");
    ScriptedExtendedCache* next = scripted("next");
    failing->failStep = true;
    keeper.setCache(*a, failing);
    keeper.setCache(*a, personType(), next);
    ASSERT_TRUE(keeper.runMaintainer());
    clock.waitForParks(1);
    EXPECT_EQ(next->steps, 1); // the pass went on after the failing cache
    CacheKeeper::wakeUpMntr(linkOf(*a), 0);
    clock.waitForParks(2);
    EXPECT_EQ(failing->steps, 2);
    EXPECT_EQ(next->steps, 2);
    EXPECT_TRUE(keeper.isMaintainerRunning());
    EXPECT_TRUE(keeper.stopMaintainer());
}

// A step whose later unit fails after an earlier one changed the cache's
// cost (a background write dropped its entry, then a pending delete failed)
// passes the change out before it throws: the keeper counts it, else its
// total would stay above what the cache holds for good.
TEST_F(CacheKeeperTest, AFailingStepsCostChangeIsCounted) {
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    ScriptedExtendedCache* c = scripted("c");
    keeper.setCache(*a, c);
    CacheKeeper::wakeUpMntr(linkOf(*a), 5);
    c->failStep = true;
    c->failingStepChange = -2;
    EXPECT_TRUE(keeper.pass(1000)) << "the step changed something";
    EXPECT_EQ(3, keeper.getTotalCost());
}

// A cache whose background step failed may still have work queued behind
// the failure (the step wrote one entry of many): the pass asks to come back
// after a short back-off. Left out of the pass's sleep, that work waited for
// the next change, or the longest sleep (over half an hour) on an idle
// connection; the other caches' steps and sleeps are those of any pass.
TEST_F(CacheKeeperTest, AFailedStepBringsTheNextPassAfterAShortBackOff) {
    struct Case {
        const char* what;
        long otherSleep; // the other cache's own sleep; negative: no other cache
    };
    const Case cases[] = {
        {"alone", -1},
        {"beside an idle cache", cacheIdleSleep},
        {"beside a cache due sooner", CacheKeeper::failedStepBackOff / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestKeeper keeper(lowest, 100, 1000, false, &clock);
        ScriptedExtendedCache* failing = scripted("failing");
        failing->failStep = true;
        failing->pendingSteps = 3; // queued behind the failure
        keeper.setCache(*a, failing);
        ScriptedExtendedCache* other = nullptr;
        if (c.otherSleep >= 0) {
            other = scripted("other");
            other->pendingSteps = 2;
            other->sleep = c.otherSleep;
            keeper.setCache(*b, other);
        }
        long sleep = 0;
        EXPECT_TRUE(keeper.pass(1000, &sleep) || other == nullptr);
        EXPECT_GT(sleep, 0) << "the failing cache backs off";
        EXPECT_EQ(sleep, c.otherSleep >= 0 ? std::min(c.otherSleep, CacheKeeper::failedStepBackOff)
                                           : CacheKeeper::failedStepBackOff);
        if (other != nullptr) {
            EXPECT_EQ(other->steps, 3) << "two that worked, one that found nothing";
        }
        failing->failStep = false;
        EXPECT_TRUE(keeper.pass(1000, &sleep));
        EXPECT_EQ(failing->pendingSteps, 0) << "the queue behind the failure, done at the next pass";
    }
}

// A cache another connection uses cannot be bound here: refused before
// anything changes, else the failed restart left this connection's cache
// unbound and the cache owned by two selectors.
TEST_F(CacheKeeperTest, ACacheAnotherConnectionUsesIsRefusedAndBothConnectionsStayWhole) {
    for (const SharedKind& c : sharedKinds()) {
        SCOPED_TRACE(c.what);
        {
            TestKeeper keeper(lowest, 100, 1000, false, &clock);
            Cache* shared = c.make();
            keeper.setCache(*a, shared);
            keeper.setStrategy(*b, Strategy::lazy);
            expectRefusedToB(keeper, shared);
            keeper.setCache(*b, new VoidCache()); // b is whole
            EXPECT_EQ(messageOf<ZorvException>([&] { b->getCacheLock(personId(999), true); }).find("No connection"),
                      std::string::npos); // bound: the load itself finds no row
        }
        a.reset(); // deletes the shared cache, once
        EXPECT_EQ(journal.liveCaches, 0);
        a.reset(db->getCachedConnection("a"));
        b.reset(db->getCachedConnection("b"));
    }
}

// A closed connection's caches are unbound, yet still its own: one the
// keeper registered there is refused to another connection all the same
// (it was taken: owned by both selectors, deleted twice, and bound to the
// second connection, so that the first could not open again).
TEST_F(CacheKeeperTest, ACacheOfAClosedConnectionIsRefusedToAnother) {
    const std::vector<std::pair<const char*, void (Connection::*)()>> closings = {
        {"close", &Connection::close}, {"abort", &Connection::abort}};
    for (const SharedKind& kind : sharedKinds()) {
        for (const auto& closing : closings) {
            SCOPED_TRACE(std::string(kind.what) + " / " + closing.first);
            {
                TestKeeper keeper(lowest, 100, 1000, false, &clock);
                Cache* shared = kind.make();
                keeper.setCache(*a, personType(), shared);
                keeper.setStrategy(*b, Strategy::lazy);
                (a.get()->*closing.second)();
                expectRefusedToB(keeper, shared);
                a->open(); // binds its own cache again
                EXPECT_TRUE(a->getCache().isConnectionSet());
            }
            b.reset();
            a.reset(); // deletes the shared cache, once
            EXPECT_EQ(journal.liveCaches, 0);
            a.reset(db->getCachedConnection("a"));
            b.reset(db->getCachedConnection("b"));
        }
    }
}

TEST_F(CacheKeeperTest, AFailedConfigurationLeavesNoLockHeldAndTheCacheWithTheCaller) {
    Watchdog dog(30);
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    ScriptedExtendedCache* stubborn = scripted("stubborn");
    keeper.setCache(*a, stubborn);
    stubborn->failRelease = true; // the stop's release fails
    std::unique_ptr<ScriptedExtendedCache> offered(scripted("offered"));
    EXPECT_THROW(keeper.setCache(*a, personType(), offered.get()), ZorvException);
    EXPECT_THROW(keeper.setStrategy(*a, Strategy::eager), ZorvException);
    // Neither the keeper's table nor the connection's lock is held.
    stubborn->failRelease = false;
    a->getCacheLock(personId(1), true);
    keeper.setCache(*a, personType(), offered.release());
    EXPECT_TRUE(keeper.isRegistered(*a));
}

TEST_F(CacheKeeperTest, AReportInsideTheStopWindowDoesNotWaitForTheConfiguringThreadsOwnLock) {
    Watchdog dog(30);
    TestKeeper keeper(lowest, 1000, 10, false, &clock);
    ScriptedExtendedCache* c = scripted("c");
    c->stuck = true; // passes achieve nothing: the total stays above the limit
    keeper.setCache(*a, c);
    void* link = linkOf(*a);
    CacheKeeper::wakeUpMntr(link, 20);
    c->onClear = [link] { CacheKeeper::wakeUpMntr(link, -1); }; // as the ARC and LRU caches report a clear
    keeper.setStrategy(*a, Strategy::eager);
    EXPECT_EQ(keeper.getTotalCost(), 18); // both clears of the stop reported
    c->onClear = nullptr;
}

TEST_F(CacheKeeperTest, FirstContactSwapsTheSelectorsInsideTheStopWindow) {
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    // The connection's composed cache has selectors of its own already.
    auto* own = new SimpleCacheSelector();
    own->setCache(scripted("old"), true);
    a->stopCache();
    composed(*a).setCacheSelector(own);
    composed(*a).setStrategySelector(new StrategySelector());
    a->restartCache();
    journal.events.clear();
    keeper.setStrategy(*a, Strategy::lazy);
    const std::vector<std::string> old = journal.of("old");
    // Released by the stop before anything else (the Part's order would swap
    // first, racing the connection's threads, and write back while holders
    // may wait on the stopped connection); what holders gave back after the
    // stop is written before the cache goes, with nothing held any more.
    ASSERT_GE(old.size(), 2u);
    EXPECT_EQ(old[0], "clear");
    EXPECT_EQ(old[1], "release");
    const auto writeBack = std::find(old.begin(), old.end(), "updateDirty");
    ASSERT_NE(writeBack, old.end());
    EXPECT_EQ(*(writeBack - 1), "bind");
    EXPECT_EQ(old.back(), "~");
    EXPECT_NE(composed(*a).getCacheSelector(), own);
    EXPECT_EQ(journal.liveCaches, 0);
}

TEST_F(CacheKeeperTest, FirstContactOverHeldEntriesIsRefused) {
    Watchdog dog(30);
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    auto* own = new SimpleCacheSelector();
    own->setCache(new FakeExtendedCache(new VoidCache(), true), true);
    a->stopCache();
    composed(*a).setCacheSelector(own);
    composed(*a).setStrategySelector(new StrategySelector());
    a->restartCache();
    const OidType id = storedPerson("held");
    {
        CachePtr<app::Person> handle = DbPtr<app::Person>(a.get(), id).write();
        EXPECT_THROW(keeper.setStrategy(*a, Strategy::lazy), ZorvInvalidStateException);
        EXPECT_FALSE(keeper.isRegistered(*a));
        EXPECT_EQ(composed(*a).getCacheSelector(), own);
        handle->name = std::string("changed");
    } // the holder's rmLock still finds its cache
    a->commit();
    keeper.setStrategy(*a, Strategy::lazy);
    EXPECT_TRUE(keeper.isRegistered(*a));
    keeper.setCache(*a, new VoidCache());
    keeper.setCache(*b, new VoidCache());
    EXPECT_EQ(DbPtr<app::Person>(b.get(), id).read()->name.get(), "changed");
}

TEST_F(CacheKeeperTest, SetCacheOverAHeldCacheIsRefusedAndTheHolderStillGivesItBack) {
    Watchdog dog(30);
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    keeper.setCache(*a, new VoidCache());
    const OidType id = storedPerson("held");
    std::unique_ptr<VoidCache> offered(new VoidCache());
    {
        CachePtr<app::Person> handle = DbPtr<app::Person>(a.get(), id).write();
        EXPECT_THROW(keeper.setCache(*a, offered.get()), ZorvInvalidStateException);
        EXPECT_THROW(keeper.setCache(*a, nullptr), ZorvInvalidStateException);
        handle->name = std::string("kept");
    }
    a->commit();
    keeper.setCache(*a, offered.release());
    keeper.setCache(*b, new VoidCache());
    EXPECT_EQ(DbPtr<app::Person>(b.get(), id).read()->name.get(), "kept");
}

// An object given back inside the stop window stays in its cache; when the
// configuration call deletes that cache, the object's cost leaves the
// keeper's total with it, as a clear under the keeper's strategies reports.
TEST_F(CacheKeeperTest, AnObjectGivenBackInsideTheStopWindowLeavesTheTotalWithTheCacheThatGoes) {
    TestKeeper keeper(lowest, cacheValueMax, cacheValueMax, false, &clock);
    keeper.setCache(*b, new VoidCache());
    const PersIdentification vipId = storedVip();
    // Objects of every type but persons go to the ARC cache, released first
    // by a stop; the persons' cache is released after it.
    keeper.setCache(*a, new ArcCache<ArcCacheMap>(cacheValueMin, cacheValueMax, Strategy::lazy));
    ScriptedExtendedCache* persons = scripted("persons");
    keeper.setCache(*a, personType(), persons);
    CacheLock& held = a->getCacheLock(vipId, true);
    EXPECT_EQ(keeper.getTotalCost(), 1);
    persons->onRelease = [&] {
        persons->onRelease = nullptr;
        held.rmLock(); // the ARC cache was released already: the object stays idle in it
    };
    keeper.setCache(*a, new VoidCache()); // replaces the ARC cache, which goes with the object
    EXPECT_EQ(keeper.getTotalCost(), 0);
}

// A stop releases each cache under the connection's strategies, as it
// clears them: an object given back between the composed cache's clear and
// a cache's own release leaves with the keeper hearing it, so the total
// stays what the caches hold.
TEST_F(CacheKeeperTest, AnObjectGivenBackWhileTheStopClearsLeavesTheTotalWithIt) {
    TestKeeper keeper(lowest, cacheValueMax, cacheValueMax, false, &clock);
    keeper.setCache(*b, new VoidCache());
    const PersIdentification vipId = storedVip();
    auto* arc = new ArcCache<ArcCacheMap>(cacheValueMin, cacheValueMax, Strategy::lazy);
    keeper.setCache(*a, arc);
    ScriptedExtendedCache* persons = scripted("persons");
    keeper.setCache(*a, personType(), persons);
    CacheLock& held = a->getCacheLock(vipId, true);
    persons->onClear = [&] {
        persons->onClear = nullptr;
        held.rmLock(); // after the ARC cache's clear, before its release
    };
    keeper.setStrategy(*a, Strategy::eager);
    EXPECT_EQ(keeper.getTotalCost(), arc->getActiveCost() + arc->getLockedCost());
}

TEST_F(CacheKeeperTest, ReleasingAConnectionWhileAnEntryIsHeldCutsItsReportsAndSubtractsItsCost) {
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    ScriptedExtendedCache* onA = scripted("onA");
    ScriptedExtendedCache* onB = scripted("onB");
    onA->holdCost = 5;
    onB->holdCost = 3;
    keeper.setCache(*a, onA);
    keeper.setCache(*b, onB);
    CacheLock& heldOnA = a->getCacheLock(personId(1), true);
    CacheLock& heldOnB = b->getCacheLock(personId(1), true);
    EXPECT_EQ(keeper.getTotalCost(), 8);
    keeper.releaseConnection(*a);
    EXPECT_FALSE(keeper.isRegistered(*a));
    EXPECT_EQ(keeper.getTotalCost(), 3);
    EXPECT_FALSE(composed(*a).getStrategySelector()->select().hasMaintainer());
    heldOnA.rmLock(); // reports through the cut link: nothing
    EXPECT_EQ(keeper.getTotalCost(), 3);
    heldOnB.rmLock();
    EXPECT_EQ(keeper.getTotalCost(), 0);
}

TEST_F(CacheKeeperTest, DestroyingTheKeeperWhileAnEntryIsHeldLeavesTheHolderSafe) {
    ScriptedExtendedCache* onA = scripted("onA");
    onA->holdCost = 5;
    std::unique_ptr<TestKeeper> keeper(new TestKeeper(lowest, 100, 1000, false, &clock));
    keeper->setCache(*a, onA);
    ASSERT_TRUE(keeper->runMaintainer());
    CacheLock& held = a->getCacheLock(personId(1), true);
    keeper.reset();
    EXPECT_FALSE(composed(*a).getStrategySelector()->select().hasMaintainer());
    held.rmLock(); // the keeper is gone: the report goes nowhere
    // The connection keeps a cache it can use and destroy.
    a->getCacheLock(personId(2), true).rmLock();
}

TEST_F(CacheKeeperTest, ADestroyedConnectionReleasesItself) {
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    keeper.setStrategy(*a, Strategy::lazy);
    keeper.setStrategy(*b, Strategy::lazy);
    CacheKeeper::wakeUpMntr(linkOf(*a), 5);
    CacheKeeper::wakeUpMntr(linkOf(*b), 2);
    a.reset();
    EXPECT_EQ(keeper.getTotalCost(), 2);
    EXPECT_FALSE(keeper.pass(0)); // the next pass visits only b
}

TEST_F(CacheKeeperTest, CachesThatAreNotMultiThreadedAndTheThreadExcludeEachOther) {
    Watchdog dog(30);
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    ScriptedExtendedCache* single = scripted("single");
    single->multiThreaded = false;
    ASSERT_TRUE(keeper.runMaintainer());
    EXPECT_THROW(keeper.setCache(*a, single), ZorvNotSupportedException);
    EXPECT_FALSE(keeper.isRegistered(*a));
    EXPECT_TRUE(keeper.stopMaintainer());
    keeper.setCache(*a, single);
    EXPECT_THROW(keeper.runMaintainer(), ZorvNotSupportedException);
    EXPECT_FALSE(keeper.isMaintainerRunning());
    // Passes on the calling thread still step it.
    keeper.pass(100);
    EXPECT_EQ(single->steps, 1);
}

TEST_F(CacheKeeperTest, BackgroundWritesJoinTheApplicationsTransaction) {
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    ScriptedExtendedCache* c = scripted("c");
    keeper.setCache(*a, c);
    a->sqlNonQueryNoCache("CREATE TABLE background (x INTEGER)");
    a->commit();
    c->pendingSteps = 1;
    // An asynchronous write, as an ARC cache's step does it: through the
    // connection the cache is bound to.
    c->onStep = [&] {
        if (c->pendingSteps > 0) c->getConnection().sqlNonQuery("INSERT INTO background VALUES (1)");
    };
    keeper.pass(100);
    a->rollback();
    EXPECT_EQ(count("background"), 0);
    c->pendingSteps = 1;
    keeper.pass(100);
    a->commit();
    EXPECT_EQ(count("background"), 1);
}

// A pass that a report runs on the reporting thread writes through the
// reporter's connection only. The reporter's transaction holds the
// database's write lock (SQLite; on a server, row locks), which a write
// through another connection waits for: the whole busy timeout (10 s by
// default) and then fails, since the thread that could end the transaction
// is the one waiting. That connection's entries that need no write are
// still evicted; the dirty one is left to a pass that may write it.
TEST_F(CacheKeeperTest, AReportPassWritesThroughNoConnectionButTheReporters) {
    Watchdog dog(60);
    // Were the write tried, it would fail soon instead of after 10 s.
    if (auto* lite = dynamic_cast<SqliteDatabase*>(&db->getInner())) lite->setBusyTimeout(100);
    std::unique_ptr<Connection> raw(db->getInner().getConnection("c"));
    auto* counting = new CountingConnection(*raw);
    CachedConnection c(counting, new ComposedCache(), *db);
    c.setAutoCommit(false);
    TestKeeper keeper(lowest, cacheValueMax, 3, false); // the system clock, which release times read
    keeper.setCache(*a, new VoidCache());
    const OidType first = storedPerson("first");
    const OidType second = storedPerson("second");
    storedPerson("other");
    auto* arc = new ArcCache<ArcCacheMap>(lowest, cacheValueMax, Strategy::lazy);
    keeper.setCache(c, arc);
    DbPtr<app::Person>(&c, second).read();       // clean, given back first: the worst
    DbPtr<app::Person>(&c, first).write()->age = 31; // dirty, left for the commit
    ASSERT_EQ(keeper.getTotalCost(), 2);

    a->sqlNonQueryNoCache("UPDATE \"Person\" SET age = 50 WHERE name = 'other'"); // a's transaction writes
    counting->reset();
    CacheKeeper::wakeUpMntr(linkOf(*a), 3); // a's report, above the hard limit
    EXPECT_EQ(counting->total(), 0) << "a pass on a's thread wrote through c";
    EXPECT_EQ(arc->getActiveCost(), 1) << "the clean entry is evicted all the same";
    // Idle among the entries a pass may write, not parked after a write
    // that waited for a's lock and failed (an id draw or BEGIN on SQLite).
    const ArcCacheBase::Counters left = arc->counters();
    EXPECT_EQ(left.rClean + left.fClean, 1);
    EXPECT_EQ(keeper.getTotalCost(), 4);

    a->commit();
    CacheKeeper::wakeUpMntr(linkOf(c), 0); // c's own report writes through c
    EXPECT_EQ(counting->count("UPDATE"), updatesOfWrite(1)); // the serial id's claim and the person's row
    EXPECT_EQ(arc->getActiveCost(), 0);
    EXPECT_EQ(keeper.getTotalCost(), 3);
    c.commit();
    EXPECT_EQ(count("Person", "name = 'first' AND age = 31"), 1);
    EXPECT_EQ(count("Person", "name = 'other' AND age = 50"), 1);
}

// ---------------------------------------------------------------- closed connections and owned caches

// A cache that has an owner already (a connection, a selector of another
// keeper or of a released registration, the cached database's prototype) is
// refused however unbound it is: taken, it had two owners and was deleted
// twice. A connection's own cache, registered inside itself, would route
// every call back into itself for ever.
TEST_F(CacheKeeperTest, ACacheThatHasAnOwnerIsRefusedEvenUnbound) {
    Watchdog dog(30);
    std::vector<std::unique_ptr<CachedConnection>> others;
    TestKeeper other(lowest, 100, 1000, false, &clock);
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    keeper.setStrategy(*b, Strategy::lazy);
    auto closedConnection = [&]() -> CachedConnection& {
        others.emplace_back(db->getCachedConnection("c" + std::to_string(others.size())));
        return *others.back();
    };
    struct Case {
        const char* what;
        std::function<Cache*()> owned;
    } cases[] = {
        {"a closed connection's own cache",
         [&]() -> Cache* {
             CachedConnection& c = closedConnection();
             c.close();
             return &c.getCache();
         }},
        {"a cache another keeper registered with a closed connection",
         [&]() -> Cache* {
             CachedConnection& c = closedConnection();
             Cache* cache = scripted("other's");
             other.setCache(c, cache);
             c.close();
             return cache;
         }},
        {"a plain cache another keeper wrapped for a closed connection",
         [&]() -> Cache* {
             CachedConnection& c = closedConnection();
             Cache* cache = new RecordingCache(journal, "other's plain");
             other.setCache(c, personType(), cache);
             c.close();
             return cache;
         }},
        {"a cache of a connection this keeper released, since closed",
         [&]() -> Cache* {
             CachedConnection& c = closedConnection();
             Cache* cache = scripted("released");
             keeper.setCache(c, cache);
             keeper.releaseConnection(c);
             c.close();
             return cache;
         }},
        {"the cached database's prototype", [&]() -> Cache* { return &db->getPrototype(); }},
        {"the connection's own cache", [&]() -> Cache* { return &b->getCache(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefusedToB(keeper, c.owned());
    }
    keeper.setCache(*b, new VoidCache()); // b is whole
    EXPECT_EQ(messageOf<ZorvException>([&] { b->getCacheLock(personId(999), true); }).find("No connection"),
              std::string::npos); // bound: the load itself finds no row
    others.clear(); // each deletes its caches, once
    EXPECT_EQ(journal.liveCaches, 0);
}
