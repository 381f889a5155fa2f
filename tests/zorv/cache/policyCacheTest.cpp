// Behaviour the ARC and LRU caches share through their common core, one test
// body for every form of both policies: which entries eviction may take and
// when, the limits, what each commit writes, revalidation of object-id
// objects under the timestamp reading strategy, and what a failure (of the
// database, of memory, of a cost function) leaves behind. Holds, deletes,
// the write each state gets and the forms' own behaviour are in
// policyCacheHoldsTest.cpp.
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
#include "policyOpsFixture.h"
#include "support/watchdog.h"
#include "zorv/cache/policy/readHoldTable.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/timeStamp.h"

using namespace zorv;
using namespace zorvtest;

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

namespace {
// A cost function that gives what the test set.
long costToGive = 1;
long givenCost(DatabaseObject&) { return costToGive; }
} // namespace

// An entry counts its cost in 32 bits: a cost beyond them is refused as a
// failing cost function is, before anything changes, and the largest that
// fits is counted exactly (held, idle, and as reported to the listener).
TEST_P(PolicyOps, ACostBeyondThirtyTwoBitsIsRefusedAndTheLargestThatFitsCountedExactly) {
    const struct {
        const char* name;
        long cost;
        bool refused;
    } costs[] = {
        {"2^31", 2147483648L, true},
        {"2^32 + 1 (1 in 32 bits)", 4294967297L, true},
        {"-2^31 - 1", -2147483649L, true},
        {"2^31 - 1", 2147483647L, false},
    };
    for (bool load : {true, false}) {
        for (const auto& c : costs) {
            SCOPED_TRACE(std::string(load ? "a load, cost " : "making persistent, cost ") + c.name);
            runScript(*conn, {"DELETE FROM \"Account\""});
            strat.reset(new Strategy(reportingTo(reports, Strategy::lazy, &givenCost)));
            build(GetParam(), 1L << 40, *strat);
            reports.changes.clear();
            costToGive = 1;
            const PersIdentification id = load ? store("A", 1) : idOf("A");
            costToGive = c.cost;
            if (c.refused) {
                if (load) {
                    EXPECT_THROW(cache->getCacheLock(id, true), ZorvIncorrectUsageException);
                } else {
                    std::unique_ptr<app::Account> fresh(newAccount("A", 1));
                    EXPECT_THROW(cache->makePersistent(id, *fresh), ZorvIncorrectUsageException);
                }
                ASSERT_NE(CacheItemBase::ST_BUSY, stateOf(id));
                EXPECT_FALSE(cache->hasHeldEntries());
                EXPECT_EQ(0, cache->getActiveCost() + cache->getLockedCost());
                EXPECT_EQ(0, reportedTotal());
            } else {
                CacheLock& lock = load ? cache->getCacheLock(id, true) : enterNew(id, "A", 1);
                EXPECT_EQ(c.cost, cache->getLockedCost());
                lock.rmLock();
                EXPECT_EQ(c.cost, cache->getActiveCost());
                EXPECT_EQ(0, cache->getLockedCost());
                EXPECT_EQ(c.cost, reportedTotal());
            }
            costToGive = 1;
            cache->clear();
            EXPECT_EQ(0, cache->getActiveCost() + cache->getLockedCost());
            EXPECT_EQ(0, reportedTotal());
        }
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

INSTANTIATE_TEST_SUITE_P(Forms, PolicyOps, ::testing::ValuesIn(allForms), nameOf);
