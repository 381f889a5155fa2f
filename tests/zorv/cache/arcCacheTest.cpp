// The ARC caches' operations as tables: what each path changes in the
// counters, lists and states, and which statements it runs (counted around
// the real SQLite connection), on every form.
#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "arcCacheFixture.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/timeStamp.h"

using namespace zorv;
using namespace zorvtest;

namespace {

const Strategy immedLocking(true, true, USImmed, RSCache, nullptr, nullptr, &Strategy::constCost);

class ArcOps : public ArcFormTest {};

} // namespace

// The table pins the rule: recency is evicted when f is 0, or when the integer quotient r / f is
// strictly above target. For example, 3 / 2 = 1 beats 0.99 but not 1.0, and 1 / 2 = 0 never beats
// any target.
TEST(ArcPolicy, SideChoiceUsesTheIntegerQuotientAgainstTarget) {
    struct Case {
        long r, f;
        double target;
        bool recency;
    } cases[] = {{3, 2, 0.5, true},  {3, 2, 1.0, false}, {1, 2, 0.5, false}, {1, 2, 0.0, false},
                 {0, 3, 0.5, false}, {5, 0, 0.5, true},  {0, 0, 0.5, true},  {4, 2, 1.0, true},
                 {3, 2, 0.99, true}, {2, 2, 0.0, true},  {2, 2, 1.0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.recency, ArcCacheBase::evictsRecency(c.r, c.f, c.target))
            << "r=" << c.r << " f=" << c.f << " target=" << c.target;
}

// The rows fix the adaptation by example. A frequency-side ghost with rHist 2 and fHist 4 drops
// 0.5 to 0.0, and from 0.3 it stops at 0.0. A recency-side ghost with rHist 2, fHist 1 and fCnt 2
// raises 0.5 to 0.75, and from 0.9 stops at 1.0. fHist 0 leaves the target as it was.
TEST(ArcPolicy, GhostHitsMoveTargetWithinItsClamps) {
    struct Case {
        double target;
        bool frequentGhost;
        long rHist, fHist, fCnt;
        double expected;
    } cases[] = {{0.5, true, 2, 4, 0, 0.0},  {0.3, true, 2, 4, 0, 0.0},  {0.9, true, 1, 4, 1, 0.65},
                 {0.5, false, 2, 1, 2, 0.75}, {0.9, false, 2, 1, 2, 1.0}, {0.5, false, 2, 0, 2, 0.5},
                 {0.5, false, 3, 1, 1, 0.5 + 1.0 / 3}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(c.expected,
                         ArcCacheBase::adaptedTarget(c.target, c.frequentGhost, c.rHist, c.fHist, c.fCnt))
            << "target=" << c.target << " frequent=" << c.frequentGhost;
}

TEST_P(ArcOps, MakePersistentWritesAsItsStrategySays) {
    struct Case {
        const char* name;
        const Strategy* like;
        const char* statements;
        int state;
    } cases[] = {{"lazy", &Strategy::lazy, "", CacheItemBase::ST_BORN},
                 {"eager", &Strategy::eager, "INSERT=1", CacheItemBase::ST_ADULT},
                 {"async", &Strategy::async, "", CacheItemBase::ST_BORN},
                 {"immediate with load locking", &immedLocking, "", CacheItemBase::ST_BORN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(10, *c.like);
        reports.changes.clear();
        const PersIdentification id = idOf("A1");
        CacheLock& lock = enterNew(id, "A1", 5);
        EXPECT_EQ(c.statements, ran());
        EXPECT_EQ(c.state, stateOf(id));
        // Only an object not yet written (ST_BORN) is dirty; the eager strategy has already
        // inserted it.
        EXPECT_EQ(c.state == CacheItemBase::ST_BORN, lock.getObject().isDirty());
        ArcCacheBase::Counters k = counts();
        EXPECT_EQ(1, k.rLockedCnt);
        EXPECT_EQ(1, k.lockedCost);
        EXPECT_EQ(std::vector<long>{1}, reports.changes);
        // A second insertion of a held identity throws rather than replacing the entry.
        EXPECT_THROW(enterNew(id, "A1", 6), ZorvDuplicateKeyException);
        lock.rmLock();
        k = counts();
        EXPECT_EQ(0, k.rLockedCnt);
        EXPECT_EQ(1, k.rActiveCnt);
        EXPECT_EQ(1, k.activeCost);
        EXPECT_EQ(0, k.lockedCost);
        // A new object under immediate updating with load locking waits for
        // the background writer, like an asynchronous one.
        const bool dirtyList = threaded() && (c.like == &Strategy::async || c.like == &immedLocking);
        EXPECT_EQ(dirtyList ? 1 : 0, k.rDirty);
        EXPECT_EQ(dirtyList ? 0 : 1, k.rClean);
        // Writes every born entry, so the lazy, async and immedLocking rows insert here, while the
        // eager row, already written, runs nothing.
        cache->updateDirty();
        EXPECT_EQ(c.state == CacheItemBase::ST_BORN ? "INSERT=1" : "", ran());
        EXPECT_EQ(0, counts().rDirty) << "written entries leave the dirty list";
        // make rebuilds the cache but not the table, so each case's row is deleted before the next
        // case inserts "A1" again.
        runScript(*conn, {"DELETE FROM \"Account\""});
    }
}

TEST_P(ArcOps, LookupPathsMoveCountersAndCosts) {
    make(10, Strategy::lazy);
    const PersIdentification id = store("A1", 1);
    // A miss: the object is read from the table and held on the recency side.
    CacheLock& first = cache->getCacheLock(id, true);
    EXPECT_EQ("SELECT=1", ran());
    EXPECT_EQ(1, counts().rLockedCnt);
    CacheLock& second = cache->getCacheLock(id, true);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(1, counts().rLockedCnt) << "a second hold changes no counter";
    first.rmLock();
    EXPECT_EQ(1, counts().rLockedCnt) << "still held";
    second.rmLock();
    EXPECT_EQ(1, counts().rActiveCnt);
    // A hit on an idle recency entry runs no statement and moves it to the frequency side,
    // carrying its cost from active to locked.
    CacheLock& hit = cache->getCacheLock(id, false);
    EXPECT_EQ("", ran());
    ArcCacheBase::Counters k = counts();
    EXPECT_EQ(0, k.rActiveCnt);
    EXPECT_EQ(1, k.fLockedCnt);
    EXPECT_EQ(1, k.lockedCost);
    EXPECT_EQ(0, k.activeCost);
    hit.rmLock();
    EXPECT_EQ(1, counts().fActiveCnt);
    EXPECT_EQ(1, counts().fClean);
    // Six lock operations give five reports: the miss reports 1; the second hold, the last
    // release, the hit and its last release each report 0; the first release reports nothing.
    EXPECT_EQ((std::vector<long>{1, 0, 0, 0, 0}), reports.changes)
        << "a miss reports the loaded cost; a hit and a last release report 0; other releases nothing";
}

TEST_P(ArcOps, RSDatabaseReloadsAWrittenCleanEntryOnItsFirstHoldOnly) {
    make(10, Strategy::eager);
    const PersIdentification id = loaded("A1", 1);
    // Discards the statements of setting up, so the next check sees only the first hold's reload.
    ran();
    CacheLock& reader = cache->getCacheLock(id, true);
    EXPECT_EQ("SELECT=1", ran()) << "first hold of a written, clean entry";
    CacheLock& second = cache->getCacheLock(id, true);
    EXPECT_EQ("", ran()) << "already held: no reload";
    second.rmLock();
    reader.rmLock();
    CacheLock& writer = cache->getCacheLock(id, false);
    EXPECT_EQ("SELECT=1", ran());
    addToBalance(writer, 1);
    writer.rmLock();
    EXPECT_EQ("UPDATE=1", ran()) << "immediate update at the last release";
    CacheLock& lock = cache->getCacheLock(id, false);
    addToBalance(lock, 1);
    lock.rmLock();
    // Every first hold reloads, and a write hold's last release updates at once.
    EXPECT_EQ("SELECT=1 UPDATE=1", ran());
    runScript(*conn, {"DELETE FROM \"Account\""});
    CacheLock& gone = cache->getCacheLock(id, true);
    // Balance 1 plus two writes of 1 each gives 3; the reload finds no row, and the cached object
    // survives.
    EXPECT_EQ(3, balanceOf(gone)) << "a failing reload keeps the cached object";
    gone.rmLock();
}

TEST_P(ArcOps, EvictionWritesNewAndDirtyVictimsAndKeepsGhostsOnlyAgainstTheOtherSide) {
    // maxCost 2 with objects of cost 1: the third object forces an eviction.
    make(2, Strategy::lazy);
    const PersIdentification a = idOf("A"), b = idOf("B"), c = idOf("C");
    enterNew(a, "A", 1).rmLock();
    enterNew(b, "B", 1).rmLock();
    EXPECT_EQ("", ran());
    enterNew(c, "C", 1).rmLock();
    EXPECT_EQ("INSERT=1", ran()) << "the oldest new entry is inserted when evicted";
    // With the frequency side empty, a recency ghost has nothing to be weighed against, so it is
    // dropped rather than kept.
    EXPECT_EQ(-1, stateOf(a)) << "no frequency side: its ghost goes at once";
    // A hit moves B to the frequency side; with r = 2 and f = 1 the
    // recency side loses C, and its ghost stays (rHistCnt 1 <= f).
    cache->getCacheLock(b, true).rmLock();
    const PersIdentification d = loaded("D", 1);
    EXPECT_EQ("SELECT=1 INSERT=1", ran());
    ArcCacheBase::Counters k = counts();
    EXPECT_EQ(1, k.rActiveCnt);
    EXPECT_EQ(1, k.fActiveCnt);
    EXPECT_EQ(2, k.activeCost);
    EXPECT_EQ(1, k.rHistCnt);
    EXPECT_EQ(CacheItemBase::ST_HIST, stateOf(c));
    EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(d));
    // A clean victim is not written; the older ghost makes room.
    loaded("E", 1);
    EXPECT_EQ("SELECT=1", ran());
    EXPECT_EQ(CacheItemBase::ST_HIST, stateOf(d));
    EXPECT_EQ(-1, stateOf(c));
    EXPECT_EQ(1, counts().rHistCnt);
    // A ghost hit loads it again onto the frequency side, where r = 1 and
    // f = 2 make the frequency side give up its oldest: the new B.
    cache->getCacheLock(d, true).rmLock();
    EXPECT_EQ("SELECT=1 INSERT=1", ran());
    k = counts();
    EXPECT_EQ(1, k.fActiveCnt);
    EXPECT_EQ(1, k.rActiveCnt);
    EXPECT_EQ(1, k.fHistCnt);
    EXPECT_EQ(0, k.rHistCnt);
    EXPECT_EQ(0.5, k.target) << "no frequency-side ghost to weigh the recency ghost's hit";
    EXPECT_EQ(CacheItemBase::ST_HIST, stateOf(b));
}

TEST_P(ArcOps, EvictionFallsBackToTheOtherSideWhenTheChosenSideHasNothingIdle) {
    // Loaded and taken again: idle on the frequency side.
    auto frequent = [this](const std::string& number) {
        const PersIdentification id = loaded(number, 1);
        cache->getCacheLock(id, true).rmLock();
        return id;
    };
    struct Case {
        const char* name;
        bool recencyChosen;
    } cases[] = {{"recency chosen, all held", true}, {"frequency chosen, all held", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same account numbers are stored in each case, so earlier rows are removed first.
        runScript(*conn, {"DELETE FROM \"Account\""});
        make(3, Strategy::lazy);
        PersIdentification idle, held1, held2;
        CacheLock* h1;
        CacheLock* h2;
        if (c.recencyChosen) {
            // r = 2 held, f = 1 idle: r / f = 2 > target, the recency side.
            idle = frequent("I");
            held1 = store("H1", 1);
            held2 = store("H2", 1);
            h1 = &cache->getCacheLock(held1, true);
            h2 = &cache->getCacheLock(held2, true);
        } else {
            // r = 1 idle, f = 2 held: r / f = 0, the frequency side.
            held1 = frequent("H1");
            held2 = frequent("H2");
            h1 = &cache->getCacheLock(held1, true);
            h2 = &cache->getCacheLock(held2, true);
            idle = loaded("I", 1);
        }
        const ArcCacheBase::Counters k = counts();
        // The rule chooses the side that has nothing idle, so any eviction must come from the
        // other side.
        EXPECT_EQ(c.recencyChosen, ArcCacheBase::evictsRecency(k.rActiveCnt + k.rLockedCnt,
                                                               k.fActiveCnt + k.fLockedCnt, k.target));
        EXPECT_EQ(3, k.activeCost + k.lockedCost) << "within maxCost: nothing evicted yet";
        EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(idle));
        EXPECT_NE(cacheValueMax, cache->getWorstValue(TimeStamp::now())) << "a keeper sees a candidate";
        // -1 is the cost given up by evicting the idle entry from the side not chosen.
        EXPECT_EQ(-1, cache->removeWorst());
        EXPECT_EQ(CacheItemBase::ST_HIST, stateOf(idle)) << "the other side gave its idle entry";
        // Returns 0 when both sides hold only locked entries.
        EXPECT_EQ(0, cache->removeWorst()) << "nothing idle left on either side";
        EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(held1));
        EXPECT_EQ(CacheItemBase::ST_ADULT, stateOf(held2));
        h1->rmLock();
        h2->rmLock();
    }
}

TEST_P(ArcOps, BackgroundWorkOrder) {
    make(10, Strategy::lazy);
    const PersIdentification first = loaded("A", 1), second = loaded("B", 1);
    // Deletes are queued; nothing runs until maintainerStep.
    cache->dbDelete(first);
    cache->dbDelete(second);
    ran();
    long change = 1;
    // The step sets the reported change to 0 and returns true while it did work.
    EXPECT_TRUE(cache->maintainerStep(change));
    EXPECT_EQ(0, change);
    EXPECT_EQ("DELETE=1", ran());
    EXPECT_EQ(CacheItemBase::ST_DOOMED, stateOf(first)) << "the delete asked for last goes first";
    EXPECT_EQ(-1, stateOf(second));
    EXPECT_TRUE(cache->maintainerStep(change));
    // The third call finds the queue empty and returns false.
    EXPECT_FALSE(cache->maintainerStep(change));
    EXPECT_EQ("DELETE=1", ran());
    if (!threaded()) return;
    // The background writer: one dirty entry per call, clean ones skipped.
    make(10, Strategy::async);
    // X: loaded, then changed under a write hold, so it is dirty on the frequency side; Y is new
    // and dirty on the recency side.
    const PersIdentification x = loaded("X", 1);
    CacheLock& lx = cache->getCacheLock(x, false);
    addToBalance(lx, 1);
    lx.rmLock();
    const PersIdentification y = idOf("Y");
    enterNew(y, "Y", 1).rmLock();
    EXPECT_EQ(1, counts().fDirty);
    EXPECT_EQ(1, counts().rDirty);
    ran();
    EXPECT_TRUE(cache->maintainerStep(change));
    EXPECT_TRUE(cache->maintainerStep(change));
    // Each call writes one dirty entry, so two calls empty both lists and the third returns false.
    EXPECT_FALSE(cache->maintainerStep(change));
    EXPECT_EQ("INSERT=1 UPDATE=1", ran());
    EXPECT_EQ(0, counts().fDirty + counts().rDirty);
    EXPECT_EQ(1, counts().fClean);
    EXPECT_EQ(1, counts().rClean);
}

TEST_P(ArcOps, CloneIsEmptyUnboundAndAlike) {
    make(10, Strategy::lazy);
    loaded("A", 1);
    // The clone is only compared, never used, so no connection is set on it.
    std::unique_ptr<Cache> raw(cache->clone());
    ArcCacheBase& arc = dynamic_cast<ArcCacheBase&>(*raw);
    ExtendedCache* copy = &arc;
    EXPECT_FALSE(copy->isConnectionSet());
    EXPECT_EQ(0, arc.counters().indexed);
    // The target is back at its starting 0.5, not copied from the source's current value.
    EXPECT_EQ(0.5, arc.counters().target);
    EXPECT_EQ(10, copy->getMaxCost());
    EXPECT_EQ(threaded(), copy->isMultiThreaded());
    // typeid compares the dynamic types, so the map and hash forms cannot be confused.
    EXPECT_TRUE(typeid(*raw) == typeid(*cache)) << "the same form, index included";
}

TEST(ArcForms, TheSameSequenceGivesTheSameCountersAndStatementsOnEveryForm) {
    // Exposes the fixture's protected members so that one test can drive the four forms in turn.
    struct Run : ArcCacheFixture {
        void TestBody() override {}
        using ArcCacheFixture::SetUp;
        using ArcCacheFixture::TearDown;
        using ArcCacheFixture::build;
        using ArcCacheFixture::store;
        using ArcCacheFixture::addToBalance;
        using ArcCacheFixture::ran;
        using ArcCacheFixture::cache;
    };
    startLibrary();
    std::vector<std::vector<ArcCacheBase::Counters>> counters;
    std::vector<std::vector<std::string>> statements;
    for (ArcForm form : {ArcForm::STMap, ArcForm::STHash, ArcForm::MTMap, ArcForm::MTHash}) {
        Run t;
        t.SetUp();
        // Without a database, SetUp skips; returning avoids building caches on a missing
        // connection.
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
        t.build(form, 3, Strategy::lazy);
        std::vector<PersIdentification> ids;
        for (int i = 0; i < 8; ++i) ids.push_back(t.store("K" + std::to_string(i), i));
        counters.emplace_back();
        statements.emplace_back();
        // With maxCost 3 and eight ids, repeats give hits, evictions and ghost hits. Every third
        // step (0, 3, 6, …) is a write hold that changes the balance.
        const int order[] = {0, 1, 2, 0, 3, 4, 0, 1, 5, 6, 1, 7, 2, 3, 0, 4};
        for (int step = 0; step < 16; ++step) {
            CacheLock& lock = t.cache->getCacheLock(ids[order[step]], step % 3 != 0);
            if (step % 3 == 0) t.addToBalance(lock, 1);
            lock.rmLock();
            // dbDelete at step 9 and updateDirty at step 12 put a queued delete and a dirty flush
            // into the trace.
            if (step == 9) t.cache->dbDelete(ids[6]);
            if (step == 12) t.cache->updateDirty();
            counters.back().push_back(t.cache->counters());
            statements.back().push_back(t.ran());
        }
        t.TearDown();
    }
    // Form 0 (STMap) is the reference; each other form must match it step by step, both in
    // counters and in statements.
    for (size_t f = 1; f < counters.size(); ++f)
        for (size_t step = 0; step < counters[0].size(); ++step) {
            EXPECT_TRUE(counters[0][step] == counters[f][step]) << "form " << f << " step " << step;
            EXPECT_EQ(statements[0][step], statements[f][step]) << "form " << f << " step " << step;
        }
}

// formName turns each ArcForm into the name of its test instance.
INSTANTIATE_TEST_SUITE_P(Forms, ArcOps, ::testing::Values(ArcForm::STMap, ArcForm::STHash, ArcForm::MTMap, ArcForm::MTHash),
                         [](const ::testing::TestParamInfo<ArcForm>& info) { return formName(info.param); });
