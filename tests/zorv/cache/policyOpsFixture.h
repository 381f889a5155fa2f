// The fixture of the tests of what the ARC and LRU caches share through
// their common core: every form of both policies, one test body each.
#pragma once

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

namespace zorvtest {

using namespace zorv;

struct AnyForm {
    bool lru;
    int form; // an ArcForm or an LruForm
    bool threaded;
    const char* name;
};

inline void PrintTo(const AnyForm& f, std::ostream* os) { *os << f.name; }

inline std::unique_ptr<PolicyCacheBase> makeAny(AnyForm f, long minValue, long maxCost, const Strategy& strat) {
    if (f.lru) return makeLru(static_cast<LruForm>(f.form), minValue, maxCost, strat);
    return makeArc(static_cast<ArcForm>(f.form), minValue, maxCost, strat);
}

class PolicyOps : public PolicyCacheFixture<PolicyCacheBase, AnyForm, makeAny>,
                  public ::testing::WithParamInterface<AnyForm> {
protected:
    // A strategy with a listener, so the cache leaves its background work to
    // the test's maintainer steps.
    PolicyCacheBase& make(long maxCost, const Strategy& like, Strategy::CostFunction cost = &Strategy::constCost) {
        strat.reset(new Strategy(reportingTo(reports, like, cost)));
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

// Every form, and the threaded and single-threaded ones apart.
inline const AnyForm allForms[] = {
    {false, static_cast<int>(ArcForm::STMap), false, "ArcSTMap"},
    {false, static_cast<int>(ArcForm::STHash), false, "ArcSTHash"},
    {false, static_cast<int>(ArcForm::MTMap), true, "ArcMTMap"},
    {false, static_cast<int>(ArcForm::MTHash), true, "ArcMTHash"},
    {true, static_cast<int>(LruForm::STMap), false, "LruSTMap"},
    {true, static_cast<int>(LruForm::STHash), false, "LruSTHash"},
    {true, static_cast<int>(LruForm::MTMap), true, "LruMTMap"},
    {true, static_cast<int>(LruForm::MTHash), true, "LruMTHash"},
};

inline std::vector<AnyForm> threadedForms() {
    std::vector<AnyForm> forms;
    for (const AnyForm& f : allForms)
        if (f.threaded) forms.push_back(f);
    return forms;
}

inline std::vector<AnyForm> singleThreadedForms() {
    std::vector<AnyForm> forms;
    for (const AnyForm& f : allForms)
        if (!f.threaded) forms.push_back(f);
    return forms;
}

inline std::string nameOf(const ::testing::TestParamInfo<AnyForm>& info) { return info.param.name; }

} // namespace zorvtest
