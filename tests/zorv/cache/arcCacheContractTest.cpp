// What the ARC caches promise beyond their policy tables, on every form: what
// a clone keeps, costs that change while an object is cached, a cache
// destroyed while still bound, new objects whose dirty flag was cleared, the
// timestamp reading strategy on key-identified objects, the background
// writer's turns, and the trace lines of refusals and failures.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <typeinfo>

#include "arcCacheFixture.h"
#include "support/loggedLines.h"
#include "zorv/cache/composition/simpleCacheSelector.h"
#include "zorv/cache/strategy/simpleStrategySelector.h"
#include "zorv/cache/void/voidCache.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"

using namespace zorv;
using namespace zorvtest;

namespace {

const Type& accountType() { return TypeDesc<app::Account>::getType(); }

// An account costs its balance (whole units): a cost that changes with the
// object.
long balanceCost(DatabaseObject& obj) {
    // The cast truncates toward zero, so a balance of 3 costs 3, 43 costs 43 and 2.9 would cost 2;
    // a cast to any other type throws std::bad_cast.
    const double balance = dynamic_cast<app::Account&>(obj).balance;
    return static_cast<long>(balance);
}

class ArcContract : public ArcFormTest {
protected:
    // Sums every cost change the strategy reported into a long (the 0L seed fixes the type), so a
    // cost charged on entry and refunded on exit nets to zero.
    long reported() const { return std::accumulate(reports.changes.begin(), reports.changes.end(), 0L); }
};

// The background writer exists in the multi-threaded form only.
class ArcBackgroundWrites : public ArcContract {
protected:
    // In `c`: a new account (to be inserted) idle on the recency side.
    void bornIdle(ArcCacheBase& c, const std::string& number) {
        // The hold is given back at once, so the account sits idle and unwritten under any
        // strategy that defers its insert.
        AccountFixture::enterNew(c, idOf(number), number, 1).rmLock();
    }
    // In `c`: a stored account changed and idle on the frequency side.
    void changedFrequent(ArcCacheBase& c, const std::string& number) {
        const PersIdentification id = store(number, 1);
        // The first read-only take loads the row; taking it again while idle moves it to the
        // frequency side.
        c.getCacheLock(id, true).rmLock();
        CacheLock& lock = c.getCacheLock(id, false);
        // Balance goes from 1 to 2, leaving one update owed; the later checks expect "=2.0" for
        // these accounts.
        addToBalance(lock, 1);
        lock.rmLock();
    }
};

} // namespace

TEST_P(ArcContract, AClonePlugsIntoACacheSelectorWithTheLimitsSelectorAndDefaultStrategyOfItsSource) {
    // Accounts are inserted at once, by the external selector or by the
    // default strategy; a clone that lost either would defer the insert.
    SimpleStrategySelector external(&reports, &Reports::record, &Strategy::constCost);
    // Immediate updating with cache reading for accounts, so makePersistent writes its INSERT at
    // once.
    external.setStrategy(accountType(), true, false, USImmed, RSCache);
    const Strategy immediate(true, false, USImmed, RSCache, nullptr, nullptr, &Strategy::constCost);
    struct Case {
        const char* name;
        bool bySelector;
    } cases[] = {{"external selector", true}, {"default strategy", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Limits distinct from any default, so the clone's getters show they were copied from the
        // source.
        const long minValue = -7, maxCost = 9;
        std::unique_ptr<ArcCacheBase> source;
        if (c.bySelector) {
            switch (GetParam()) {
            case ArcForm::STMap: source.reset(new ArcCacheST<ArcCacheMap>(minValue, maxCost, &external)); break;
            case ArcForm::STHash: source.reset(new ArcCacheST<ArcCacheHashMap>(minValue, maxCost, &external)); break;
            case ArcForm::MTMap: source.reset(new ArcCache<ArcCacheMap>(minValue, maxCost, &external)); break;
            case ArcForm::MTHash: source.reset(new ArcCache<ArcCacheHashMap>(minValue, maxCost, &external)); break;
            }
        } else {
            source = makeArc(GetParam(), minValue, maxCost, immediate);
        }
        const ArcCacheBase& made = *source;
        // The dynamic type is taken before release hands the object to the selector, whose clone
        // is then checked for the same form.
        const std::type_info& form = typeid(made);
        SimpleCacheSelector caches;
        caches.setCache(accountType(), source.release(), true);
        std::unique_ptr<CacheSelector> copies(caches.clone());
        const PersIdentification id = idOf("A");
        ExtendedCache* copy = copies->selectCache(id);
        ASSERT_NE(nullptr, copy);
        EXPECT_NE(caches.selectCache(id), copy) << "a cache of its own";
        const ExtendedCache& cloned = *copy;
        EXPECT_TRUE(typeid(cloned) == form) << "the same form";
        EXPECT_EQ(minValue, copy->getMinValue());
        EXPECT_EQ(maxCost, copy->getMaxCost());
        EXPECT_EQ(threaded(), copy->isMultiThreaded());
        // The clone starts unbound; it is bound to the failing connection only for the insert and
        // unbound before the rows are read.
        EXPECT_FALSE(copy->isConnectionSet());
        copy->setConnection(failing.get());
        // Drops earlier counts so ran() shows only the insert made through the clone.
        counting->reset();
        CacheLock& lock = AccountFixture::enterNew(*copy, id, "A", 1);
        EXPECT_EQ("INSERT=1", ran()) << "the source's strategy for accounts";
        EXPECT_EQ(CacheItemBase::ST_ADULT, dynamic_cast<ArcCacheBase&>(*copy).stateOf(id));
        lock.rmLock();
        copy->setConnection(nullptr);
        EXPECT_EQ(std::vector<std::string>{"A=1.0"}, balances());
        // Empties the table so the next case can insert "A" again.
        runScript(*conn, {"DELETE FROM \"Account\""});
    }
}

TEST_P(ArcContract, ACostThatChangesWhileCachedMovesAndLeavesAsCharged) {
    // Each way an entry leaves the cache, for a loaded and for a new account
    // whose balance (its cost) changes from 3 to 43 while it is held.
    struct Way {
        const char* name;
        const Strategy* like;
        std::function<long(const PersIdentification&)> leave; // minus the cost it frees unreported
    } ways[] = {
        {"evicted", &Strategy::lazy, [this](const PersIdentification&) { return cache->removeWorst(); }},
        {"deleted", &Strategy::lazy,
         [this](const PersIdentification& id) {
             cache->dbDelete(id);
             return 0L;
         }},
        {"cleared", &Strategy::lazy,
         [this](const PersIdentification&) {
             cache->clear();
             return 0L;
         }},
        {"rolled back", &Strategy::lazy,
         [this](const PersIdentification&) {
             cache->removeAll();
             return 0L;
         }},
        {"written and dropped for load locking", &Strategy::xAccess,
         [this](const PersIdentification&) {
             // Under the load-locking strategy, writing dirty entries also drops them, which is
             // the fifth way out.
             cache->updateDirty();
             return 0L;
         }},
    };
    for (const Way& w : ways)
        for (bool made : {false, true}) {
            SCOPED_TRACE(std::string(w.name) + (made ? ", made persistent" : ", loaded"));
            // A limit of 1000 keeps every entry resident until the way under test removes it.
            make(1000, *w.like, &balanceCost);
            runScript(*conn, {"DELETE FROM \"Account\""});
            reports.changes.clear();
            // A loaded account needs its row stored first; a made one needs only its identity and
            // owes an insert.
            const PersIdentification id = made ? idOf("A") : store("A", 3);
            CacheLock& lock = made ? enterNew(id, "A", 3) : cache->getCacheLock(id, false);
            EXPECT_EQ(3, counts().lockedCost);
            // The balance, and so what balanceCost would now give, becomes 43 while the cache
            // still carries the 3 it charged.
            addToBalance(lock, 40);
            lock.rmLock();
            EXPECT_EQ(3, counts().activeCost) << "the charged cost moves, not the object's new one";
            EXPECT_EQ(0, counts().lockedCost);
            CacheLock& again = cache->getCacheLock(id, true);
            EXPECT_EQ(43, balanceOf(again));
            EXPECT_EQ(3, counts().lockedCost);
            EXPECT_EQ(0, counts().activeCost);
            again.rmLock();
            // Whether active or locked, the cache holds exactly the 3 charged, never 43.
            EXPECT_EQ(3, cache->getActiveCost() + cache->getLockedCost());
            const long unreported = w.leave(id);
            EXPECT_EQ(0, cache->getActiveCost());
            EXPECT_EQ(0, cache->getLockedCost());
            EXPECT_EQ(0, reported() + unreported) << "every report and the eviction's change add up to nothing";
            EXPECT_EQ(3, reports.changes.front()) << "charged when it came in";
        }
}

TEST_P(ArcContract, DestroyingACacheStillBoundWritesWhatItOwesAndNeverThrows) {
    struct Case {
        const char* name;
        bool failing;
    } cases[] = {{"the writes succeed", false}, {"the first write fails", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(10, Strategy::lazy);
        runScript(*conn, {"DELETE FROM \"Account\""});
        // B owes an insert, C below an update, and D a delete, so destruction has one of each to
        // write.
        enterNew(idOf("B"), "B", 1).rmLock();
        const PersIdentification changed = loaded("C", 1);
        CacheLock& lock = cache->getCacheLock(changed, false);
        addToBalance(lock, 1);
        lock.rmLock();
        cache->dbDelete(loaded("D", 1));
        // Drains the counts of the setup statements so only the destructor's writes are compared.
        ran();
        if (c.failing) failing->failNext(1);
        // Only ERROR-level lines are captured; the destructor must swallow any failure and log it.
        const std::string log = logged(LogWriter::ERROR, [this] { EXPECT_NO_THROW(cache.reset()); });
        EXPECT_TRUE(contains(log, "Destroying cache that is still in use")) << log;
        if (c.failing) {
            EXPECT_TRUE(contains(log, "Releasing a destroyed cache failed: ")) << log;
            EXPECT_TRUE(contains(log, "Injected failure")) << log;
            // With the first write failing, nothing reaches the database: B is never inserted, C
            // keeps 1 and D is not deleted.
            EXPECT_EQ("", ran()) << "the release stops at its failure";
            EXPECT_EQ((std::vector<std::string>{"C=1.0", "D=1.0"}), balances()) << "and the rest is discarded";
        } else {
            // The writes come in this order: insert, then update, then delete.
            EXPECT_EQ("INSERT=1 UPDATE=1 DELETE=1", ran());
            EXPECT_EQ((std::vector<std::string>{"B=1.0", "C=2.0"}), balances());
        }
    }
}

TEST_P(ArcContract, ANewObjectIsInsertedThoughItsDirtyFlagWasCleared) {
    struct Path {
        const char* name;
        const Strategy* like;
        std::function<void()> write;
        int state; // of the entry afterwards
    } paths[] = {
        {"updateDirty", &Strategy::lazy, [this] { cache->updateDirty(); }, CacheItemBase::ST_ADULT},
        // No frequency side: the ghost goes at once.
        {"eviction", &Strategy::lazy, [this] { EXPECT_EQ(-1, cache->removeWorst()); }, -1},
        {"clear", &Strategy::lazy, [this] { cache->clear(); }, -1},
        {"background steps, then updateDirty", &Strategy::async,
         [this] {
             long change = 0;
             // Steps until the maintainer reports nothing left; `change` is passed by reference on
             // each step.
             while (cache->maintainerStep(change)) {
             }
             cache->updateDirty();
         },
         CacheItemBase::ST_ADULT},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        make(10, *p.like);
        runScript(*conn, {"DELETE FROM \"Account\""});
        const PersIdentification id = idOf("N");
        CacheLock& lock = enterNew(id, "N", 1);
        // The object is still new, so the cache must insert it though nothing marks it dirty.
        lock.getObject().setDirty(false);
        lock.rmLock();
        EXPECT_EQ(CacheItemBase::ST_BORN, stateOf(id));
        EXPECT_EQ("", ran());
        p.write();
        EXPECT_EQ("INSERT=1", ran()) << "inserted exactly once";
        EXPECT_EQ(p.state, stateOf(id));
        EXPECT_EQ(std::vector<std::string>{"N=1.0"}, balances());
    }
}

TEST_P(ArcContract, TimestampReadingNeverReloadsAKeyIdentifiedObject) {
    // Deferred updating with timestamp reading on a key-identified account, which has no serial id
    // to compare.
    make(10, Strategy(true, false, USDeferred, RSTimestamp, nullptr, nullptr, &Strategy::constCost));
    const PersIdentification id = store("A", 1);
    // Discards the count of store's own insert.
    ran();
    cache->getCacheLock(id, true).rmLock();
    EXPECT_EQ("SELECT=1", ran()) << "the miss";
    // The row now says 9, but each take below must still return the cached 1 without a statement.
    runScript(*conn, {"UPDATE \"Account\" SET balance = 9"}); // beside the cache
    // Read, write, read: neither kind of take reloads, and the entry stays one adult on the
    // frequency side.
    for (bool rdonly : {true, false, true}) {
        SCOPED_TRACE(rdonly ? "read" : "write");
        CacheLock& lock = cache->getCacheLock(id, rdonly);
        EXPECT_EQ("", ran()) << "no serial id to compare: no statement";
        EXPECT_EQ(1, balanceOf(lock)) << "the cached copy";
        lock.rmLock();
    }
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(id));
    EXPECT_EQ(1, counts().fActiveCnt);
}

TEST_P(ArcContract, RefusalsAndFailuresTraceTheirExactTexts) {
    make(10, Strategy::lazy);
    // A and V are identities only, while E is a stored row whose load is made to fail.
    const PersIdentification a = idOf("A"), v = idOf("V"), e = store("E", 1);
    // A void cache on the same failing connection, to compare its duplicate trace with the ARC
    // cache's.
    VoidCache plain;
    plain.setConnection(failing.get());
    const std::string log = logged(LogWriter::TRACE, [&] {
        CacheLock& lock = enterNew(a, "A", 1);
        // A second makePersistent of a held key throws instead of replacing the first object.
        EXPECT_THROW(enterNew(a, "A", 2), ZorvDuplicateKeyException);
        lock.rmLock();
        CacheLock& other = AccountFixture::enterNew(plain, v, "V", 1);
        EXPECT_THROW(AccountFixture::enterNew(plain, v, "V", 2), ZorvDuplicateKeyException);
        other.rmLock();
        failing->failNext(1);
        EXPECT_THROW(cache->getCacheLock(e, true), ZorvException); // a failed load
    });
    // Drops V from the void cache before it is unbound and destroyed.
    plain.removeAll();
    plain.setConnection(nullptr);
    const std::string duplicate = "Throwing exception: ZorvDuplicateKeyException() what: \n";
    size_t throws = 0;
    // Counts each occurrence of the trace text by searching again just past the last hit.
    for (size_t at = log.find(duplicate); at != std::string::npos; at = log.find(duplicate, at + 1)) ++throws;
    EXPECT_EQ(2u, throws) << "the ARC and the void cache, with an empty message\n" << log;
    EXPECT_TRUE(contains(log, "Exception caught: ZorvException& exc\n")) << log;
    // The traces must show neither this spelled-out constructor argument nor the spaced form
    // below.
    EXPECT_FALSE(contains(log, "ZorvDuplicateKeyException(std::string())")) << log;
    EXPECT_FALSE(contains(log, "ZorvException & exc")) << log;
}

TEST_P(ArcBackgroundWrites, TheSidesTakeTurnsAndAnEmptySideGivesItsTurnToTheOther) {
    // The asynchronous strategy leaves every write to maintainerStep.
    make(10, Strategy::async);
    // Three new accounts (inserts) on the recency side, one changed account
    // (an update) on the frequency side.
    for (const char* n : {"N1", "N2", "N3"}) bornIdle(*cache, n);
    changedFrequent(*cache, "F1");
    // Three inserts owed on the recency side, one update on the frequency side.
    EXPECT_EQ(3, counts().rDirty);
    EXPECT_EQ(1, counts().fDirty);
    ran();
    struct Step {
        const char* statements;
        long rDirty, fDirty;
        const char* written; // the account that is adult now
    } steps[] = {
        {"INSERT=1", 2, 1, "N1"}, // the recency side first, its oldest
        {"UPDATE=1", 2, 0, "F1"}, // then the frequency side
        {"INSERT=1", 1, 0, "N2"},
        {"INSERT=1", 0, 0, "N3"}, // the frequency side's turn, but it has nothing
    };
    long change = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.written);
        EXPECT_TRUE(cache->maintainerStep(change));
        // A write changes no cost, so `change` stays 0 on every step.
        EXPECT_EQ(0, change);
        EXPECT_EQ(s.statements, ran());
        EXPECT_EQ(s.rDirty, counts().rDirty);
        EXPECT_EQ(s.fDirty, counts().fDirty);
        EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(idOf(s.written)));
    }
    // Once both sides are clean a step returns false and runs no statement.
    EXPECT_FALSE(cache->maintainerStep(change));
    EXPECT_EQ("", ran());
}

TEST_P(ArcBackgroundWrites, EachCacheKeepsItsOwnTurn) {
    make(10, Strategy::async);
    // A second cache with the same strategy; its turn must not follow the first cache's.
    std::unique_ptr<ArcCacheBase> other = makeArc(GetParam(), cacheValueMin, 10, *strat);
    // Both caches use the same failing connection, so ran() counts the statements of either.
    other->setConnection(failing.get());
    bornIdle(*cache, "N1");
    changedFrequent(*cache, "F1");
    bornIdle(*other, "N2");
    changedFrequent(*other, "F2");
    ran();
    // Stepped in turns: each cache serves its recency side first, whatever
    // the other cache served last.
    struct Step {
        ArcCacheBase* c;
        const char* statements;
    } steps[] = {{cache.get(), "INSERT=1"}, {other.get(), "INSERT=1"}, {cache.get(), "UPDATE=1"},
                 {other.get(), "UPDATE=1"}};
    long change = 0;
    for (const Step& s : steps) {
        EXPECT_TRUE(s.c->maintainerStep(change));
        EXPECT_EQ(s.statements, ran()) << (s.c == cache.get() ? "first cache" : "second cache");
    }
    EXPECT_EQ(0, counts().rDirty + counts().fDirty);
    EXPECT_EQ(0, other->counters().rDirty + other->counters().fDirty);
    // Unbound before the row check.
    other->setConnection(nullptr);
    EXPECT_EQ((std::vector<std::string>{"F1=2.0", "F2=2.0", "N1=1.0", "N2=1.0"}), balances());
}

// The contract holds for all four forms.
INSTANTIATE_TEST_SUITE_P(Forms, ArcContract,
                         ::testing::Values(ArcForm::STMap, ArcForm::STHash, ArcForm::MTMap, ArcForm::MTHash),
                         [](const ::testing::TestParamInfo<ArcForm>& info) { return formName(info.param); });
// Only the multi-threaded forms have a background writer to step.
INSTANTIATE_TEST_SUITE_P(Forms, ArcBackgroundWrites, ::testing::Values(ArcForm::MTMap, ArcForm::MTHash),
                         [](const ::testing::TestParamInfo<ArcForm>& info) { return formName(info.param); });
