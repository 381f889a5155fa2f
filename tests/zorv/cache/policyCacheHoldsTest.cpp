// Behaviour the ARC and LRU caches share through their common core, one test
// body for every form of both policies: holds (never waited for by their own
// thread, never touched after the last release), what a delete does in each
// state of the entry, the write each state gets from updateDirty and clear,
// what the single-threaded and the multi-threaded forms do of their own (a
// hold not free at once; a failing background write, kept read holds, the
// dirty lists' total), and the order of the walks an index type names.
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
#include "reentryCalls.h"
#include "support/refusal.h"
#include "support/watchdog.h"
#include "zorv/cache/policy/readHoldTable.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/timeStamp.h"

using namespace zorv;
using namespace zorvtest;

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
        reports.changes.clear();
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
        // A release while the entry was away reported its cost leaving: the
        // entry's return reports it back.
        EXPECT_EQ(cache->getActiveCost() + cache->getLockedCost(), reportedTotal())
            << "the listener's total follows the cache";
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

// A release that writes its entry at once runs its statement with no lock
// of the cache held, so a call into the cache from that statement's hook
// mostly goes ahead; one that would wait for the release to end (updateDirty
// waits for every hold, a rollback for a write under way) would wait for
// its own caller, which nobody else ends in this form: it is refused, and
// the release goes on.
TEST_P(SingleThreadedPolicyOps, ACallThatWouldWaitForTheReleaseItIsCalledFromIsRefused) {
    const struct {
        const char* call;
        bool refused;
        std::vector<std::string> after;
    } expected[] = {
        {"a lookup", false, {"A=2.0", "B=1.0"}},
        {"making persistent", false, {"A=2.0", "B=1.0", "N=1.0"}},
        {"a delete", false, {"A=2.0"}},
        {"updateDirty", true, {"A=2.0", "B=1.0"}},
        {"clear", false, {"A=2.0", "B=1.0"}},
        {"a rollback", true, {"A=2.0", "B=1.0"}},
        {"asking for held entries", false, {"A=2.0", "B=1.0"}},
    };
    const std::vector<CacheCall> calls = everyCacheCalls(idOf("N"));
    ASSERT_EQ(std::size(expected), calls.size());
    zorvtest::Watchdog watchdog(120); // a call that waits for itself never ends
    for (size_t i = 0; i < calls.size(); ++i) {
        const CacheCall& k = calls[i];
        ASSERT_STREQ(expected[i].call, k.name);
        SCOPED_TRACE(k.name);
        runScript(*conn, {"DELETE FROM \"Account\""});
        make(10, Strategy::eager);
        const PersIdentification a = loaded("A", 1);
        const PersIdentification b = loaded("B", 1);
        CacheLock& lock = cache->getCacheLock(a, false);
        addToBalance(lock, 1);
        std::string refused = "the hook did not run";
        hooked->hookBefore("UPDATE", 1, [&] { refused = refusalOf([&] { k.call(*cache, b); }); });
        lock.rmLock();
        EXPECT_EQ(expected[i].refused ? std::string(reentryRefusal) : std::string(), refused);
        EXPECT_EQ(expected[i].after, balances()) << "the release went on";
        EXPECT_FALSE(cache->hasHeldEntries());
        cache->updateDirty();
        EXPECT_EQ(expected[i].after, balances());
    }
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

// A call into the cache from a hook that its own write-back runs on the same
// thread (here a statement's; as well a strategy or an object's conversion)
// would wait for the lock that write-back holds, or in the single-threaded
// form, which takes no lock, change the lists and the index the walk is
// using: it is refused instead, and the write-back goes on once the hook
// has caught the refusal.
TEST_P(PolicyOps, ACallFromInsideItsOwnWriteBackIsRefusedInsteadOfWaitingForItself) {
    std::vector<CacheCall> calls = {
        {"a maintainer step",
         [](Cache& c, const PersIdentification&) {
             long change = 0;
             dynamic_cast<PolicyCacheBase&>(c).maintainerStep(change);
         }},
        {"an eviction", [](Cache& c, const PersIdentification&) { dynamic_cast<PolicyCacheBase&>(c).removeWorst(); }},
    };
    for (CacheCall& k : everyCacheCalls(idOf("N"))) calls.push_back(k);
    zorvtest::Watchdog watchdog(120); // a call that waits for itself never ends
    for (bool clearing : {false, true})
        for (const auto& k : calls) {
            SCOPED_TRACE(std::string(k.name) + (clearing ? ", inside clear" : ", inside updateDirty"));
            runScript(*conn, {"DELETE FROM \"Account\""});
            make(10, Strategy::lazy);
            const PersIdentification a = loaded("A", 1);
            const PersIdentification b = loaded("B", 1);
            {
                CacheLock& lock = cache->getCacheLock(a, false);
                addToBalance(lock, 1);
                lock.rmLock();
            }
            // Waiting for its delete until the walk has run that delete, so
            // a maintainer step has work that takes the lock at the walk's
            // first statement, whichever of the two the walk writes first.
            const PersIdentification d = loaded("D", 1);
            cache->dbDelete(d);
            std::string refused = "the hook did not run";
            bool called = false;
            const auto callOnce = [&] {
                if (!called) refused = refusalOf([&] { k.call(*cache, b); });
                called = true;
            };
            hooked->hookBefore("UPDATE", 1, callOnce);
            hooked->hookBefore("DELETE", 1, callOnce);
            if (clearing)
                cache->clear();
            else
                cache->updateDirty();
            EXPECT_EQ(reentryRefusal, refused);
            EXPECT_EQ((std::vector<std::string>{"A=2.0", "B=1.0"}), balances()) << "the write-back went on";
            EXPECT_FALSE(cache->hasHeldEntries());
        }
}

// The cost function of a strategy, which runs `costHook` at its next call
// (once) and costs every object 1.
namespace {
std::function<void()> costHook;
long hookedCost(DatabaseObject&) {
    const std::function<void()> run = std::move(costHook);
    costHook = nullptr;
    if (run) run();
    return 1;
}
} // namespace

// Database work on an entry runs with the cache's locks released, the entry
// busy (a load, a revalidation, an eviction's write, a delete, an insert at
// once) or its last release writing it; a call from that work's statement
// (a hook's, as well an object's conversion), or from the cost function a
// load measures its object with while the entry is still busy, that would
// wait for the same entry would wait for its own caller: it is refused, in
// every form, and the work goes on once the hook has caught the refusal.
// (The multi-threaded forms waited for ever, the single-threaded ones ended
// the process on the busy entry.)
TEST_P(PolicyOps, ACallForTheEntryOfItsOwnStatementIsRefusedInsteadOfWaitingForItself) {
    using Work = std::function<void(const PersIdentification& a, const PersIdentification& n)>;
    const auto reading = [](Cache& c, const PersIdentification& x) { c.getCacheLock(x, true).rmLock(); };
    const auto writing = [](Cache& c, const PersIdentification& x) { c.getCacheLock(x, false).rmLock(); };
    const auto erase = [](Cache& c, const PersIdentification& x) { c.dbDelete(x); };
    const auto commit = [](Cache& c, const PersIdentification&) { c.updateDirty(); };
    const auto rollback = [](Cache& c, const PersIdentification&) { c.removeAll(); };
    const struct {
        const char* work;
        const Strategy& like;
        const char* statement; // hooked; null: the cost function
        Work run;
        bool onNew; // the call asks for the new entry n, else for a
        std::vector<std::pair<const char*, std::function<void(Cache&, const PersIdentification&)>>> calls;
        std::vector<std::string> after;
        bool threadedOnly = false; // a background write
    } cases[] = {
        {"a load", Strategy::lazy, "SELECT",
         [this](const PersIdentification& a, const PersIdentification&) { read(a); }, false,
         {{"a read", reading}, {"a write", writing}, {"a delete", erase}, {"a rollback", rollback}},
         {"A=1.0"}},
        {"a load's cost function", Strategy::lazy, nullptr,
         [this](const PersIdentification& a, const PersIdentification&) { read(a); }, false,
         {{"a read", reading}, {"a write", writing}, {"a delete", erase}, {"a rollback", rollback}},
         {"A=1.0"}},
        {"a revalidation", Strategy::eager, "SELECT",
         [this](const PersIdentification& a, const PersIdentification&) { read(a); }, false,
         {{"a read", reading}, {"a rollback", rollback}},
         {"A=1.0"}},
        {"an eviction's write", Strategy::lazy, "UPDATE",
         [this](const PersIdentification& a, const PersIdentification&) {
             CacheLock& lock = cache->getCacheLock(a, false);
             addToBalance(lock, 1);
             lock.rmLock();
             cache->removeWorst();
         },
         false, {{"a read", reading}, {"a write", writing}, {"a delete", erase}, {"a rollback", rollback}},
         {"A=2.0"}},
        {"a background write", Strategy::async, "UPDATE",
         [this](const PersIdentification& a, const PersIdentification&) {
             CacheLock& lock = cache->getCacheLock(a, false);
             addToBalance(lock, 1);
             lock.rmLock();
             stepAll();
         },
         false, {{"a read", reading}, {"a write", writing}, {"a delete", erase}, {"a rollback", rollback}},
         {"A=2.0"}, true},
        {"a delete at once", Strategy::eager, "DELETE",
         [this](const PersIdentification& a, const PersIdentification&) { cache->dbDelete(a); }, false,
         {{"a read", reading}, {"a delete", erase}, {"a rollback", rollback}},
         {}},
        {"an insert at once", Strategy::eager, "INSERT",
         [this](const PersIdentification&, const PersIdentification& n) { enterNew(n, "N", 1).rmLock(); }, true,
         {{"a read", reading}, {"a rollback", rollback}},
         {"A=1.0", "N=1.0"}},
        {"a write at the last release", Strategy::eager, "UPDATE",
         [this](const PersIdentification& a, const PersIdentification&) {
             CacheLock& lock = cache->getCacheLock(a, false);
             addToBalance(lock, 1);
             lock.rmLock();
         },
         false, {{"a read", reading}, {"a write", writing}, {"updateDirty", commit}, {"a rollback", rollback}},
         {"A=2.0"}},
    };
    zorvtest::Watchdog watchdog(120); // a call that waits for itself never ends
    for (const auto& c : cases)
        for (const auto& k : c.calls) {
            if (c.threadedOnly && !GetParam().threaded) continue;
            SCOPED_TRACE(std::string(k.first) + " inside " + c.work);
            runScript(*conn, {"DELETE FROM \"Account\""});
            make(10, c.like, &hookedCost);
            const PersIdentification a = store("A", 1);
            const PersIdentification n = idOf("N");
            const bool loads = c.statement == nullptr || std::string(c.work) == "a load";
            if (!loads) read(a); // cached, idle and clean
            std::string refused = "the hook did not run";
            const auto hook = [&] { refused = refusalOf([&] { k.second(*cache, c.onNew ? n : a); }); };
            if (c.statement != nullptr)
                hooked->hookBefore(c.statement, 1, hook);
            else
                costHook = hook;
            c.run(a, n);
            costHook = nullptr;
            EXPECT_EQ(reentryRefusal, refused);
            EXPECT_EQ(c.after, balances()) << "the work went on";
            EXPECT_FALSE(cache->hasHeldEntries());
            EXPECT_EQ(0, cache->getLockedCost());
            // Sound after it: written back, and each object handed out again.
            cache->updateDirty();
            EXPECT_EQ(c.after, balances());
            for (const PersIdentification& id : {a, n})
                if (stateOf(id) == CacheItemBase::ST_ADULT || stateOf(id) == CacheItemBase::ST_BORN)
                    writing(*cache, id);
            EXPECT_FALSE(cache->hasHeldEntries());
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

// An entry the background writer wrote goes back among the clean idle
// entries of its side, at the place its release time gives it: counted
// where it lies, written once, and evicted after the entries released
// before it and before those released after it.
TEST_P(ThreadedPolicyOps, AnEntryWrittenInTheBackgroundRejoinsItsCleanListAtItsReleaseTime) {
    PolicyCacheBase& c = make(10, Strategy::async);
    // All three in one shard, so one list orders them.
    std::vector<std::string> names{"W"};
    for (int i = 0; names.size() < 3 && i < 10000; ++i)
        if (DirtyDoor::shardOf(c, idOf("N" + std::to_string(i))) == DirtyDoor::shardOf(c, idOf("W")))
            names.push_back("N" + std::to_string(i));
    ASSERT_EQ(3u, names.size());
    const PersIdentification before = loaded(names[1], 1);
    const PersIdentification written = store(names[0], 1);
    {
        CacheLock& lock = cache->getCacheLock(written, false);
        addToBalance(lock, 1);
        lock.rmLock();
    }
    const PersIdentification after = loaded(names[2], 1);
    ran();
    EXPECT_EQ(1, stepAll());
    EXPECT_EQ("UPDATE=1", ran());
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(written));
    EXPECT_EQ(0, stepAll()) << "written once";
    EXPECT_EQ("", ran());
    // Every idle entry lies in the clean list of the side it is counted on.
    if (isArc()) {
        const ArcCacheBase::Counters k = arcCounts();
        EXPECT_EQ(3, k.rActiveCnt);
        EXPECT_EQ(k.rActiveCnt, k.rClean);
        EXPECT_EQ(k.fActiveCnt, k.fClean);
        EXPECT_EQ(0, k.rDirty + k.fDirty);
    } else {
        const LruCacheBase::Counters k = dynamic_cast<LruCacheBase&>(*cache).counters();
        EXPECT_EQ(3, k.activeCnt);
        EXPECT_EQ(k.activeCnt, k.clean);
        EXPECT_EQ(0, k.dirty);
    }
    const PersIdentification* const order[] = {&before, &written, &after};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(-1, cache->removeWorst()) << "eviction " << i;
        for (size_t j = 0; j < 3; ++j)
            EXPECT_EQ(j > i, stateOf(*order[j]) == CacheItemBase::ST_ADULT) << "after eviction " << i << ", entry " << j;
    }
    EXPECT_EQ("", ran()) << "clean: evicted unwritten";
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
} // namespace

INSTANTIATE_TEST_SUITE_P(Forms, ThreadedPolicyOps, ::testing::ValuesIn(threadedForms()), nameOf);
INSTANTIATE_TEST_SUITE_P(Forms, SingleThreadedPolicyOps, ::testing::ValuesIn(singleThreadedForms()), nameOf);

