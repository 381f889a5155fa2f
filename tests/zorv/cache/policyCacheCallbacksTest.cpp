// User code a policy cache runs in the middle of its own work, calling the
// cache back: the questions of a strategy a selector hands out (a subclass
// answers them), and the destructor of an object the cache lets go. Every
// form of both policies, the cache asking its external selector. A call
// for an entry the work has made busy would wait for its own caller, and
// one made under a lock of the cache would wait for its own thread: such a
// call is refused (Cache::refuseReentry), a call for another identity is
// served, and the work goes on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "policyOpsFixture.h"
#include "reentryCalls.h"
#include "support/refusal.h"
#include "support/watchdog.h"
#include "zorv/cache/strategy/strategySelector.h"

using namespace zorv;
using namespace zorvtest;

namespace {

// A strategy whose policy questions run the test's call back into the
// cache while it is armed for that question; not within the call itself
// (whose own lookups ask the same questions).
class AskingStrategy final : public Strategy {
public:
    enum Question { NONE, LOAD_WAIT, LOAD_LOCKING, READING, UPDATING };

    explicit AskingStrategy(const Strategy& like) : Strategy(like) {}

    bool getLoadWait() const override {
        ask(LOAD_WAIT);
        return Strategy::getLoadWait();
    }
    bool getLoadLocking() const override {
        ask(LOAD_LOCKING);
        return Strategy::getLoadLocking();
    }
    ReadingStrategy getReadingStrategy() const override {
        ask(READING);
        return Strategy::getReadingStrategy();
    }
    UpdatingStrategy getUpdatingStrategy() const override {
        ask(UPDATING);
        return Strategy::getUpdatingStrategy();
    }

    Question armedFor = NONE;
    std::function<void()> call;

private:
    void ask(Question q) const {
        if (q != armedFor || inCall || !call) return;
        inCall = true;
        call();
        inCall = false;
    }
    mutable bool inCall = false;
};

// Answers every identity with one strategy, not copied: its overrides stay.
class OneStrategy : public StrategySelector {
public:
    explicit OneStrategy(const Strategy& s) : strat(s) {}
    const Strategy& select() const override { return strat; }
    const Strategy& select(const PersIdentification&) const override { return strat; }
    StrategySelector* clone() const override { return new OneStrategy(strat); }

private:
    const Strategy& strat;
};

std::unique_ptr<PolicyCacheBase> makeSelecting(AnyForm f, long maxCost, StrategySelector* sel) {
    const long minValue = cacheValueMin;
    if (f.lru) {
        switch (static_cast<LruForm>(f.form)) {
        case LruForm::STMap: return std::make_unique<LruCacheST<LruCacheMap>>(minValue, maxCost, sel);
        case LruForm::STHash: return std::make_unique<LruCacheST<LruCacheHashMap>>(minValue, maxCost, sel);
        case LruForm::MTMap: return std::make_unique<LruCache<LruCacheMap>>(minValue, maxCost, sel);
        case LruForm::MTHash: return std::make_unique<LruCache<LruCacheHashMap>>(minValue, maxCost, sel);
        }
    }
    switch (static_cast<ArcForm>(f.form)) {
    case ArcForm::STMap: return std::make_unique<ArcCacheST<ArcCacheMap>>(minValue, maxCost, sel);
    case ArcForm::STHash: return std::make_unique<ArcCacheST<ArcCacheHashMap>>(minValue, maxCost, sel);
    case ArcForm::MTMap: return std::make_unique<ArcCache<ArcCacheMap>>(minValue, maxCost, sel);
    case ArcForm::MTHash: return std::make_unique<ArcCache<ArcCacheHashMap>>(minValue, maxCost, sel);
    }
    return nullptr;
}

using Call = std::function<void(Cache&, const PersIdentification&)>;
const Call reading = [](Cache& c, const PersIdentification& x) { c.getCacheLock(x, true).rmLock(); };
const Call writing = [](Cache& c, const PersIdentification& x) { c.getCacheLock(x, false).rmLock(); };
const Call rollback = [](Cache& c, const PersIdentification&) { c.removeAll(); };
// Fails (once) when failCost is set, else costs 1.
bool failCost = false;
long failingCost(DatabaseObject&) {
    if (!failCost) return 1;
    failCost = false;
    throw std::runtime_error("no cost");
}
const Call lockedCost = [](Cache& c, const PersIdentification&) { dynamic_cast<ExtendedCache&>(c).getLockedCost(); };

} // namespace

class PolicyCallbacks : public PolicyOps {
protected:
    void TearDown() override {
        app::Account::onDestroyed = nullptr;
        failCost = false;
        PolicyOps::TearDown();
    }
    // A cache of the form whose external selector answers every identity
    // with `asking`, a strategy like `like` (reporting, so that the
    // background work is the test's).
    PolicyCacheBase& makeAsking(long maxCost, const Strategy& like) {
        if (cache) cache->setConnection(nullptr);
        cache.reset();
        asking.reset(new AskingStrategy(reportingTo(reports, like, &Strategy::constCost)));
        selector.reset(new OneStrategy(*asking));
        cache = makeSelecting(GetParam(), maxCost, selector.get());
        cache->setConnection(hooked.get());
        return *cache;
    }

    std::unique_ptr<AskingStrategy> asking;
    std::unique_ptr<StrategySelector> selector;
};

// A load asks its strategy whether to wait and whether to lock the row
// with its entry busy (and asked the second once more under the cache's
// list lock); a revalidating hit asks which way to read while registering
// its hold under the entry's locks, and the load questions with the entry
// busy; makePersistent asks how to write and whether to lock with its new
// entry busy. A call back for that entry from there waited for its own
// caller (the multi-threaded forms for ever, or on their own lock; the
// single-threaded ones ended the process on the busy entry). The questions
// are asked before the entry is busy, or marked as its statements are.
TEST_P(PolicyCallbacks, AStrategysQuestionsDuringALookupOrInsertMayCallTheCache) {
    using Q = AskingStrategy::Question;
    enum Work { FIRST_LOOKUP, REVALIDATING_LOOKUP, MAKING_PERSISTENT };
    const std::string served;
    const struct {
        const char* work;
        Work how;
        const Strategy& like;
        Q question;
        std::vector<std::pair<const char*, Call>> calls; // each for a, b (another identity) or none
        std::vector<bool> onOther;
        std::vector<std::string> says;
    } cases[] = {
        {"a first lookup", FIRST_LOOKUP, Strategy::lazy, Q::LOAD_WAIT,
         {{"a read", reading}, {"a write", writing}, {"a read of another", reading}, {"a rollback", rollback}},
         {false, false, true, false},
         {reentryRefusal, reentryRefusal, served, reentryRefusal}},
        {"a first lookup", FIRST_LOOKUP, Strategy::lazy, Q::LOAD_LOCKING,
         {{"a read", reading}, {"a write", writing}, {"a read of another", reading}, {"a rollback", rollback},
          {"asking for the locked cost", lockedCost}},
         {false, false, true, false, false},
         {reentryRefusal, reentryRefusal, served, reentryRefusal, served}},
        {"a first lookup", FIRST_LOOKUP, Strategy::lazy, Q::READING,
         {{"a read", reading}, {"a write", writing}, {"a read of another", reading}},
         {false, false, true},
         {served, served, served}},
        {"a revalidating lookup", REVALIDATING_LOOKUP, Strategy::eager, Q::READING,
         {{"a read", reading}, {"a write", writing}, {"a read of another", reading}, {"a rollback", rollback}},
         {false, false, true, false},
         {served, served, served, served}},
        {"a revalidating lookup", REVALIDATING_LOOKUP, Strategy::eager, Q::LOAD_WAIT,
         {{"a read", reading}, {"a read of another", reading}, {"a rollback", rollback}},
         {false, true, false},
         {reentryRefusal, served, reentryRefusal}},
        {"a revalidating lookup", REVALIDATING_LOOKUP, Strategy::eager, Q::LOAD_LOCKING,
         {{"a read", reading}, {"a read of another", reading}, {"a rollback", rollback}},
         {false, true, false},
         {reentryRefusal, served, reentryRefusal}},
        {"making persistent", MAKING_PERSISTENT, Strategy::lazy, Q::UPDATING,
         {{"a read of another", reading}, {"a rollback", rollback}},
         {true, false},
         {served, served}},
        {"making persistent", MAKING_PERSISTENT, Strategy::eager, Q::LOAD_LOCKING,
         {{"a read of another", reading}, {"a rollback", rollback}},
         {true, false},
         {served, served}},
    };
    const char* const questions[] = {"none", "getLoadWait", "getLoadLocking", "getReadingStrategy",
                                     "getUpdatingStrategy"};
    zorvtest::Watchdog watchdog(120); // a call that waits for itself never ends
    for (const auto& c : cases)
        for (size_t k = 0; k < c.calls.size(); ++k) {
            SCOPED_TRACE(std::string(c.calls[k].first) + " from " + questions[c.question] + " in " + c.work);
            runScript(*conn, {"DELETE FROM \"Account\""});
            makeAsking(10, c.like);
            const PersIdentification a = c.how == MAKING_PERSISTENT ? idOf("A") : store("A", 1);
            const PersIdentification b = store("B", 2);
            if (c.how == REVALIDATING_LOOKUP) read(a); // cached, idle and clean
            std::vector<std::string> said;
            asking->call = [&] {
                said.push_back(refusalOf([&] { c.calls[k].second(*cache, c.onOther[k] ? b : a); }));
            };
            asking->armedFor = c.question;
            if (c.how == MAKING_PERSISTENT) {
                enterNew(a, "A", 1).rmLock();
            } else {
                CacheLock& lock = cache->getCacheLock(a, true);
                EXPECT_EQ(1, balanceOf(lock)) << "the lookup went on";
                lock.rmLock();
            }
            asking->armedFor = Q::NONE;
            ASSERT_FALSE(said.empty()) << "the question was not asked";
            for (const std::string& s : said) EXPECT_EQ(c.says[k], s);
            EXPECT_FALSE(cache->hasHeldEntries());
            EXPECT_EQ(0, cache->getLockedCost());
            // Sound after it: written back, and the object handed out again.
            cache->updateDirty();
            EXPECT_EQ((std::vector<std::string>{"A=1.0", "B=2.0"}), balances());
            writing(*cache, a);
            EXPECT_FALSE(cache->hasHeldEntries());
        }
}

// The cache lets an object go, its destructor running, in the middle of
// its own work: a revalidation replacing the cached copy, an eviction, a
// background write dropping its entry, a delete (at once, or deferred: the
// object went under the cache's locks), the walks of clear and removeAll,
// the last release of an entry dropped while held. A call from the
// destructor back for that entry waited for its own caller (the
// multi-threaded forms for ever, or on their own lock; the single-threaded
// ones ended the process on the busy entry), as from the destructor of
// the object a load let go when its cost function failed: the entry is
// busy and the
// destructor runs marked as its statements do, with no lock held but that
// of clear's walk, so such a call is refused, one for another identity is
// served where no walk holds its lock, and the work goes on.
TEST_P(PolicyCallbacks, AnObjectsDestructorMayCallTheCache) {
    const Strategy asyncLocking(true, true, USAsync, RSCache, nullptr, nullptr, nullptr);
    const std::string served;
    using Work = std::function<void(const PersIdentification& a)>;
    enum Before { LOADED, NEW, STORED }; // a, cached idle and clean; new, for the background write; stored only
    const struct {
        const char* work;
        const Strategy& like;
        Work run;                  // lets a's object go
        std::vector<std::string> after; // the rows after it, and updateDirty
        std::string forA, forOther, rollingBack; // what a read of a, a read of b and a rollback say
        Before before = LOADED;
        bool threadedOnly = false;
    } cases[] = {
        {"a load whose cost function fails", Strategy::lazy,
         [this](const PersIdentification& a) {
             failCost = true;
             EXPECT_THROW(read(a), std::runtime_error);
         },
         {"A=1.0", "B=2.0"}, reentryRefusal, served, reentryRefusal, STORED},
        {"a revalidation", Strategy::eager,
         [this](const PersIdentification& a) { read(a); },
         {"A=1.0", "B=2.0"}, reentryRefusal, served, reentryRefusal},
        {"an eviction", Strategy::lazy,
         [this](const PersIdentification&) { EXPECT_NE(0, cache->removeWorst()); },
         {"A=1.0", "B=2.0"}, reentryRefusal, served, reentryRefusal},
        {"a delete at once", Strategy::eager,
         [this](const PersIdentification& a) { cache->dbDelete(a); },
         {"B=2.0"}, reentryRefusal, served, reentryRefusal},
        {"a deferred delete", Strategy::lazy,
         [this](const PersIdentification& a) { cache->dbDelete(a); },
         {"B=2.0"}, reentryRefusal, served, reentryRefusal},
        {"a background write dropping its entry", asyncLocking,
         [this](const PersIdentification&) { EXPECT_LT(0, stepAll()); },
         {"A=1.0", "B=2.0"}, reentryRefusal, served, reentryRefusal, NEW, true},
        {"clear", Strategy::lazy,
         [this](const PersIdentification&) { cache->clear(); },
         {"A=1.0", "B=2.0"}, reentryRefusal, reentryRefusal, reentryRefusal},
        {"a rollback", Strategy::lazy,
         [this](const PersIdentification&) { cache->removeAll(); },
         {"A=1.0", "B=2.0"}, served, served, served},
        {"the last release of an entry dropped while held", Strategy::lazy,
         [this](const PersIdentification& a) {
             CacheLock& lock = cache->getCacheLock(a, true);
             cache->removeAll();
             lock.rmLock();
         },
         {"A=1.0", "B=2.0"}, served, served, served},
    };
    zorvtest::Watchdog watchdog(120); // a call that waits for itself never ends
    for (const auto& c : cases) {
        if (c.threadedOnly && !GetParam().threaded) continue;
        const std::pair<const char*, const std::string*> calls[] = {
            {"a read of its identity", &c.forA}, {"a read of another", &c.forOther}, {"a rollback", &c.rollingBack}};
        for (const auto& k : calls) {
            SCOPED_TRACE(std::string(k.first) + " from the destructor of an object let go by " + c.work);
            runScript(*conn, {"DELETE FROM \"Account\""});
            make(10, c.like, &failingCost);
            const PersIdentification b = store("B", 2);
            PersIdentification a = idOf("A");
            if (c.before == NEW)
                enterNew(a, "A", 1).rmLock();
            else
                a = c.before == LOADED ? loaded("A", 1) : store("A", 1);
            const Call& call = std::string(k.first) == "a rollback" ? rollback : reading;
            const PersIdentification& on = std::string(k.first) == "a read of another" ? b : a;
            std::string said = "the destructor did not run";
            app::Account::onDestroyed = [&] { said = refusalOf([&] { call(*cache, on); }); };
            c.run(a);
            app::Account::onDestroyed = nullptr;
            EXPECT_EQ(*k.second, said);
            EXPECT_FALSE(cache->hasHeldEntries());
            EXPECT_EQ(0, cache->getLockedCost());
            cache->updateDirty();
            EXPECT_EQ(c.after, balances()) << "the work went on";
            // Sound after it: each object handed out again.
            writing(*cache, b);
            if (c.after.size() == 2) writing(*cache, a);
            EXPECT_FALSE(cache->hasHeldEntries());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PolicyCallbacks, ::testing::ValuesIn(allForms), nameOf);
