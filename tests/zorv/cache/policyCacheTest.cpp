// Behaviour the ARC and LRU caches share through their common core, one test
// body for every form of both policies: which entries eviction may take,
// revalidation of object-id objects under the timestamp reading strategy,
// what a delete does in each state of the entry, the write each state gets
// from updateDirty and clear, and what a failing background write leaves
// behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "arcCacheFixture.h"
#include "failingAllocations.h"
#include "lruCacheFixture.h"
#include "support/watchdog.h"
#include "zorv/cache/policy/readHoldTable.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/timeStamp.h"

using namespace zorv;
using namespace zorvtest;

namespace {

struct AnyForm {
    bool lru;
    int form; // an ArcForm or an LruForm
    bool threaded;
    const char* name;
};

void PrintTo(const AnyForm& f, std::ostream* os) { *os << f.name; }

std::unique_ptr<PolicyCacheBase> makeAny(AnyForm f, long minValue, long maxCost, const Strategy& strat) {
    if (f.lru) return makeLru(static_cast<LruForm>(f.form), minValue, maxCost, strat);
    return makeArc(static_cast<ArcForm>(f.form), minValue, maxCost, strat);
}

class PolicyOps : public PolicyCacheFixture<PolicyCacheBase, AnyForm, makeAny>,
                  public ::testing::WithParamInterface<AnyForm> {
protected:
    // A strategy with a listener, so the cache leaves its background work to
    // the test's maintainer steps.
    PolicyCacheBase& make(long maxCost, const Strategy& like) {
        strat.reset(new Strategy(reportingTo(reports, like)));
        return build(GetParam(), maxCost, *strat);
    }
    void read(const PersIdentification& id) { cache->getCacheLock(id, true).rmLock(); }
    bool held(const PersIdentification& id) {
        int side = 0;
        bool isHeld = false;
        return cache->describe(id, side, isHeld) && isHeld;
    }
    // Maintainer steps until one reports nothing left; the steps that did.
    int stepAll() {
        int steps = 0;
        long change = 0;
        while (cache->maintainerStep(change)) ++steps;
        return steps;
    }

    // A person stored without the cache; its identity.
    PersIdentification storedPerson(const std::string& name, int age) {
        app::Person p;
        p.name = name;
        p.age = age;
        PersIdentification id(TypeDesc<app::Person>::getType());
        id.initIdentity(*conn, p);
        id.insert(*conn, p);
        return PersIdentification(TypeDesc<app::Person>::getType(), id.getOid(), false);
    }
    // Another writer's update of the person: a new serial id.
    void updateElsewhere(const PersIdentification& id, int age) {
        std::unique_ptr<DatabaseObject> obj(id.load(*conn, true, false));
        dynamic_cast<app::Person&>(*obj).age = age;
        id.update(*conn, *obj);
    }
    int ageIn(const PersIdentification& id) {
        CacheLock& lock = cache->getCacheLock(id, true);
        const int age = dynamic_cast<app::Person&>(lock.getObject()).age;
        lock.rmLock();
        return age;
    }

    // A stored account loaded and released: idle and clean.
    PersIdentification loaded(const std::string& number, double balance) {
        PersIdentification id = store(number, balance);
        read(id);
        return id;
    }

    bool isArc() const { return !GetParam().lru; }
    // The figures both policies keep; evicted: ARC ghosts, LRU dropped entries.
    struct Figures {
        long idle, held, evicted, detached, indexed;
    };
    Figures figures() {
        if (isArc()) {
            const ArcCacheBase::Counters c = arcCounts();
            return {c.rActiveCnt + c.fActiveCnt, c.rLockedCnt + c.fLockedCnt, c.rHistCnt + c.fHistCnt, c.detached,
                    c.indexed};
        }
        const LruCacheBase::Counters c = dynamic_cast<LruCacheBase&>(*cache).counters();
        return {c.activeCnt, c.lockedCnt, c.zombies, c.detached, c.indexed};
    }
    // An ARC cache's own figures, where a test pins its sides.
    ArcCacheBase::Counters arcCounts() { return dynamic_cast<ArcCacheBase&>(*cache).counters(); }

    // The text of a lookup of a doomed entry: it names the object.
    static std::string notPresent(const PersIdentification& id) {
        return "Item not present: " + id.toString() + " (its delete is pending)";
    }
    // A lookup of a doomed entry: "Item not present", as the policy's
    // exception (ARC: ZorvNotFoundException; LRU: a plain ZorvException).
    void expectNotPresent(const PersIdentification& id) {
        try {
            cache->getCacheLock(id, true);
            ADD_FAILURE() << "a doomed entry was handed out";
        } catch (const ZorvNotFoundException& e) {
            EXPECT_TRUE(isArc()) << "the LRU caches report a pending delete as a plain ZorvException";
            EXPECT_EQ(notPresent(id), e.what());
        } catch (const ZorvException& e) {
            EXPECT_FALSE(isArc()) << "the ARC caches report a pending delete as ZorvNotFoundException";
            EXPECT_EQ(notPresent(id), e.what());
        }
    }

    // The cost changes reported so far, summed.
    long reportedTotal() const {
        long total = 0;
        for (long change : reports.changes) total += change;
        return total;
    }
    // Runs act with the allocation after `skip` others of the calling
    // thread failing (once); true when act failed. allPassed: act ran
    // without reaching that allocation.
    static bool failedOutOfMemory(long skip, const std::function<void()>& act, bool& allPassed) {
        zorvtest::failAllocationAfter(skip);
        try {
            act();
            allPassed = zorvtest::disarmAllocationFailure();
            return false;
        } catch (const std::exception&) {
            zorvtest::disarmAllocationFailure();
            allPassed = false;
            return true;
        }
    }

    Reports reports;
    std::unique_ptr<Strategy> strat;
};

} // namespace

TEST_P(PolicyOps, HeldEntriesAreNeverEvicted) {
    make(2, Strategy::lazy);
    const PersIdentification a = store("A", 1), b = store("B", 2), c = store("C", 3);
    CacheLock& la = cache->getCacheLock(a, false);
    CacheLock& lb = cache->getCacheLock(b, false);
    addToBalance(la, 10);
    ran();
    // Over maxCost with every other entry held: C comes in, nothing goes.
    CacheLock& lc = cache->getCacheLock(c, true);
    EXPECT_EQ("SELECT=1", ran());
    EXPECT_EQ(0, cache->removeWorst()) << "nothing idle to evict";
    EXPECT_EQ("", ran()) << "a held entry is never written by eviction";
    EXPECT_TRUE(held(a));
    EXPECT_TRUE(held(b));
    EXPECT_EQ(3, cache->getLockedCost());
    // Once C is given back it is the only idle entry: its release, still
    // over maxCost, evicts it (clean, unwritten).
    lc.rmLock();
    EXPECT_EQ("", ran());
    EXPECT_EQ(2, cache->getLockedCost());
    EXPECT_EQ(0, cache->getActiveCost());
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(a));
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(b));
    EXPECT_NE(CacheItemBase::ST_ADULT, stateOf(c));
    lb.rmLock();
    la.rmLock();
    cache->updateDirty();
    EXPECT_EQ((std::vector<std::string>{"A=11.0", "B=2.0", "C=3.0"}), balances());
}

// A hit of an idle clean entry leaves it in its list, and its release only
// records the time: the entry must still never be evicted while held, be
// the newest once given back, and leave the list when it leaves the index.
TEST_P(PolicyOps, AnEntryAHitLeftInItsListIsEvictedByItsLastReleaseOnly) {
    make(2, Strategy::lazy);
    const PersIdentification a = loaded("A", 1), b = loaded("B", 2), c = store("C", 3), d = store("D", 4);
    ran();
    // A, released longest ago, is held by a hit: B is the oldest idle entry.
    CacheLock& la = cache->getCacheLock(a, true);
    EXPECT_EQ("", ran());
    read(c);
    EXPECT_EQ("SELECT=1", ran());
    EXPECT_TRUE(held(a));
    EXPECT_NE(CacheItemBase::ST_ADULT, stateOf(b)) << "the held entry is passed over, the idle one behind it goes";
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(c));
    EXPECT_EQ(1, figures().held);
    EXPECT_EQ(1, figures().idle);
    // Given back after C was: A is newer than C, so D's load evicts C (in
    // an ARC cache C is alone on the recency side, which loses).
    la.rmLock();
    read(d);
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(a));
    EXPECT_NE(CacheItemBase::ST_ADULT, stateOf(c));
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(d));
    EXPECT_EQ(2, figures().idle);
    if (isArc()) {
        const ArcCacheBase::Counters k = arcCounts();
        EXPECT_EQ(1, k.fClean) << "A, hit while on the recency side, is idle on the frequency side";
        EXPECT_EQ(1, k.rClean);
    }
    // Read many times, A stays the newest: D is released longest ago.
    for (int i = 0; i < 3; ++i) read(a);
    read(b);
    EXPECT_NE(CacheItemBase::ST_ADULT, stateOf(d));
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(a));

    // Held through a hit, A is deleted, and B dropped by a rollback: both
    // leave their list with the index, and their last releases free them.
    ran();
    CacheLock& ha = cache->getCacheLock(a, true);
    CacheLock& hb = cache->getCacheLock(b, true);
    EXPECT_EQ("", ran());
    cache->dbDelete(a);
    EXPECT_EQ(1, figures().detached);
    EXPECT_EQ(0, figures().idle);
    cache->removeAll();
    EXPECT_EQ(2, figures().detached);
    EXPECT_EQ(0, figures().indexed);
    ha.rmLock();
    hb.rmLock();
    EXPECT_EQ(0, figures().detached);
    EXPECT_EQ(0, figures().idle + figures().held);
    EXPECT_EQ(0, cache->getActiveCost() + cache->getLockedCost());
    cache->clear();
    EXPECT_EQ("", ran()) << "the rollback forgot the pending delete";
}

// An eviction that may not write (a keeper's pass on a thread whose own
// transaction may hold the lock that write would wait for) takes a clean
// victim as removeWorst does, and leaves one that needs a write where it is,
// still counted; removeWorst then writes and takes it.
TEST_P(PolicyOps, AnEvictionThatMayNotWriteLeavesAVictimThatNeedsAWrite) {
    struct Case {
        const char* victim;
        std::function<void(const PersIdentification&)> enter; // the only entry, idle afterwards
        long unwritten;      // what removeWorstUnwritten frees
        const char* written; // what removeWorst then writes
    };
    const Case cases[] = {
        {"clean", [&](const PersIdentification& id) { read(id); }, -1, ""},
        {"changed",
         [&](const PersIdentification& id) {
             CacheLock& lock = cache->getCacheLock(id, false);
             addToBalance(lock, 1);
             lock.rmLock();
         },
         0, "UPDATE=1"},
        {"new", [&](const PersIdentification& id) { enterNew(id, "new", 3).rmLock(); }, 0, "INSERT=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.victim);
        make(100, Strategy::lazy);
        const PersIdentification id = std::string(c.victim) == "new" ? idOf(c.victim) : store(c.victim, 2);
        c.enter(id);
        ran();
        EXPECT_EQ(c.unwritten, cache->removeWorstUnwritten());
        EXPECT_EQ("", ran());
        EXPECT_EQ(1 + c.unwritten, cache->getActiveCost());
        if (c.unwritten != 0) continue;
        EXPECT_EQ(-1, cache->removeWorst());
        EXPECT_EQ(c.written, ran());
        EXPECT_EQ(0, cache->getActiveCost());
    }
}

TEST_P(PolicyOps, AHitEvictsIdleEntriesThatAgedBelowMinValue) {
    // minValue -250 ms: an entry idle for longer is worth less than that.
    // Wide enough that storing and reading two objects on a loaded machine
    // (PostgreSQL under a parallel suite) stays inside it.
    const long minValue = -250000;
    strat.reset(new Strategy(reportingTo(reports, Strategy::lazy)));
    build(GetParam(), 100, *strat, minValue);
    const PersIdentification old = store("A", 1), fresh = store("B", 2);
    read(old);
    read(fresh);
    EXPECT_EQ("SELECT=2", ran());
    EXPECT_EQ(2, cache->getActiveCost()) << "both young enough";
    const TimeStamp released = TimeStamp::now();
    while (TimeStamp::now() - released <= -2 * minValue) {
        std::this_thread::sleep_for(std::chrono::microseconds(-minValue));
    }
    // The hit on B finds both idle entries too old; B is held then and
    // released anew, A goes.
    read(fresh);
    EXPECT_EQ("", ran());
    EXPECT_EQ(1, cache->getActiveCost());
    EXPECT_NE(CacheItemBase::ST_ADULT, stateOf(old));
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(fresh));
    // Within its limits a hit evicts nothing.
    read(fresh);
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(fresh));
    EXPECT_EQ(1, cache->getActiveCost());
}

// Imposing limits by value evicts exactly the idle entries whose value is
// below the minimum, whether the cache answers from its idle floor or looks
// at its lists: none under a minimum in the past, all under one above the
// greatest value.
TEST_P(PolicyOps, LimitsByValueEvictExactlyTheEntriesBelowTheMinimum) {
    const struct {
        const char* name;
        long minValue;
        long left; // idle entries left
    } cases[] = {
        {"the lowest minimum", cacheValueMin, 2},
        {"an hour ago", -3600L * 1000000L, 2},
        {"a second ahead", 1000000L, 0},
        {"the greatest value", cacheValueMax, 0},
        {"above the greatest value", cacheValueMax + 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runScript(*conn, {"DELETE FROM \"Account\""});
        make(100, Strategy::lazy);
        loaded("A", 1);
        loaded("B", 1);
        // Met afterwards, except by a minimum above every value there is.
        EXPECT_EQ(c.minValue <= cacheValueMax, cache->imposeLimits(c.minValue, 100));
        EXPECT_EQ(c.left, figures().idle);
    }
}

TEST_P(PolicyOps, AReleasedEntryNeverLooksYoungerThanItIs) {
    make(100, Strategy::lazy);
    const PersIdentification a = store("A", 1);
    for (int i = 0; i < 3; ++i) {
        read(a);
        // Its value is its release time minus now: a release time ahead of
        // the clock would keep it from ageing below minValue in time.
        EXPECT_LE(cache->getWorstValue(TimeStamp::now()), 0) << "release " << i;
    }
}

TEST_P(PolicyOps, AReleaseOverTheLimitsEvictsAndReportsThroughItsEntrysStrategy) {
    make(1, Strategy::lazy);
    const PersIdentification a = store("A", 1), b = store("B", 2);
    CacheLock& la = cache->getCacheLock(a, true);
    CacheLock& lb = cache->getCacheLock(b, true);
    EXPECT_EQ((std::vector<long>{1, 1}), reports.changes) << "two loads, nothing idle to evict";
    EXPECT_EQ(2, cache->getLockedCost());
    // Given back over maxCost 1, A is the only idle entry: its release
    // reports the use (0), then the eviction (-1).
    la.rmLock();
    EXPECT_EQ((std::vector<long>{1, 1, 0, -1}), reports.changes);
    EXPECT_NE(CacheItemBase::ST_ADULT, stateOf(a));
    EXPECT_EQ(0, cache->getActiveCost());
    // Within the limits a release reports the use alone.
    lb.rmLock();
    EXPECT_EQ((std::vector<long>{1, 1, 0, -1, 0}), reports.changes);
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(b));
    EXPECT_EQ(1, cache->getActiveCost());
}

// An eviction is done once its victim is written and has lost its object:
// running out of memory after that (an ARC cache trimming its ghosts)
// neither fails the eviction nor keeps its cost from the listener, which
// follows the cache whichever allocation of a lookup over the limits fails.
TEST_P(PolicyOps, ALookupOverTheLimitsThatRunsOutOfMemoryReportsWhatLeft) {
    for (long attempt = 0;; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_LT(attempt, 10000);
        runScript(*conn, {"DELETE FROM \"Account\""});
        make(1, Strategy::lazy);
        reports.changes.clear();
        loaded("A", 1);
        const PersIdentification b = store("B", 2);
        bool allPassed = false;
        failedOutOfMemory(attempt, [&] { read(b); }, allPassed);
        EXPECT_EQ(cache->getActiveCost() + cache->getLockedCost(), reportedTotal());
        EXPECT_EQ(figures().idle, cache->getActiveCost());
        EXPECT_EQ(0, figures().held);
        cache->clear();
        if (allPassed) break;
    }
}

// A rollback that runs out of memory part-way still reports the cost of
// the entries that left, and a second one drops the rest.
TEST_P(PolicyOps, ARollbackThatRunsOutOfMemoryReportsWhatLeft) {
    for (long attempt = 0;; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_LT(attempt, 10000);
        runScript(*conn, {"DELETE FROM \"Account\""});
        make(10, Strategy::lazy);
        reports.changes.clear();
        for (const char* number : {"A", "B", "C", "D", "E"}) loaded(number, 1);
        bool allPassed = false;
        failedOutOfMemory(attempt, [&] { cache->removeAll(); }, allPassed);
        EXPECT_EQ(cache->getActiveCost() + cache->getLockedCost(), reportedTotal());
        EXPECT_EQ(figures().idle, figures().indexed);
        EXPECT_EQ(figures().idle, cache->getActiveCost());
        cache->removeAll();
        EXPECT_EQ(0, figures().indexed);
        if (allPassed) break;
    }
}

TEST_P(PolicyOps, EveryCommitWritesWhatChangedSinceTheLastOneAndNothingElse) {
    make(100, Strategy::lazy);
    const PersIdentification a = store("A", 1), b = store("B", 2), c = idOf("C"), d = store("D", 4);
    read(a);
    read(b);
    auto change = [this](const PersIdentification& id) {
        CacheLock& lock = cache->getCacheLock(id, false);
        addToBalance(lock, 1);
        lock.rmLock();
    };
    struct Step {
        const char* name;
        std::function<void()> act;
        const char* written;
    } steps[] = {
        {"loads only", [] {}, ""},
        {"nothing since", [] {}, ""},
        {"a change", [&] { change(a); }, "UPDATE=1"},
        {"reads only", [&] { read(a); }, ""},
        {"a write hold without a change", [&] { cache->getCacheLock(b, false).rmLock(); }, ""},
        {"a delete", [&] { cache->dbDelete(b); }, "DELETE=1"},
        {"a new object", [&] { enterNew(c, "C", 3).rmLock(); }, "INSERT=1"},
        {"a change of an object loaded for it", [&] { change(d); }, "UPDATE=1"},
        {"a change after a failed commit", [&] {
             change(a);
             failing->failNext(1);
             EXPECT_THROW(cache->updateDirty(), ZorvException);
         }, "UPDATE=1"},
        {"nothing since", [] {}, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        ran();
        cache->updateDirty();
        EXPECT_EQ(step.written, ran());
    }
    EXPECT_EQ((std::vector<std::string>{"A=3.0", "C=3.0", "D=5.0"}), balances());
}

// Under a load-locking strategy the cache keeps nothing past the end of the
// transaction: whatever was loaded, held for writing or made persistent
// leaves at the commit's write-back, written first where it changed.
TEST_P(PolicyOps, ALoadLockingStrategysEntriesLeaveAtEveryCommit) {
    make(100, Strategy(true, true, USDeferred, RSCache, nullptr, nullptr, &Strategy::constCost));
    const PersIdentification a = store("A", 1), b = store("B", 2), c = idOf("C");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        read(a);
        CacheLock& lock = cache->getCacheLock(b, false);
        addToBalance(lock, 1);
        lock.rmLock();
        if (round == 0) enterNew(c, "C", 3).rmLock();
        ran();
        cache->updateDirty();
        EXPECT_EQ(round == 0 ? "INSERT=1 UPDATE=1" : "UPDATE=1", ran());
        EXPECT_EQ(0, cache->indexedCount());
    }
    EXPECT_EQ((std::vector<std::string>{"A=1.0", "B=4.0", "C=3.0"}), balances());
}

// An operation that fails after entries left the cache still reports their
// cost, so a listener's total (a keeper's) keeps following what the cache
// holds: clear and updateDirty failing part-way, an immediate delete
// failing after its idle entry was counted off.
TEST_P(PolicyOps, AnOperationThatFailsAfterEntriesLeftReportsTheirCost) {
    enum Failing { CLEAR, UPDATE_DIRTY, DELETE };
    const struct {
        const char* name;
        Strategy like;
        Failing op;
    } cases[] = {
        {"clear, its second write refused", Strategy::lazy, CLEAR},
        {"updateDirty dropping load-locking entries, its second write refused",
         Strategy(true, true, USDeferred, RSCache, nullptr, nullptr, &Strategy::constCost), UPDATE_DIRTY},
        {"an immediate delete refused (which keeps its entry)", Strategy::eager, DELETE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(100, c.like); // the last case's cache goes, its changes written
        reports.changes.clear();
        runScript(*conn, {"DELETE FROM \"Account\""});
        std::vector<PersIdentification> ids;
        for (const char* number : {"A", "B", "C", "D"}) {
            ids.push_back(store(number, 1));
            // Changed, so that the walks write every entry.
            CacheLock& lock = cache->getCacheLock(ids.back(), c.op == DELETE);
            if (c.op != DELETE) addToBalance(lock, 1);
            lock.rmLock();
        }
        if (c.op == DELETE) {
            failing->failNext(1);
            EXPECT_THROW(cache->dbDelete(ids[0]), ZorvException);
        } else {
            hooked->hookBefore("UPDATE", 2, [this] { failing->failNext(1); });
            EXPECT_THROW(c.op == CLEAR ? cache->clear() : cache->updateDirty(), ZorvException);
        }
        long reported = 0;
        for (long change : reports.changes) reported += change;
        EXPECT_EQ(cache->getActiveCost() + cache->getLockedCost(), reported);
        if (c.op == DELETE) {
            EXPECT_EQ(4, cache->getActiveCost()) << "a refused delete takes nothing away";
        } else {
            EXPECT_LT(cache->getActiveCost(), 4) << "an entry left before the failure";
        }
    }
}

TEST_P(PolicyOps, TimestampReadingReloadsAnObjectIdObjectOnlyWhenItsSerialIdChanged) {
    make(10, Strategy(true, false, USDeferred, RSTimestamp, nullptr, nullptr, &Strategy::constCost));
    const PersIdentification id = storedPerson("Ann", 30);
    ran();
    EXPECT_EQ(30, ageIn(id));
    const std::string firstLoad = ran();
    EXPECT_NE("", firstLoad);
    struct Case {
        const char* name;
        const char* change; // SQL run beside the cache, or null
        int newAge;         // another writer's update (new serial id), or 0
        const char* statements;
        int age;
    } cases[] = {
        {"unchanged: the serial id is compared, nothing reloaded", nullptr, 0, "SELECT=1", 30},
        {"a row changed without a new serial id is not seen", "UPDATE \"Person\" SET age = 99", 0, "SELECT=1", 30},
        {"a new serial id reloads", nullptr, 41, nullptr, 41},
        {"and the reloaded object is current again", nullptr, 0, "SELECT=1", 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.change != nullptr) runScript(*conn, {c.change});
        if (c.newAge != 0) updateElsewhere(id, c.newAge);
        ran();
        EXPECT_EQ(c.age, ageIn(id));
        // A reload is the serial id check and then the first load's statements.
        const std::string reload = firstLoad == "SELECT=1" ? "SELECT=2" : "SELECT=1 " + firstLoad;
        EXPECT_EQ(c.statements != nullptr ? c.statements : reload, ran());
    }
    // A second hold while the first is kept checks nothing.
    CacheLock& first = cache->getCacheLock(id, true);
    ran();
    cache->getCacheLock(id, true).rmLock();
    EXPECT_EQ("", ran());
    first.rmLock();
}

// A revalidation whose statement fails otherwise than with a ZorvException
// (the driver out of memory) passes the failure on, and takes nothing with
// it: the entry is resident and idle again, not busy, not held, and a
// retry serves it.
TEST_P(PolicyOps, ARevalidationFailingOutOfMemoryEndsItsBusyPhaseAndGivesItsHoldBack) {
    const struct {
        const char* name;
        ReadingStrategy reading;
        int newAge;   // another writer's update before the lookup, or 0
        int failedAt; // the lookup's SELECT that runs out of memory
    } cases[] = {
        {"the reload of the database reading strategy", RSDatabase, 0, 1},
        {"the serial id check of the timestamp reading strategy", RSTimestamp, 0, 1},
        {"the reload after a changed serial id", RSTimestamp, 41, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(10, Strategy(true, false, USDeferred, c.reading, nullptr, nullptr, &Strategy::constCost));
        const PersIdentification id = storedPerson("Ann", 30);
        EXPECT_EQ(30, ageIn(id));
        if (c.newAge != 0) updateElsewhere(id, c.newAge);
        hooked->hookBefore("SELECT", c.failedAt, [] { throw std::bad_alloc(); });
        EXPECT_THROW(cache->getCacheLock(id, true), std::bad_alloc);
        ASSERT_EQ(CacheItemBase::ST_ADULT, stateOf(id)) << "the busy phase ended";
        EXPECT_FALSE(held(id));
        EXPECT_FALSE(cache->hasHeldEntries());
        EXPECT_EQ(0, figures().held);
        EXPECT_EQ(1, figures().idle);
        EXPECT_EQ(1, cache->getActiveCost());
        EXPECT_EQ(c.newAge != 0 ? c.newAge : 30, ageIn(id)) << "a retry serves the entry";
        CacheLock& write = cache->getCacheLock(id, false);
        write.rmLock();
        cache->clear();
    }
}

namespace {
// Whether nobody holds the lock of an identity's entry.
struct EntryLockDoor : PolicyCacheBase {
    static bool lockFree(PolicyCacheBase& c, const PersIdentification& id) {
        CacheItemBase* item = (c.*&EntryLockDoor::indexFind)(id);
        return item != nullptr && item->lock.isFree();
    }
};
} // namespace

// A further hold of an entry that runs out of memory recording its holder
// (the third hold of one entry needs room for it) takes no hold of the
// entry's lock: once the holds that were taken are given back, a writer
// gets the entry. Each allocation of the hold fails in turn.
TEST_P(PolicyOps, AHoldThatRunsOutOfMemoryTakesNoHoldOfTheEntrysLock) {
    const struct {
        const char* name;
        ReadingStrategy reading; // RSCache takes the quick hit, another the long way
        bool byAddLock;
    } cases[] = {
        {"a hit", RSCache, false},
        {"a lookup the long way", RSDatabase, false},
        {"addLock", RSCache, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runScript(*conn, {"DELETE FROM \"Account\""});
        make(10, Strategy(true, false, USDeferred, c.reading, nullptr, nullptr, &Strategy::constCost));
        const PersIdentification a = loaded("A", 1);
        for (long attempt = 0;; ++attempt) {
            SCOPED_TRACE(attempt);
            ASSERT_LT(attempt, 1000);
            CacheLock& first = cache->getCacheLock(a, true);
            CacheLock& second = cache->getCacheLock(a, true);
            bool allPassed = false;
            CacheLock* third = nullptr;
            failedOutOfMemory(attempt, [&] {
                third = c.byAddLock ? &second.addLock(true) : &cache->getCacheLock(a, true);
            }, allPassed);
            if (third != nullptr) third->rmLock();
            second.rmLock();
            first.rmLock();
            ASSERT_TRUE(EntryLockDoor::lockFree(*cache, a)) << "a hold without a holder was left";
            EXPECT_FALSE(held(a));
            EXPECT_EQ(0, figures().held);
            EXPECT_EQ(1, figures().idle);
            if (allPassed) break;
        }
        CacheLock& write = cache->getCacheLock(a, false);
        addToBalance(write, 1);
        write.rmLock();
        cache->clear();
        EXPECT_EQ(std::vector<std::string>{"A=2.0"}, balances());
    }
}

TEST_P(PolicyOps, EveryBusyPhaseEndsWhenTheDatabaseFails) {
    // A failed eviction: the victim stays resident, new and counted; the
    // operation that imposed the limits still succeeds.
    make(1, Strategy::lazy);
    const PersIdentification a = idOf("A"), b = idOf("B");
    enterNew(a, "A", 1).rmLock();
    failing->failNext(1);
    CacheLock& lb = enterNew(b, "B", 1);
    EXPECT_EQ(CacheItemBase::ST_BORN, stateOf(a));
    EXPECT_EQ(1, figures().idle);
    EXPECT_EQ(0, figures().evicted);
    EXPECT_EQ(2, cache->getActiveCost() + cache->getLockedCost()) << "both still counted";
    if (isArc()) {
        EXPECT_EQ(1, arcCounts().rActiveCnt);
        EXPECT_EQ(0, arcCounts().rHistCnt);
    }
    lb.rmLock();
    cache->updateDirty();
    EXPECT_EQ((std::vector<std::string>{"A=1.0", "B=1.0"}), balances());

    // A failed immediate write at release: idle again, still dirty.
    make(10, Strategy::eager);
    const PersIdentification c = loaded("C", 1);
    CacheLock& lc = cache->getCacheLock(c, false);
    addToBalance(lc, 1);
    failing->failNext(1);
    EXPECT_THROW(lc.rmLock(), ZorvException);
    EXPECT_EQ(1, figures().idle);
    EXPECT_EQ(0, figures().held);
    if (isArc()) {
        EXPECT_EQ(1, arcCounts().fActiveCnt);
    }
    EXPECT_FALSE(cache->hasHeldEntries());
    ran();
    cache->updateDirty();
    EXPECT_EQ("UPDATE=1", ran());

    // A failed deferred delete stays pending; a failed load leaves a dropped
    // entry that the next lookup loads again.
    make(10, Strategy::lazy);
    const PersIdentification d = loaded("D", 1);
    cache->dbDelete(d);
    failing->failNext(1);
    long change = 0;
    EXPECT_THROW(cache->maintainerStep(change), ZorvException);
    EXPECT_EQ(CacheItemBase::ST_DOOMED, stateOf(d));
    const PersIdentification e = store("E", 1);
    failing->failNext(1);
    EXPECT_THROW(cache->getCacheLock(e, true), ZorvException);
    EXPECT_EQ(CacheItemBase::ST_ZOMBIE, stateOf(e));
    CacheLock& le = cache->getCacheLock(e, true);
    EXPECT_EQ(1, balanceOf(le));
    EXPECT_EQ(1, figures().held);
    if (isArc()) {
        EXPECT_EQ(1, arcCounts().rLockedCnt);
    }
    le.rmLock();
}

namespace {
// A cost function that fails once when armed, as one that runs out of
// memory measuring an object does.
bool costFails = false;
long failingCost(DatabaseObject& obj) {
    if (costFails) {
        costFails = false;
        throw std::bad_alloc();
    }
    return Strategy::constCost(obj);
}
} // namespace

// A strategy's cost function that fails when an entry comes in fails the
// operation and leaves nothing behind: no busy entry, no hold, the object
// made persistent still the caller's; a retry succeeds.
TEST_P(PolicyOps, ACostFunctionThatFailsLeavesNoEntryBusy) {
    const struct {
        const char* name;
        const Strategy* like;
        bool load; // else makePersistent
    } cases[] = {
        {"a load", &Strategy::lazy, true},
        {"making persistent, deferred", &Strategy::lazy, false},
        {"making persistent, immediate", &Strategy::eager, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runScript(*conn, {"DELETE FROM \"Account\""});
        strat.reset(new Strategy(reportingTo(reports, *c.like, &failingCost)));
        build(GetParam(), 10, *strat);
        reports.changes.clear();
        const PersIdentification id = c.load ? store("A", 1) : idOf("A");
        ran();
        costFails = true;
        if (c.load) {
            EXPECT_THROW(cache->getCacheLock(id, true), std::bad_alloc);
        } else {
            std::unique_ptr<app::Account> fresh(newAccount("A", 1));
            EXPECT_THROW(cache->makePersistent(id, *fresh), std::bad_alloc);
            // Still the caller's: deleted here.
        }
        costFails = false;
        ASSERT_NE(CacheItemBase::ST_BUSY, stateOf(id));
        EXPECT_EQ(c.load ? "SELECT=1" : "", ran()) << "made persistent: measured before any write";
        EXPECT_FALSE(cache->hasHeldEntries());
        EXPECT_EQ(0, cache->getActiveCost() + cache->getLockedCost());
        EXPECT_EQ(0, reportedTotal());
        CacheLock& again = c.load ? cache->getCacheLock(id, true) : enterNew(id, "A", 1);
        EXPECT_EQ(1, balanceOf(again));
        again.rmLock();
        cache->clear();
        EXPECT_EQ(std::vector<std::string>{"A=1.0"}, balances());
    }
}

TEST_P(PolicyOps, MakePersistentOverLeftoverEntries) {
    make(10, Strategy::lazy);
    // Dropped: reused.
    const PersIdentification z = idOf("Z");
    EXPECT_THROW(cache->getCacheLock(z, true), ZorvNotFoundException) << "the load's own type";
    EXPECT_EQ(CacheItemBase::ST_ZOMBIE, stateOf(z));
    enterNew(z, "Z", 1).rmLock();
    EXPECT_EQ(CacheItemBase::ST_BORN, stateOf(z));
    // Doomed: the pending delete goes first.
    const PersIdentification d = loaded("D", 1);
    cache->dbDelete(d);
    ran();
    enterNew(d, "D", 7).rmLock();
    EXPECT_EQ("DELETE=1", ran());
    cache->updateDirty();
    EXPECT_EQ("INSERT=2", ran());
    EXPECT_EQ((std::vector<std::string>{"D=7.0", "Z=1.0"}), balances());
    // Evicted, its row still stored.
    make(1, Strategy::lazy);
    const PersIdentification g = loaded("G", 1);
    read(g);         // ARC: the frequency side
    loaded("H", 1); // evicts G
    if (isArc()) {
        // A ghost remembers that its row exists.
        EXPECT_EQ(CacheItemBase::ST_HIST, stateOf(g));
        EXPECT_THROW(enterNew(g, "G", 2), ZorvDuplicateKeyException);
    } else {
        // A dropped entry remembers nothing: the new object replaces it, and
        // the database refuses its insert.
        EXPECT_EQ(CacheItemBase::ST_ZOMBIE, stateOf(g));
        enterNew(g, "G", 2).rmLock();
        EXPECT_EQ(CacheItemBase::ST_BORN, stateOf(g));
        EXPECT_THROW(cache->updateDirty(), ZorvException);
        cache->removeAll();
    }
    EXPECT_EQ((std::vector<std::string>{"D=7.0", "G=1.0", "H=1.0", "Z=1.0"}), balances());
}

TEST_P(PolicyOps, HeldEntriesAreNeverWaitedForByTheirOwnThread) {
    make(10, Strategy::lazy);
    const PersIdentification a = loaded("A", 1);
    CacheLock& held = cache->getCacheLock(a, true);
    EXPECT_TRUE(cache->callingThreadHoldsEntry());
    EXPECT_THROW(cache->getCacheLock(a, false), ZorvIncorrectUsageException) << "conflicts with its own hold";
    EXPECT_THROW(cache->updateDirty(), ZorvIncorrectUsageException);
    // dbDelete detaches the held entry; the deletion goes on with a new one.
    cache->dbDelete(a);
    EXPECT_EQ(CacheItemBase::ST_DOOMED, stateOf(a));
    try {
        cache->getCacheLock(a, true);
        ADD_FAILURE() << "a doomed entry was handed out";
    } catch (const ZorvException& exc) {
        EXPECT_EQ(notPresent(a), exc.what());
        EXPECT_EQ(isArc(), dynamic_cast<const ZorvNotFoundException*>(&exc) != nullptr)
            << "ARC: not found; LRU: a plain ZorvException";
    }
    EXPECT_EQ(1, balanceOf(held)) << "the holder's handle stays valid";
    EXPECT_EQ(1, figures().detached);
    held.rmLock();
    EXPECT_EQ(0, figures().detached);
    EXPECT_EQ(0, figures().held);
    EXPECT_EQ(0, cache->getLockedCost());
    EXPECT_FALSE(cache->callingThreadHoldsEntry());
    const PersIdentification kept = loaded("K", 1);
    CacheLock& once = cache->getCacheLock(kept, true);
    once.rmLock();
    EXPECT_THROW(once.rmLock(), ZorvIncorrectUsageException) << "surplus rmLock";

    // removeAll drops held entries, unwritten; clear keeps them.
    const PersIdentification b = idOf("B");
    CacheLock& nb = enterNew(b, "B", 1);
    cache->removeAll();
    EXPECT_EQ(0, figures().indexed);
    EXPECT_TRUE(cache->hasHeldEntries());
    nb.rmLock();
    EXPECT_FALSE(cache->hasHeldEntries());
    const PersIdentification c = idOf("C");
    CacheLock& nc = enterNew(c, "C", 1);
    cache->clear();
    EXPECT_EQ(1, figures().indexed);
    EXPECT_EQ(1, figures().held) << "kept, counted as held";
    EXPECT_EQ(1, cache->getLockedCost());
    nc.rmLock();
    ran();
    cache->clear();
    EXPECT_EQ("INSERT=1", ran()) << "the kept entry; removeAll forgot the pending delete of A";
    EXPECT_EQ((std::vector<std::string>{"A=1.0", "C=1.0", "K=1.0"}), balances());
}

// A release reports after its hold is given back. A report that finds the
// cache without held entries deletes it there, as a cache keeper replacing
// the cache would: a release whose end still touches the cache (it imposes
// the limits, or took the long way) must count as a hold until that end is
// over; a quiet one touches the cache no more. (Touching a deleted cache
// shows under the address sanitizer, or as a crash.)
TEST_P(PolicyOps, ACacheWithoutHeldEntriesIsTouchedByNoReleaseAnyMore) {
    struct Asking {
        std::unique_ptr<PolicyCacheBase>* cache = nullptr;
        bool releasing = false;
        std::vector<bool> heldAtReport;
        static void wake(void* data, long) {
            Asking& a = *static_cast<Asking*>(data);
            if (!a.releasing) return;
            const bool held = (*a.cache)->hasHeldEntries();
            a.heldAtReport.push_back(held);
            if (held) return;
            a.releasing = false; // the release below reports too
            (*a.cache)->setConnection(nullptr);
            a.cache->reset();
        }
    };
    enum How { READ, WRITE, DETACHED };
    struct Case {
        const char* name;
        Strategy like;
        How how;
        long minValue;  // 0: the released entry is below it at once, and evicted
        bool heldAtEnd; // the release's end still touches the cache
    };
    const Case cases[] = {
        {"a clean read's quick release", Strategy::lazy, READ, cacheValueMin, false},
        {"a change written at its release", Strategy::eager, WRITE, cacheValueMin, true},
        {"a release that evicts by value", Strategy::lazy, READ, 0, true},
        {"the release of a detached entry", Strategy::lazy, DETACHED, cacheValueMin, true},
    };
    Asking asking; // outlives every cache built here: their strategies report to it
    asking.cache = &cache;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asking.heldAtReport.clear();
        strat.reset(new Strategy(c.like.getLoadWait(), c.like.getLoadLocking(), c.like.getUpdatingStrategy(),
                                 c.like.getReadingStrategy(), &asking, &Asking::wake, &Strategy::constCost));
        build(GetParam(), 10, *strat, c.minValue);
        runScript(*conn, {"DELETE FROM \"Account\""});
        const PersIdentification a = store("A", 1);
        CacheLock& lock = cache->getCacheLock(a, c.how == READ);
        if (c.how == WRITE) addToBalance(lock, 1);
        if (c.how == DETACHED) cache->dbDelete(a);
        asking.releasing = true;
        lock.rmLock();
        asking.releasing = false;
        ASSERT_FALSE(asking.heldAtReport.empty());
        for (bool held : asking.heldAtReport) EXPECT_EQ(c.heldAtEnd, held);
        if (c.heldAtEnd) {
            ASSERT_TRUE(cache);
            EXPECT_FALSE(cache->hasHeldEntries()) << "the end is over once rmLock returned";
        } else {
            EXPECT_FALSE(cache) << "deleted by the report";
        }
    }
    if (cache) cache->setConnection(nullptr);
    cache.reset(); // before asking goes
}

TEST_P(PolicyOps, DbDeleteByStateAndStrategy) {
    struct Case {
        const char* name;
        const Strategy* like;
        int setUp; // 0 absent, 1 new, 2 written
        const char* statements;
        int state;
        long report;
    } cases[] = {
        {"absent, deferred", &Strategy::lazy, 0, "", CacheItemBase::ST_DOOMED, 0},
        {"absent, immediate", &Strategy::eager, 0, "DELETE=1", CacheItemBase::ST_ZOMBIE, 0},
        {"new, never written", &Strategy::lazy, 1, "", -1, -1},
        {"written, deferred", &Strategy::lazy, 2, "", CacheItemBase::ST_DOOMED, -1},
        {"written, immediate", &Strategy::eager, 2, "DELETE=1", CacheItemBase::ST_ZOMBIE, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(10, *c.like);
        PersIdentification id = c.setUp == 2 ? loaded("A1", 1) : c.setUp == 0 ? store("A1", 1) : idOf("A1");
        if (c.setUp == 1) enterNew(id, "A1", 1).rmLock();
        ran();
        reports.changes.clear();
        cache->dbDelete(id);
        EXPECT_EQ(c.statements, ran());
        EXPECT_EQ(c.state, stateOf(id));
        EXPECT_EQ(std::vector<long>{c.report}, reports.changes);
        EXPECT_EQ(0, cache->getActiveCost());
        EXPECT_EQ(0, figures().idle + figures().held);
        if (c.state == CacheItemBase::ST_DOOMED) {
            expectNotPresent(id);
            EXPECT_THROW(cache->dbDelete(id), ZorvException) << "deleted twice";
            long change = 0;
            EXPECT_TRUE(cache->maintainerStep(change));
            EXPECT_EQ("DELETE=1", ran());
            EXPECT_EQ(-1, stateOf(id));
        }
        cache->cacheDelete(id);
        EXPECT_EQ("", ran());
        EXPECT_TRUE(balances().empty());
        runScript(*conn, {"DELETE FROM \"Account\""});
    }
}

// A delete written at once that the database refuses takes nothing away:
// the entry it would have removed stays, with its object and the change its
// holder has not written yet, whether that holder gives it back after the
// failure or while the DELETE runs.
TEST_P(PolicyOps, AFailedImmediateDeleteKeepsTheEntryAndItsHoldersChange) {
    struct Case {
        const char* name;
        bool held;             // a writer holds the entry when the delete begins
        bool releasedMeanwhile; // ... and gives it back while the DELETE runs
    } cases[] = {{"idle", false, false}, {"held", true, false}, {"given back meanwhile", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runScript(*conn, {"DELETE FROM \"Account\""});
        make(10, Strategy::eager);
        const PersIdentification x = loaded("X", 1);
        CacheLock* lock = nullptr;
        if (c.held) {
            lock = &cache->getCacheLock(x, false);
            addToBalance(*lock, 5);
        }
        if (c.releasedMeanwhile) hooked->hookBefore("DELETE", 1, [&] { lock->rmLock(); });
        failing->failStarting("DELETE", 1);
        ran();
        EXPECT_THROW(cache->dbDelete(x), ZorvException);
        EXPECT_EQ("", ran()) << "refused before it reached the database";
        EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(x)) << "still cached, not dropped";
        EXPECT_EQ(0, figures().detached);
        EXPECT_EQ(c.held && !c.releasedMeanwhile, held(x));
        if (c.held && !c.releasedMeanwhile) {
            lock->rmLock();
            EXPECT_EQ("UPDATE=1", ran()) << "the holder's change is written at its release";
        }
        cache->updateDirty();
        if (c.releasedMeanwhile) {
            EXPECT_EQ("UPDATE=1", ran()) << "given back detached, written at the commit";
        }
        EXPECT_EQ(std::vector<std::string>{c.held ? "X=6.0" : "X=1.0"}, balances());
        EXPECT_EQ(1, figures().idle);
        EXPECT_EQ(0, figures().held);
        EXPECT_EQ(1, cache->getActiveCost());
        CacheLock& again = cache->getCacheLock(x, true);
        EXPECT_EQ(c.held ? 6 : 1, balanceOf(again));
        again.rmLock();
    }
}

// A delete that runs out of memory takes nothing away either, whichever of
// its allocations fails: the entry stays in the index with its object, a
// held one with its holder, and the holder's change is written; once every
// allocation passes, the delete is done.
TEST_P(PolicyOps, ADeleteThatRunsOutOfMemoryKeepsTheEntryAndItsHoldersChange) {
    const struct {
        const char* name;
        const Strategy* like;
        bool held;
    } cases[] = {
        {"idle, deferred", &Strategy::lazy, false},
        {"idle, immediate", &Strategy::eager, false},
        {"held, deferred", &Strategy::lazy, true},
        {"held, immediate", &Strategy::eager, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (long attempt = 0;; ++attempt) {
            SCOPED_TRACE(attempt);
            ASSERT_LT(attempt, 10000);
            runScript(*conn, {"DELETE FROM \"Account\""});
            make(10, *c.like);
            const PersIdentification x = loaded("X", 1);
            CacheLock* lock = nullptr;
            if (c.held) {
                lock = &cache->getCacheLock(x, false);
                addToBalance(*lock, 5);
            }
            bool allPassed = false;
            const bool failed = failedOutOfMemory(attempt, [&] { cache->dbDelete(x); }, allPassed);
            if (failed) {
                ASSERT_EQ(CacheItemBase::ST_ADULT, stateOf(x)) << "still cached";
                EXPECT_EQ(c.held, held(x));
                EXPECT_EQ(0, figures().detached);
            }
            if (lock != nullptr) lock->rmLock();
            cache->updateDirty();
            if (failed) {
                EXPECT_EQ(std::vector<std::string>{c.held ? "X=6.0" : "X=1.0"}, balances());
                EXPECT_EQ(1, figures().idle);
                EXPECT_EQ(1, cache->getActiveCost());
            } else {
                // A failure after the delete was done (imposing the limits)
                // is only logged.
                EXPECT_TRUE(balances().empty());
            }
            EXPECT_EQ(0, figures().detached);
            EXPECT_EQ(0, figures().held);
            cache->clear();
            if (allPassed) break;
        }
    }
}

TEST_P(PolicyOps, WriteBackGivesEachStateItsWrite) {
    make(10, Strategy::lazy);
    const PersIdentification born = idOf("B");
    enterNew(born, "B", 1).rmLock();
    const PersIdentification changed = loaded("C", 1);
    CacheLock& c = cache->getCacheLock(changed, false);
    addToBalance(c, 1);
    c.rmLock();
    const PersIdentification clean = loaded("D", 1);
    const PersIdentification doomed = loaded("E", 1);
    cache->dbDelete(doomed);
    const PersIdentification dropped = idOf("Z");
    EXPECT_THROW(cache->getCacheLock(dropped, true), ZorvNotFoundException) << "the load's own type";
    EXPECT_EQ(CacheItemBase::ST_ZOMBIE, stateOf(dropped));
    ran();
    reports.changes.clear();
    cache->updateDirty();
    EXPECT_EQ("INSERT=1 UPDATE=1 DELETE=1", ran());
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(born));
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(clean));
    EXPECT_EQ(-1, stateOf(doomed));
    EXPECT_EQ(-1, stateOf(dropped));
    EXPECT_EQ(std::vector<long>{0}, reports.changes);
    cache->updateDirty();
    EXPECT_EQ("", ran()) << "nothing left to write";
    EXPECT_EQ((std::vector<std::string>{"B=1.0", "C=2.0", "D=1.0"}), balances());

    // clear writes what is owed and leaves nothing.
    CacheLock& d = cache->getCacheLock(clean, false);
    addToBalance(d, 5);
    d.rmLock();
    reports.changes.clear();
    cache->clear();
    EXPECT_EQ("UPDATE=1", ran());
    const Figures f = figures();
    EXPECT_EQ(0, f.indexed);
    EXPECT_EQ(0, f.idle + f.held + f.evicted + f.detached);
    EXPECT_EQ(0, cache->getActiveCost() + cache->getLockedCost());
    EXPECT_EQ(std::vector<long>{-3}, reports.changes);
    EXPECT_EQ((std::vector<std::string>{"B=1.0", "C=2.0", "D=6.0"}), balances());
}

TEST_P(PolicyOps, UnboundCacheSaysSo) {
    make(10, Strategy::lazy);
    cache->setConnection(nullptr);
    try {
        cache->getCacheLock(idOf("A"), true);
        FAIL();
    } catch (const ZorvIncorrectUsageException& exc) {
        EXPECT_STREQ("No connection is set. Call setConnection first.", exc.what());
    }
    cache->setConnection(failing.get());
}

// Only the multi-threaded forms have a background writer.
// The single-threaded form is used by one thread at a time, so nobody could
// give a hold back while a request waited for it: a request whose hold is
// taken in a conflicting mode raises, also when another thread took that
// hold (and left the cache) before, and changes nothing.
class SingleThreadedPolicyOps : public PolicyOps {};

TEST_P(SingleThreadedPolicyOps, ARequestWhoseHoldIsNotFreeRaisesInsteadOfWaiting) {
    make(10, Strategy::lazy);
    const PersIdentification a = loaded("A", 1);
    zorvtest::Watchdog watchdog(60); // a request that waits never ends
    CacheLock* written = nullptr;
    std::thread([&] { written = &cache->getCacheLock(a, false); }).join();
    EXPECT_THROW(cache->getCacheLock(a, true), ZorvIncorrectUsageException) << "a read while a write is held";
    EXPECT_THROW(written->addLock(true), ZorvIncorrectUsageException) << "a read added to a write";
    EXPECT_EQ(1, figures().held);
    written->rmLock(); // handed over: given back by this thread
    EXPECT_EQ(0, figures().held);
    CacheLock& read = cache->getCacheLock(a, true);
    bool refused = false;
    std::thread([&] {
        try {
            cache->getCacheLock(a, false);
        } catch (const ZorvIncorrectUsageException&) {
            refused = true;
        }
    }).join();
    EXPECT_TRUE(refused) << "a write while a read is held";
    EXPECT_EQ(1, balanceOf(read.addLock(true)));
    read.rmLock();
    read.rmLock();
    EXPECT_EQ(0, figures().held);
    cache->getCacheLock(a, false).rmLock();
    EXPECT_EQ(0, cache->getLockedCost());
}

class ThreadedPolicyOps : public PolicyOps {};

TEST_P(ThreadedPolicyOps, AFailingBackgroundWriteKeepsTheEntryDirtyUntilALaterWriteSucceeds) {
    struct Case {
        const char* name;
        bool isNew;
        bool stepFirst; // a maintainer step comes before the commit
        const char* statement;
    } cases[] = {
        {"changed, next step, commit", false, true, "UPDATE=1"},
        {"changed, commit", false, false, "UPDATE=1"},
        {"new, next step, commit", true, true, "INSERT=1"},
        {"new, commit", true, false, "INSERT=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runScript(*conn, {"DELETE FROM \"Account\""});
        make(10, Strategy::async);
        const PersIdentification id = c.isNew ? idOf("A") : store("A", 1);
        if (c.isNew) {
            enterNew(id, "A", 2).rmLock();
        } else {
            CacheLock& lock = cache->getCacheLock(id, false);
            addToBalance(lock, 1);
            lock.rmLock();
        }
        ran();
        failing->failNext(1);
        long change = 0;
        EXPECT_THROW(cache->maintainerStep(change), ZorvException);
        EXPECT_EQ("", ran()) << "the injected failure reached no database";
        EXPECT_EQ(c.isNew ? std::vector<std::string>{} : std::vector<std::string>{"A=1.0"}, balances());
        EXPECT_EQ(c.isNew ? CacheItemBase::ST_BORN : CacheItemBase::ST_ADULT, stateOf(id));
        EXPECT_EQ(1, cache->getActiveCost()) << "still resident and counted";
        EXPECT_FALSE(cache->hasHeldEntries());
        {
            CacheLock& lock = cache->getCacheLock(id, true);
            EXPECT_EQ(2, balanceOf(lock)) << "the change is kept in memory";
            EXPECT_TRUE(lock.getObject().isDirty());
            lock.rmLock();
        }
        ran();
        if (c.stepFirst) {
            // Asking again at every step would fail every later lookup's
            // step with the same error; the refused write waits for commit.
            EXPECT_EQ(0, stepAll()) << "a refused write is left to updateDirty";
            EXPECT_EQ("", ran());
        }
        cache->updateDirty();
        EXPECT_EQ(c.statement, ran());
        EXPECT_EQ(0, stepAll()) << "a written entry is not written again";
        EXPECT_EQ("", ran());
        EXPECT_EQ(std::vector<std::string>{"A=2.0"}, balances());
        EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(id));
        cache->updateDirty();
        EXPECT_EQ("", ran()) << "nothing left to write";
    }
}

// The dirty lists of a cache's shards, as their sentinels count them and as
// the total they share counts them (which tells without a lock whether the
// background writer has work).
// Whether the calling thread keeps a read hold of the lock's entry in its
// own record (the entry is shared), rather than a hold the entry counts.
bool keptByThisThread(const CacheLock& lock) {
    const ReadHoldTable::Record* mine = ReadHoldTable::current();
    if (mine == nullptr) return false;
    const std::uintptr_t bare = ReadHoldTable::valueOf(dynamic_cast<const CacheItemBase&>(lock));
    for (const auto& slot : mine->slot)
        if (slot.load() == bare) return true;
    return false;
}
bool thisThreadKeepsAnyHold() {
    const ReadHoldTable::Record* mine = ReadHoldTable::current();
    if (mine == nullptr) return false;
    for (const auto& slot : mine->slot)
        if (slot.load() != 0) return true;
    return false;
}

// A read of an idle, clean entry that the last release left shared takes a
// hold the reading thread keeps in its own record: it writes nothing the
// other readers of the entry read. Whatever must see holds counts it first,
// so it acts as any read hold: counted when the figures are asked for,
// refusing its own thread's write, never evicted, detached by a delete or a
// rollback with the handle still valid, and given back by another thread
// when handed over.
TEST_P(ThreadedPolicyOps, AReadHoldKeptByItsThreadActsAsAnyReadHold) {
    enum Then { COUNT, WRITE_BY_ITS_THREAD, DELETE, ROLLBACK, EVICT, RELEASE_ELSEWHERE };
    const struct {
        const char* name;
        Then then;
    } cases[] = {
        {"figures asked for", COUNT},
        {"a write asked for by its own thread", WRITE_BY_ITS_THREAD},
        {"deleted", DELETE},
        {"rolled back", ROLLBACK},
        {"over the limits", EVICT},
        {"given back by another thread", RELEASE_ELSEWHERE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(2, Strategy::lazy);
        runScript(*conn, {"DELETE FROM \"Account\""});
        const PersIdentification a = loaded("A", 1);
        read(a); // ARC: on the frequency side now, where a hit leaves it
        CacheLock& lock = cache->getCacheLock(a, true);
        ASSERT_TRUE(keptByThisThread(lock)) << "the read took a hold its thread keeps";
        EXPECT_TRUE(cache->callingThreadHoldsEntry());
        bool otherHolds = true;
        std::thread([&] { otherHolds = cache->callingThreadHoldsEntry(); }).join();
        EXPECT_FALSE(otherHolds);
        EXPECT_THROW(cache->updateDirty(), ZorvIncorrectUsageException) << "a commit while its thread holds";
        bool released = false;
        switch (c.then) {
        case COUNT:
            EXPECT_TRUE(held(a));
            EXPECT_EQ(1, figures().held);
            EXPECT_EQ(0, figures().idle);
            EXPECT_EQ(1, cache->getLockedCost());
            EXPECT_FALSE(keptByThisThread(lock)) << "counted by the entry now";
            break;
        case WRITE_BY_ITS_THREAD:
            EXPECT_THROW(cache->getCacheLock(a, false), ZorvIncorrectUsageException);
            break;
        case DELETE:
            cache->dbDelete(a);
            EXPECT_EQ(1, figures().detached);
            EXPECT_EQ(1, balanceOf(lock)) << "the holder's handle stays valid";
            break;
        case ROLLBACK:
            cache->removeAll();
            EXPECT_EQ(0, figures().indexed);
            EXPECT_TRUE(cache->hasHeldEntries());
            EXPECT_EQ(1, balanceOf(lock));
            break;
        case EVICT: {
            const PersIdentification b = loaded("B", 1);
            loaded("C", 1); // over the limit of 2: B goes, A is held
            EXPECT_TRUE(held(a));
            EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(a));
            EXPECT_NE(CacheItemBase::ST_ADULT, stateOf(b));
            EXPECT_EQ(1, balanceOf(lock));
            break;
        }
        case RELEASE_ELSEWHERE:
            std::thread([&] { lock.rmLock(); }).join();
            released = true;
            EXPECT_FALSE(thisThreadKeepsAnyHold()) << "its slot is free again";
            break;
        }
        if (!released) lock.rmLock();
        EXPECT_FALSE(thisThreadKeepsAnyHold());
        EXPECT_FALSE(cache->callingThreadHoldsEntry());
        EXPECT_FALSE(cache->hasHeldEntries());
        EXPECT_EQ(0, figures().held);
        EXPECT_EQ(0, cache->getLockedCost());
        if (c.then == COUNT || c.then == RELEASE_ELSEWHERE) {
            EXPECT_EQ(1, figures().idle);
            EXPECT_THROW(lock.rmLock(), ZorvIncorrectUsageException) << "surplus rmLock";
        }
    }
}

struct DirtyDoor : PolicyCacheBase {
    static long listed(PolicyCacheBase& c) {
        long n = 0;
        for (unsigned i = 0; i < (c.*&DirtyDoor::shards).count(); ++i)
            for (const CacheListSentinel& list : (c.*&DirtyDoor::shards)[i].dirtyList) n += list.listSize();
        return n;
    }
    static long total(PolicyCacheBase& c) { return (c.*&DirtyDoor::shards).dirtyTotal(); }
    static unsigned shardOf(PolicyCacheBase& c, const PersIdentification& id) {
        return (c.*&DirtyDoor::shardIndex)(id);
    }
};

// Dirty entries of several shards leave their lists every way: written by a
// step or a commit, parked after a failed write, taken by a hit, deleted,
// evicted. The shared total follows them: a total left above 0 would send
// the end of every later operation to a background writer with nothing to do.
TEST_P(ThreadedPolicyOps, TheDirtyListsSharedTotalFollowsTheirEntriesWhereverTheyGo) {
    PolicyCacheBase& c = make(6, Strategy::async);
    std::vector<PersIdentification> ids;
    std::set<unsigned> shards;
    for (const char* n : {"A", "B", "C", "D", "E", "F"}) {
        ids.push_back(store(n, 1));
        shards.insert(DirtyDoor::shardOf(c, ids.back()));
        CacheLock& lock = cache->getCacheLock(ids.back(), false);
        addToBalance(lock, 1);
        lock.rmLock();
    }
    ASSERT_GT(shards.size(), 1u) << "the accounts share one shard";
    ran();
    long change = 0;
    const struct {
        const char* name;
        std::function<void()> action;
        const char* statements;
        long dirty;
    } steps[] = {
        {"released dirty", [] {}, "", 6},
        {"a step writes the oldest", [&] { EXPECT_TRUE(cache->maintainerStep(change)); }, "UPDATE=1", 5},
        {"a failed write parks the next",
         [&] {
             failing->failNext(1);
             EXPECT_THROW(cache->maintainerStep(change), ZorvException);
         },
         "", 4},
        {"a hit takes one, its release brings it back", [&] { cache->getCacheLock(ids[2], true).rmLock(); }, "", 4},
        {"a delete", [&] { cache->dbDelete(ids[3]); }, "", 3},
        {"evictions take the oldest, clean then dirty",
         [&] {
             for (const char* n : {"G", "H", "I"}) read(store(n, 0));
         },
         "SELECT=3 UPDATE=1", 2},
        {"a commit writes the rest", [&] { cache->updateDirty(); }, "UPDATE=3 DELETE=1", 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        EXPECT_EQ(step.statements, ran());
        EXPECT_EQ(step.dirty, DirtyDoor::listed(c));
        EXPECT_EQ(step.dirty, DirtyDoor::total(c));
    }
}

// A step whose background write dropped a new entry of a load-locking
// strategy and whose pending delete then failed has passed the drop's cost
// change out when it throws: a keeper counts it.
TEST_P(ThreadedPolicyOps, AFailingStepHasPassedOutTheCostChangeOfItsEarlierUnits) {
    make(10, Strategy(true, true, USAsync, RSCache, nullptr, nullptr, &Strategy::constCost));
    const PersIdentification doomed = loaded("D", 1);
    cache->dbDelete(doomed);
    enterNew(idOf("N"), "N", 1).rmLock();
    failing->failStarting("DELETE", 1);
    long change = 0;
    EXPECT_THROW(cache->maintainerStep(change), ZorvException);
    EXPECT_EQ(-1, change) << "the new entry was inserted and dropped";
    EXPECT_EQ(0, cache->getActiveCost());
}

namespace {

const AnyForm allForms[] = {
    {false, static_cast<int>(ArcForm::STMap), false, "ArcSTMap"},
    {false, static_cast<int>(ArcForm::STHash), false, "ArcSTHash"},
    {false, static_cast<int>(ArcForm::MTMap), true, "ArcMTMap"},
    {false, static_cast<int>(ArcForm::MTHash), true, "ArcMTHash"},
    {true, static_cast<int>(LruForm::STMap), false, "LruSTMap"},
    {true, static_cast<int>(LruForm::STHash), false, "LruSTHash"},
    {true, static_cast<int>(LruForm::MTMap), true, "LruMTMap"},
    {true, static_cast<int>(LruForm::MTHash), true, "LruMTHash"},
};

// A user's own index type names the order of the walks (updateDirty, clear,
// removeAll): an ordered one by its own compare, across the shards too; a
// hashed one visits every entry once, in no promised order.
struct Descending {
    bool operator()(const PersIdentification& a, const PersIdentification& b) const { return b < a; }
};

template <class Cache>
struct WalkDoor : Cache {
    WalkDoor() : Cache(cacheValueMin, 1L << 40, Strategy::lazy) {}
    std::vector<PersIdentification> walk() {
        typename Cache::InspectLock still(*this);
        std::vector<CacheItemBase*> entries;
        this->indexEntries(entries);
        std::vector<PersIdentification> ids;
        for (const CacheItemBase* e : entries) ids.push_back(e->persId);
        return ids;
    }
};

class IndexWalks : public AccountFixture {
protected:
    // The walk of a cache of `ids`, read in the order given.
    template <class Cache>
    std::vector<PersIdentification> walkOf(const std::vector<PersIdentification>& ids) {
        WalkDoor<Cache> cache;
        cache.setConnection(conn.get());
        for (const PersIdentification& id : ids) cache.getCacheLock(id, true).rmLock();
        std::vector<PersIdentification> walk = cache.walk();
        cache.setConnection(nullptr);
        return walk;
    }
};

TEST_F(IndexWalks, AnOrderedIndexTypeOrdersTheWalksByItsOwnCompare) {
    std::vector<PersIdentification> ids;
    for (int i = 0; i < 60; ++i) ids.push_back(store("acc" + std::to_string((i * 37) % 60 + 100), i));
    std::vector<PersIdentification> descending = ids, ascending = ids;
    std::sort(descending.begin(), descending.end(), Descending());
    std::sort(ascending.begin(), ascending.end());
    typedef std::map<PersIdentification, ArcCacheItem*, Descending> UserArcMap;
    typedef std::map<PersIdentification, LruCacheItem*, Descending> UserLruMap;
    EXPECT_EQ(walkOf<ArcCacheST<UserArcMap>>(ids), descending);
    EXPECT_EQ(walkOf<ArcCache<UserArcMap>>(ids), descending);
    EXPECT_EQ(walkOf<LruCacheST<UserLruMap>>(ids), descending);
    EXPECT_EQ(walkOf<LruCache<UserLruMap>>(ids), descending);
    EXPECT_EQ(walkOf<ArcCacheST<ArcCacheMap>>(ids), ascending);
    EXPECT_EQ(walkOf<LruCache<LruCacheMap>>(ids), ascending);
    for (std::vector<PersIdentification> walk :
         {walkOf<ArcCacheST<ArcCacheHashMap>>(ids), walkOf<ArcCache<ArcCacheHashMap>>(ids)}) {
        std::sort(walk.begin(), walk.end());
        EXPECT_EQ(walk, ascending) << "every entry once";
    }
}

std::vector<AnyForm> threadedForms() {
    std::vector<AnyForm> forms;
    for (const AnyForm& f : allForms)
        if (f.threaded) forms.push_back(f);
    return forms;
}

std::vector<AnyForm> singleThreadedForms() {
    std::vector<AnyForm> forms;
    for (const AnyForm& f : allForms)
        if (!f.threaded) forms.push_back(f);
    return forms;
}

std::string nameOf(const ::testing::TestParamInfo<AnyForm>& info) { return info.param.name; }

} // namespace

INSTANTIATE_TEST_SUITE_P(Forms, PolicyOps, ::testing::ValuesIn(allForms), nameOf);
INSTANTIATE_TEST_SUITE_P(Forms, ThreadedPolicyOps, ::testing::ValuesIn(threadedForms()), nameOf);
INSTANTIATE_TEST_SUITE_P(Forms, SingleThreadedPolicyOps, ::testing::ValuesIn(singleThreadedForms()), nameOf);
