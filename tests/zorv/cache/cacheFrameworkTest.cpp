// The cache framework over scripted caches: strategies, selectors, binding,
// limits, the adapter for plain caches and the composed cache.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scriptedCaches.h"
#include "support/mappingFixture.h"
#include "zorv/cache/composition/composedCache.h"
#include "zorv/cache/composition/fakeExtendedCache.h"
#include "zorv/cache/composition/simpleCacheSelector.h"
#include "zorv/cache/strategy/simpleStrategySelector.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorv/persIdentification.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvmeta/type.h"
#include "zorvsqlite/sqliteDatabase.h"

using namespace zorv;
using zorvtest::Journal;
using zorvtest::RecordingCache;
using zorvtest::ScriptedExtendedCache;
using Strings = std::vector<std::string>;

namespace {

// Read by this unit's dynamic initialisation, which may run before the
// library's: the predefined strategies must already be there.
const UpdatingStrategy eagerAtStartUp = Strategy::eager.getUpdatingStrategy();
// The address of the default strategy, taken during this unit's dynamic initialisation; the first
// test expects it to be the lazy strategy object itself, not a copy of it.
const Strategy* defaultAtStartUp = &Strategy::defaultStrategy;

// Collects what strategies report to their listener.
struct Listener {
    // Every change passed to `report`, in call order, so tests can compare the whole history
    // against a vector such as {-3}.
    std::vector<long> changes;
    // Has the shape of a strategy's wake-up function: the opaque data pointer is cast back to a
    // Listener, so the data registered next to this function must be a Listener.
    static void report(void* data, long change) { static_cast<Listener*>(data)->changes.push_back(change); }
};

// A fixed cost function. Its result of 7 tells a selector's own cost function apart from the
// constant cost of 1 that a strategy falls back to.
long costsSeven(DatabaseObject&) { return 7; }

// Shorthand for the meta type registered for T, used for type-keyed lookups in both kinds of
// selector.
template <class T> const Type& typeOf() { return TypeDesc<T>::getType(); }

// Builds the identification that selectors route on: its type decides which strategy and cache are
// picked. The third constructor argument is false in every test here.
PersIdentification idOf(const Type& type, unsigned long oid) { return PersIdentification(type, OidType(oid), false); }

using zorvtest::messageOf;

// Each test gets a new in-memory database and two connections from it, so a cache claimed by one
// connection can be offered the other one and refuse it.
class CacheFramework : public ::testing::Test {
protected:
    // Starts the library once for the whole suite, before any test touches types or strategies.
    static void SetUpTestSuite() { zorvtest::startLibrary(); }
    // ":memory:" gives every test its own empty database, so no state is carried from one test to
    // the next.
    void SetUp() override {
        db.reset(new SqliteDatabase(":memory:"));
        connA.reset(db->getConnection("a"));
        connB.reset(db->getConnection("b"));
    }
    // Releases in the reverse order of SetUp: the two connections came from `db` and are destroyed
    // before it.
    void TearDown() override {
        connA.reset();
        connB.reset();
        db.reset();
    }

    // A selector owning two scripted caches: `others`, walked first, and
    // `typed`, for app::Person.
    SimpleCacheSelector* othersThenTyped(ScriptedExtendedCache*& others, ScriptedExtendedCache*& typed) {
        // Both caches log to the fixture's journal under their names, so tests can read back the
        // order in which they were walked.
        others = new ScriptedExtendedCache(journal, "others");
        typed = new ScriptedExtendedCache(journal, "typed");
        auto* sel = new SimpleCacheSelector();
        // Registered with no type, this is the cache for all other types; true hands it to the
        // selector to delete.
        sel->setCache(others, true);
        sel->setCache(typeOf<app::Person>(), typed, true);
        // The raw selector goes to the caller, who hands it on to a ComposedCache; the later
        // liveCaches checks show that it and both caches are deleted.
        return sel;
    }

    // Shared event log and live-cache counter for every scripted cache a test creates; `of(name)`
    // returns just that cache's events, without the name prefix.
    Journal journal;
    std::unique_ptr<SqliteDatabase> db;
    std::unique_ptr<Connection> connA;
    std::unique_ptr<Connection> connB;
    // A default Person used as the persistent object in cost and makePersistent calls.
    app::Person object;
};

// These texts are compared with `what()` exactly, so each must match the library's message
// character for character.
const char* const claimMessage = "A connection is trying to claim cache that's already in use";
const char* const unboundMessage = "No connection is set. Call setConnection first.";
const char* const selectorsMessage = "Must set selectors first. Call the setStrategySelector and setCacheSelector.";

} // namespace

// ---------------------------------------------------------------- strategies

TEST(Strategy, PredefinedValuesExistBeforeStaticInitialisation) {
    // Equal only if the eager strategy was already built when this unit's initialiser read it.
    EXPECT_EQ(eagerAtStartUp, USImmed);
    EXPECT_EQ(defaultAtStartUp, &Strategy::lazy);
    // One row for each predefined strategy, with the load flags and the updating and reading
    // strategies it must have.
    struct Case {
        const Strategy& s;
        bool wait, locking;
        UpdatingStrategy u;
        ReadingStrategy r;
    } cases[] = {
        {Strategy::eager, true, false, USImmed, RSDatabase},
        {Strategy::lazy, true, false, USDeferred, RSCache},
        {Strategy::async, true, false, USAsync, RSCache},
        {Strategy::xAccess, true, true, USDeferred, RSCache},
    };
    // Every predefined strategy also has no maintainer and uses the constant cost function.
    for (const Case& c : cases) {
        EXPECT_EQ(c.s.getLoadWait(), c.wait);
        EXPECT_EQ(c.s.getLoadLocking(), c.locking);
        EXPECT_EQ(c.s.getUpdatingStrategy(), c.u);
        EXPECT_EQ(c.s.getReadingStrategy(), c.r);
        EXPECT_FALSE(c.s.hasMaintainer());
        EXPECT_EQ(c.s.getCostFunction(), &Strategy::constCost);
    }
    // Default and lazy are one object, not two equal values.
    EXPECT_EQ(&Strategy::defaultStrategy, &Strategy::lazy);
}

TEST(Strategy, CostAndReportsFollowTheFunctions) {
    // This test has no fixture, so it starts the library itself.
    zorvtest::startLibrary();
    app::Person person;
    // With 200 characters, the object's memory cost is far above 1, so memoryCost cannot be
    // mistaken for the fallback cost.
    person.name = std::string(200, 'x');
    Listener listener;
    // The data pointer is given but the wake-up and cost functions are null: cost falls back to 1
    // and no maintainer is reported.
    Strategy none(true, false, USDeferred, RSCache, &listener, nullptr, nullptr);
    EXPECT_EQ(none.cost(person), 1);
    // The existing comment holds: with no function, nothing is recorded even though the data is
    // set.
    none.wakeUpMaintainer(5); // data but no function: nobody is called
    EXPECT_TRUE(listener.changes.empty());
    EXPECT_FALSE(none.hasMaintainer());

    Strategy memory(true, false, USDeferred, RSCache, &listener, &Listener::report, &Strategy::memoryCost);
    // memoryCost returns exactly the object's getMemCost.
    EXPECT_EQ(memory.cost(person), person.getMemCost());
    EXPECT_GT(memory.cost(person), 200);
    EXPECT_TRUE(memory.hasMaintainer());
    // The change is passed to the function together with the stored data pointer, which is how the
    // listener records -3.
    memory.wakeUpMaintainer(-3);
    EXPECT_EQ(listener.changes, std::vector<long>{-3});

    // offline drops the cost function and the maintainer: cost returns to 1 and later wake-ups
    // reach nobody. The data pointer is still kept, as checked on the last line.
    memory.offline();
    EXPECT_EQ(memory.cost(person), 1);
    EXPECT_FALSE(memory.hasMaintainer());
    memory.wakeUpMaintainer(4);
    EXPECT_EQ(listener.changes, std::vector<long>{-3});
    EXPECT_EQ(memory.getWakeUpData(), &listener);
}

TEST(Strategy, CopiesAreIndependentValues) {
    Listener listener;
    // Every setting differs from the defaults, so any state the copy shared with the original
    // would show up after the copy is changed.
    const Strategy original(false, true, USAsync, RSTimestamp, &listener, &Listener::report, &costsSeven);
    Strategy copy(original);
    EXPECT_EQ(copy.getWakeUpData(), &listener);
    EXPECT_EQ(copy.getWakeUpFunction(), &Listener::report);
    EXPECT_EQ(copy.getCostFunction(), &costsSeven);
    // set and offline act on the copy only; the checks that follow confirm the original keeps
    // async, timestamp reading and its maintainer.
    copy.set(true, false, USImmed, RSDatabase);
    copy.offline();
    EXPECT_EQ(original.getUpdatingStrategy(), USAsync);
    EXPECT_EQ(original.getReadingStrategy(), RSTimestamp);
    EXPECT_TRUE(original.hasMaintainer());
    // set keeps data and functions
    Strategy assigned = Strategy::lazy;
    // Assignment carries the data and both functions as well as the flags, replacing those of
    // lazy.
    assigned = original;
    // set replaces only the two load flags and the updating and reading strategies, so the
    // maintainer copied from `original` survives.
    assigned.set(true, true, USDeferred, RSCache);
    EXPECT_TRUE(assigned.hasMaintainer());
    EXPECT_EQ(assigned.getLoadLocking(), true);
}

// ---------------------------------------------------------------- strategy selectors

TEST_F(CacheFramework, StrategySelectorPicksExactTypeThenFallbackThenDefault) {
    // Selector built with a listener, its report function and the cost-7 function; the checks show
    // every strategy it hands out carries these three.
    Listener listener;
    SimpleStrategySelector sel(&listener, &Listener::report, &costsSeven);
    const PersIdentification person = idOf(typeOf<app::Person>(), 1);
    const PersIdentification employee = idOf(typeOf<app::Employee>(), 2);

    // Empty: the default strategy, carrying the selector's functions.
    EXPECT_EQ(&sel.select(person), &sel.select());
    // An empty selector answers every request with its default, which has deferred updating.
    EXPECT_EQ(sel.select().getUpdatingStrategy(), USDeferred);
    EXPECT_TRUE(sel.select().hasMaintainer());
    // 7 comes from costsSeven, which the selector gave to its default.
    EXPECT_EQ(sel.select().cost(object), 7);

    // An entry for exactly Person; the lookup is by exact type only.
    sel.setStrategy(typeOf<app::Person>(), true, true, USImmed, RSDatabase);
    EXPECT_EQ(sel.select(person).getUpdatingStrategy(), USImmed);
    // Employee finds no entry of its own and is not matched through Person, so it still gets the
    // default.
    EXPECT_EQ(sel.select(employee).getUpdatingStrategy(), USDeferred) << "a subclass never gets its parent's entry";

    // setStrategy without a type rewrites the default, which Employee now falls back to.
    sel.setStrategy(false, false, USAsync, RSCache);
    EXPECT_EQ(sel.select(employee).getUpdatingStrategy(), USAsync);
    EXPECT_EQ(sel.select().getUpdatingStrategy(), USAsync);
    // The Person entry is untouched by a change to the default.
    EXPECT_EQ(sel.select(person).getUpdatingStrategy(), USImmed);
    // Type entries carry the selector's data pointer too, not just the default.
    EXPECT_EQ(sel.select(person).getWakeUpData(), &listener);
}

// Changing an existing type entry updates the same Strategy object in place, so a reference taken
// earlier stays valid and sees the new values.
TEST_F(CacheFramework, StrategySelectorChangesKeepTheStrategyObject) {
    SimpleStrategySelector sel(nullptr, nullptr, nullptr);
    const PersIdentification person = idOf(typeOf<app::Person>(), 1);
    sel.setStrategy(typeOf<app::Person>(), true, false, USDeferred, RSCache);
    const Strategy& seen = sel.select(person);
    sel.setStrategy(typeOf<app::Person>(), false, true, USImmed, RSTimestamp);
    EXPECT_EQ(&sel.select(person), &seen);
    EXPECT_EQ(seen.getReadingStrategy(), RSTimestamp);
    // Built with a null cost function, the entry keeps null; it is not replaced with constCost.
    EXPECT_EQ(seen.getCostFunction(), nullptr);
}

TEST_F(CacheFramework, StrategySelectorOfflineAndClone) {
    Listener listener;
    SimpleStrategySelector sel(&listener, &Listener::report, &costsSeven);
    sel.setStrategy(typeOf<app::Person>(), true, false, USImmed, RSCache);
    // The clone is taken before the later change and before offline, and it must keep the state of
    // that moment.
    std::unique_ptr<StrategySelector> copy(sel.clone());
    sel.setStrategy(typeOf<app::Person>(), true, false, USAsync, RSCache);
    sel.offline();

    const PersIdentification person = idOf(typeOf<app::Person>(), 1);
    // offline silences the type entry and the default alike: no maintainer and cost 1.
    for (const Strategy* s : {&sel.select(person), &sel.select()}) {
        EXPECT_FALSE(s->hasMaintainer());
        EXPECT_EQ(s->cost(object), 1);
    }
    // The clone has strategies of its own.
    EXPECT_EQ(copy->select(person).getUpdatingStrategy(), USImmed);
    EXPECT_TRUE(copy->select(person).hasMaintainer());
    EXPECT_EQ(copy->select().cost(object), 7);
}

// offline given before any entry exists must also hold for entries created later and be passed on
// to clones.
TEST_F(CacheFramework, StrategySelectorOfflineAlsoSilencesStrategiesMadeLater) {
    Listener listener;
    SimpleStrategySelector sel(&listener, &Listener::report, &costsSeven);
    sel.offline();
    sel.setStrategy(typeOf<app::Person>(), true, false, USImmed, RSCache);
    sel.setStrategy(false, false, USAsync, RSCache);
    // The cast gives access to setStrategy on the clone; the ASSERT stops the test if clone
    // returned another type.
    std::unique_ptr<SimpleStrategySelector> copy(dynamic_cast<SimpleStrategySelector*>(sel.clone()));
    ASSERT_NE(copy, nullptr);
    // An entry made on the clone after it was copied from an offline selector must be silent as
    // well.
    copy->setStrategy(typeOf<app::Employee>(), true, false, USDeferred, RSCache);

    const PersIdentification person = idOf(typeOf<app::Person>(), 1);
    const PersIdentification employee = idOf(typeOf<app::Employee>(), 2);
    for (const Strategy* s : {&sel.select(person), &sel.select(), &copy->select(employee), &copy->select()}) {
        EXPECT_FALSE(s->hasMaintainer());
        EXPECT_EQ(s->cost(object), 1);
        // Wake-ups from all four strategies are dropped; the empty listener after the loop proves
        // it.
        s->wakeUpMaintainer(3);
    }
    EXPECT_TRUE(listener.changes.empty());
}

// ---------------------------------------------------------------- cache selectors

TEST_F(CacheFramework, CacheSelectorPicksExactTypeThenFallback) {
    // An empty selector returns null for both lookup and walk.
    SimpleCacheSelector sel;
    const PersIdentification person = idOf(typeOf<app::Person>(), 1);
    const PersIdentification employee = idOf(typeOf<app::Employee>(), 2);
    EXPECT_EQ(sel.selectCache(person), nullptr);
    EXPECT_EQ(sel.firstCache(), nullptr);

    // Stack caches registered with isMine false, so the selector never deletes them.
    ScriptedExtendedCache personCache(journal, "person");
    ScriptedExtendedCache others(journal, "others");
    sel.setCache(typeOf<app::Person>(), &personCache, false);
    EXPECT_EQ(sel.selectCache(person), &personCache);
    // As with strategies, no entry for Employee is found through its parent Person.
    EXPECT_EQ(sel.selectCache(employee), nullptr) << "no lookup through parents";
    sel.setCache(&others, false);
    // After the fallback is registered, any unlisted type, here Employee, gets it.
    EXPECT_EQ(sel.selectCache(employee), &others);
    EXPECT_EQ(sel.selectCache(person), &personCache);

    // The walk starts with the cache for all other types.
    std::vector<ExtendedCache*> walked;
    // The selector keeps the walk's position: firstCache restarts it, nextCache moves on and
    // returns null past the end.
    for (ExtendedCache* c = sel.firstCache(); c != nullptr; c = sel.nextCache()) walked.push_back(c);
    // The fallback comes first, then the typed caches.
    EXPECT_EQ(walked, (std::vector<ExtendedCache*>{&others, &personCache}));
    // getCaches lists the caches in the same order as the walk.
    EXPECT_EQ(sel.getCaches(), walked);

    // One cache under two types is listed once.
    sel.setCache(typeOf<app::Account>(), &personCache, false);
    EXPECT_EQ(sel.getCaches().size(), 2u);
}

TEST_F(CacheFramework, CacheSelectorOwnership) {
    struct Case {
        const char* what;
        bool oldMine;
        bool replaceWithSame;
        bool removeInstead;
        bool oldDeleted;
    } cases[] = {
        {"replacing an owned cache deletes it", true, false, false, true},
        {"replacing a cache not owned leaves it", false, false, false, false},
        {"removing an owned cache deletes it", true, false, true, true},
        {"registering the same owned cache again keeps it", true, true, false, false},
    };
    // A new journal for each case, so each case's events and live count are checked on their own.
    for (const Case& c : cases) {
        Journal j;
        {
            auto* old = new ScriptedExtendedCache(j, "old");
            // keepOld deletes `old` only when the selector does not own it, so in every case it is
            // deleted exactly once.
            std::unique_ptr<ScriptedExtendedCache> keepOld(c.oldMine ? nullptr : old);
            SimpleCacheSelector sel;
            sel.setCache(typeOf<app::Person>(), old, c.oldMine);
            // Binding `old` makes a release visible in its events if the selector deletes it.
            old->setConnection(connA.get());
            if (c.removeInstead)
                sel.setCache(typeOf<app::Person>(), nullptr, false);
            else if (c.replaceWithSame)
                sel.setCache(typeOf<app::Person>(), old, true);
            else
                sel.setCache(typeOf<app::Person>(), new ScriptedExtendedCache(j, "new"), true);
            // For an owned cache that is dropped, the journal must show the release, its clear and
            // the destructor, in that order.
            const Strings oldEvents = j.of("old");
            if (c.oldDeleted) {
                // released (cleared while still bound) before it is deleted
                EXPECT_EQ(oldEvents, (Strings{"bind", "release", "clear", "~"})) << c.what;
            } else {
                EXPECT_EQ(oldEvents, Strings{"bind"}) << c.what;
                if (!c.oldMine) {
                    // A replaced cache the selector does not own is left bound: the selector
                    // releases only what it deletes.
                    EXPECT_TRUE(old->isConnectionSet()) << c.what;
                }
            }
            // The kept cache is unbound before keepOld deletes it at the end of the scope.
            if (keepOld) keepOld->setConnection(nullptr);
        }
        // Zero live caches: no leak, and no cache deleted twice, in every case.
        EXPECT_EQ(j.liveCaches, 0) << c.what;
    }
}

// A cache is marked owned exactly while a selector's record or an adapter
// would delete it (a keeper refuses to take such a cache a second time): a
// record given back with isMine false leaves it the caller's again, unless
// another record still owns it.
TEST_F(CacheFramework, TheOwnersMarkFollowsWhoWouldDeleteTheCache) {
    // The journal outlives both scopes, so its live count covers caches deleted during the test.
    Journal j;
    ScriptedExtendedCache cache(j, "c");
    {
        SimpleCacheSelector sel;
        // Each step pairs a registration with the owner mark expected right after it; the fourth
        // step stays owned because Account's record still holds it with isMine true.
        const std::pair<std::function<void()>, bool> steps[] = {
            {[&] { sel.setCache(typeOf<app::Person>(), &cache, false); }, false},
            {[&] { sel.setCache(typeOf<app::Person>(), &cache, true); }, true},
            {[&] { sel.setCache(typeOf<app::Account>(), &cache, true); }, true},
            {[&] { sel.setCache(typeOf<app::Person>(), &cache, false); }, true}, // Account's record owns it
            {[&] { sel.setCache(typeOf<app::Account>(), &cache, false); }, false},
            {[&] { sel.setCache(&cache, true); }, true},
            {[&] { sel.setCache(&cache, false); }, false},
        };
        // The step number in each message shows which registration broke.
        int step = 0;
        for (const auto& s : steps) {
            s.first();
            EXPECT_EQ(cache.hasOwner(), s.second) << "step " << step++;
        }
    } // owns nothing: deletes nothing
    {
        // An adapter's clone, and a selector's, owns the clone it holds.
        SimpleCacheSelector sel;
        // The selector owns this cache, and so a clone of the selector must own the cache's clone.
        sel.setCache(new ScriptedExtendedCache(j, "owned"), true);
        std::unique_ptr<CacheSelector> copy(sel.clone());
        // The clone's single cache carries the owner mark of the copy that holds it.
        EXPECT_TRUE(copy->getCaches().at(0)->hasOwner());
    }
    // Heap cache, deleted at the end of the next scope because the adapter is made its owner
    // there.
    auto* plain = new RecordingCache(j, "plain");
    {
        // Built with ownership false, the adapter leaves the cache unmarked.
        FakeExtendedCache adapter(plain, false);
        EXPECT_FALSE(plain->hasOwner());
        // setOwnership moves the mark both ways; the last call leaves the adapter owning `plain`,
        // so it is deleted with the adapter.
        adapter.setOwnership(true);
        EXPECT_TRUE(plain->hasOwner());
        adapter.setOwnership(false);
        EXPECT_FALSE(plain->hasOwner());
        adapter.setOwnership(true);
    }
    EXPECT_EQ(j.liveCaches, 1); // the stack's own cache
}

TEST_F(CacheFramework, CacheSelectorSetCacheEdgeCases) {
    SimpleCacheSelector sel;
    // The existing comment holds: removing from an empty registration changes nothing, even with
    // isMine true.
    sel.setCache(typeOf<app::Person>(), nullptr, true); // nothing there: nothing happens
    EXPECT_TRUE(sel.getCaches().empty());

    // One owned cache under two types: deleted once, when the last goes.
    auto* shared = new ScriptedExtendedCache(journal, "shared");
    // The same owned cache under two types, to show it is deleted only when its last record goes.
    sel.setCache(typeOf<app::Person>(), shared, true);
    sel.setCache(typeOf<app::Account>(), shared, true);
    // Account's record still owns it, so it survives: one live cache.
    sel.setCache(typeOf<app::Person>(), nullptr, false);
    EXPECT_EQ(journal.liveCaches, 1);
    // Dropping the last record deletes it.
    sel.setCache(typeOf<app::Account>(), nullptr, false);
    EXPECT_EQ(journal.liveCaches, 0);

    // A failed release leaves the registration and the cache as they were.
    auto* stubborn = new ScriptedExtendedCache(journal, "stubborn");
    // An owned fallback that stays registered to the end, which is why one cache is still live
    // after the last step.
    sel.setCache(stubborn, true);
    auto* inner = new RecordingCache(journal, "inner");
    // The adapter owns `inner`, so removing the adapter later deletes both.
    auto* failing = new FakeExtendedCache(inner, true);
    sel.setCache(typeOf<app::Person>(), failing, true);
    // Bound, so removal must first release, which clears `inner`.
    failing->setConnection(connA.get());
    inner->failClear = true;
    // The failing clear throws ZorvException out of setCache, and the registration is left as it
    // was.
    EXPECT_THROW(sel.setCache(typeOf<app::Person>(), nullptr, false), ZorvException);
    const PersIdentification person = idOf(typeOf<app::Person>(), 1);
    // The adapter is still the cache for Person and still bound.
    EXPECT_EQ(sel.selectCache(person), failing);
    EXPECT_TRUE(failing->isConnectionSet());
    inner->failClear = false;
    // The retry succeeds: the adapter and `inner` are deleted, and only `stubborn` is left.
    sel.setCache(typeOf<app::Person>(), nullptr, false);
    EXPECT_EQ(journal.liveCaches, 1);
}

TEST_F(CacheFramework, CacheSelectorDestructionReleasesOwnedAndLeavesTheRest) {
    ScriptedExtendedCache notMine(journal, "notMine");
    {
        SimpleCacheSelector sel;
        auto* mine = new ScriptedExtendedCache(journal, "mine");
        sel.setCache(mine, true);
        sel.setCache(typeOf<app::Person>(), &notMine, false);
        // Both caches are bound, so the destructor's different handling of owned and non-owned
        // caches shows up.
        mine->setConnection(connA.get());
        notMine.setConnection(connA.get());
    }
    // The owned cache is released (which clears it) and then deleted.
    EXPECT_EQ(journal.of("mine"), (Strings{"bind", "release", "clear", "~"}));
    // The non-owned cache is left bound by the selector's destructor.
    EXPECT_TRUE(notMine.isConnectionSet());
    EXPECT_EQ(journal.liveCaches, 1);
    // Unbound by hand before the stack cache is destroyed.
    notMine.setConnection(nullptr);
}

TEST_F(CacheFramework, CacheSelectorCloneHasCachesOfItsOwn) {
    {
        SimpleCacheSelector sel;
        auto* shared = new ScriptedExtendedCache(journal, "shared");
        // A stack cache, destroyed at the end of the scope; the clone must still copy it even
        // though the selector does not own it.
        ScriptedExtendedCache notMine(journal, "notMine");
        sel.setCache(shared, true);
        sel.setCache(typeOf<app::Account>(), shared, true);
        sel.setCache(typeOf<app::Person>(), &notMine, false);
        std::unique_ptr<CacheSelector> copy(sel.clone());
        const std::vector<ExtendedCache*> copied = copy->getCaches();
        // `shared` appears under two keys but is cloned once; with `notMine` that makes two
        // copies.
        ASSERT_EQ(copied.size(), 2u) << "a cache under two types is cloned once";
        for (ExtendedCache* c : copied)
            for (ExtendedCache* o : sel.getCaches()) EXPECT_NE(c, o);
        // Four live caches: `shared`, `notMine` and the two clones.
        EXPECT_EQ(journal.liveCaches, 4);
        const PersIdentification account = idOf(typeOf<app::Account>(), 1);
        const PersIdentification employee = idOf(typeOf<app::Employee>(), 2);
        // In the clone, Account and the fallback used by Employee still lead to one clone of
        // `shared`.
        EXPECT_EQ(copy->selectCache(account), copy->selectCache(employee));
    }
    // `copy` deleted its two clones, `sel` deleted `shared`, and the stack took `notMine`.
    EXPECT_EQ(journal.liveCaches, 0) << "the clone owns every clone it made";
}

// ---------------------------------------------------------------- binding

TEST_F(CacheFramework, BindingTable) {
    // Which connection, if any, the case passes to setConnection.
    enum Arg { NONE, A, B };
    struct Case {
        bool boundToA;
        Arg arg;
        bool failingClear;
        Strings events; // besides the setConnection call itself
        bool boundAfter;
        // The expected message of the thrown ZorvException, or null when the call must not throw.
        const char* thrown;
    } cases[] = {
        {false, NONE, false, {}, false, nullptr},
        {false, A, false, {}, true, nullptr},
        {true, A, false, {}, true, nullptr},
        {true, B, false, {}, true, claimMessage},
        {true, NONE, false, {"clear(bound)"}, false, nullptr},
        {true, NONE, true, {"clear(bound)"}, true, "clear failed"},
    };
    int n = 0;
    for (const Case& c : cases) {
        Journal j;
        RecordingCache cache(j, "c");
        // Every bound case starts on connection A, so rebinding A is a no-op and B is refused with
        // the claim message.
        if (c.boundToA) cache.setConnection(connA.get());
        cache.failClear = c.failingClear;
        // The journal is emptied so only events from the call under test are counted.
        j.events.clear();
        Connection* arg = c.arg == A ? connA.get() : c.arg == B ? connB.get() : nullptr;
        std::string thrown;
        try {
            cache.setConnection(arg);
        } catch (const ZorvException& e) {
            thrown = e.what();
        }
        Strings events = j.of("c");
        // The first event is the one the setConnection call itself logs; the table lists only what
        // follows it.
        events.erase(events.begin());
        EXPECT_EQ(events, c.events) << "case " << n;
        // With no expected exception the caught message must stay empty.
        EXPECT_EQ(thrown, c.thrown != nullptr ? c.thrown : "") << "case " << n;
        EXPECT_EQ(cache.isConnectionSet(), c.boundAfter) << "case " << n;
        if (c.boundAfter) {
            EXPECT_EQ(&cache.getConnection(), connA.get()) << "case " << n;
        } else {
            // An unbound cache's getConnection throws incorrect-usage with the unbound message.
            EXPECT_EQ(messageOf<ZorvIncorrectUsageException>([&] { cache.getConnection(); }), unboundMessage);
        }
        // Reset the failure and unbind, so the stack cache is not bound when it is destroyed.
        cache.failClear = false;
        cache.setConnection(nullptr);
        ++n;
    }
}

// A cache destroyed while bound releases itself, and a failing clear during that release is not
// thrown out of the destructor.
TEST_F(CacheFramework, DestroyingABoundCacheReleasesItWithoutThrowing) {
    {
        RecordingCache cache(journal, "c");
        cache.setConnection(connA.get());
        cache.failClear = true; // even a failing release does not escape
    }
    // Release, then the clear it makes, then the destructor, all logged even though the clear
    // throws.
    EXPECT_EQ(journal.of("c"), (Strings{"bind", "release", "clear(bound)", "~"}));
    EXPECT_EQ(journal.liveCaches, 0);
}

// ---------------------------------------------------------------- limits

TEST_F(CacheFramework, ImposeLimitsEvictsWhileLimitsAreBroken) {
    using E = ScriptedExtendedCache::Entry;
    // Each entry is a value and a cost pair; `stuck` makes removeWorst free nothing, and `removed`
    // is the expected eviction count.
    struct Case {
        const char* what;
        std::vector<E> entries;
        bool stuck;
        long minValue, maxCost;
        int removed;
        bool result;
    } cases[] = {
        {"nothing to evict", {}, false, -100, 10, 0, true},
        {"within limits", {{-5, 3}, {-1, 3}}, false, -10, 6, 0, true},
        {"worst value too low", {{-50, 1}, {-20, 1}, {-5, 1}}, false, -10, 100, 2, true},
        {"worst value exactly the minimum", {{-10, 1}, {-5, 1}}, false, -10, 100, 0, true},
        {"worst value one unit below the minimum", {{-11, 1}, {-10, 1}, {-5, 1}}, false, -10, 100, 1, true},
        {"cost too high", {{-1, 4}, {-1, 4}, {-1, 4}}, false, -100, 5, 2, true},
        {"removeWorst frees nothing", {{-50, 1}}, true, -10, 100, 0, false},
        {"everything goes and cost still too high", {{-1, 4}}, false, -100, -1, 1, false},
    };
    for (const Case& c : cases) {
        Listener listener;
        // A strategy with a listener and no cost function; the listener both counts evictions and
        // stands in for background maintenance.
        Strategy reporting(true, false, USDeferred, RSCache, &listener, &Listener::report, nullptr);
        // A plain StrategySelector built from this one strategy.
        StrategySelector sel(reporting);
        ScriptedExtendedCache cache(journal, "c", &sel);
        // The scripted cache evicts from the front of `entries`, so the expected reports follow
        // the table's order.
        cache.entries.assign(c.entries.begin(), c.entries.end());
        cache.stuck = c.stuck;
        EXPECT_EQ(cache.imposeLimits(c.minValue, c.maxCost), c.result) << c.what;
        EXPECT_EQ(cache.removed, c.removed) << c.what;
        std::vector<long> expected;
        // Each eviction reports minus the cost it freed; for the cost case that is {-4, -4}.
        for (int i = 0; i < c.removed; ++i) expected.push_back(-c.entries[i].cost);
        EXPECT_EQ(listener.changes, expected) << c.what;
        // With a listener present the cache runs no maintainer steps of its own.
        EXPECT_EQ(cache.steps, 0) << "a listener does the background work: " << c.what;
    }
}

// Lazy has no maintainer, so imposeLimits calls maintainerStep until one returns false.
TEST_F(CacheFramework, WithoutAListenerTheCacheRunsItsOwnMaintainerSteps) {
    ScriptedExtendedCache cache(journal, "c", Strategy::lazy);
    cache.pendingSteps = 3;
    // With three pending steps that is 3 steps that succeed and 1 that finds nothing: 4.
    EXPECT_TRUE(cache.imposeLimits());
    EXPECT_EQ(cache.steps, 4); // three that worked, one that found nothing
}

// setLimits stores both limits and then imposes them immediately.
TEST_F(CacheFramework, SetLimitsStoresAndEvictsAtOnce) {
    ScriptedExtendedCache cache(journal, "c");
    cache.entries = {{-1, 2}, {-1, 2}, {-1, 2}};
    // A total cost of 6 against a maximum of 3: two entries of cost 2 are evicted, leaving 2.
    EXPECT_TRUE(cache.setLimits(-1000, 3));
    EXPECT_EQ(cache.removed, 2);
    EXPECT_EQ(cache.getMinValue(), -1000);
    EXPECT_EQ(cache.getMaxCost(), 3);
    // Adding cost 5 brings the total to 7, above the stored maximum of 3.
    cache.entries.push_back({-1, 5});
    EXPECT_TRUE(cache.imposeLimits()); // the stored limits: 2 + 5 > 3, then 5 > 3
    // Both remaining entries go, bringing the eviction count from 2 to 4.
    EXPECT_EQ(cache.removed, 4);
    EXPECT_TRUE(cache.entries.empty());
}

TEST_F(CacheFramework, PlainFormsUseTheExternalSelectorElseTheDefaultStrategy) {
    const PersIdentification person = idOf(typeOf<app::Person>(), 1);
    // The cache's own selector is built from the eager strategy.
    ScriptedExtendedCache withDefault(journal, "d", Strategy::eager);
    EXPECT_EQ(withDefault.ownSelector().select(person).getUpdatingStrategy(), USImmed);
    // The cast calls the Cache overload that takes no selector; lastSel shows it fell back to the
    // cache's own selector.
    static_cast<Cache&>(withDefault).getCacheLock(person, true);
    EXPECT_EQ(withDefault.lastSel, &withDefault.ownSelector());

    SimpleStrategySelector external(nullptr, nullptr, nullptr);
    external.setStrategy(typeOf<app::Person>(), true, false, USAsync, RSCache);
    ScriptedExtendedCache withExternal(journal, "e", &external);
    // A cache given an external selector uses that one for the plain-form call.
    static_cast<Cache&>(withExternal).updateDirty();
    EXPECT_EQ(withExternal.lastSel, &external);
}

// ---------------------------------------------------------------- adapter

TEST_F(CacheFramework, AdapterForwardsEverythingAndNeverEvicts) {
    // The adapter owns `inner`, so it is deleted when the adapter goes out of scope.
    auto* inner = new RecordingCache(journal, "inner");
    FakeExtendedCache adapter(inner, true);
    Cache& plain = adapter;
    ExtendedCache& extended = adapter;
    const PersIdentification person = idOf(typeOf<app::Person>(), 1);

    plain.makePersistent(person, object);
    plain.getCacheLock(person, true);
    plain.getCacheLock(person, false);
    plain.dbDelete(person);
    plain.cacheDelete(person);
    plain.updateDirty();
    plain.removeAll();
    plain.clear();
    // Each call reaches the wrapped cache once, in order; true maps to the read lock and false to
    // the write lock.
    EXPECT_EQ(journal.of("inner"), (Strings{"makePersistent", "getCacheLock(rd)", "getCacheLock(wr)", "dbDelete",
                                            "cacheDelete", "updateDirty", "removeAll", "clear"}));

    // The adapter reports fixed values: a worst value at the top of the 32-bit range, zero cost
    // and limits spanning the whole range, so no entry can break the limits and imposeLimits has
    // nothing to evict.
    const TimeStamp now = TimeStamp::now();
    EXPECT_EQ(extended.getSleepTime(now, 0), 1800000000L);
    EXPECT_EQ(extended.getWorstValue(now), 2147483647L);
    EXPECT_EQ(extended.getActiveCost() + extended.getLockedCost(), 0);
    EXPECT_EQ(extended.getMinValue(), -2147483647L - 1);
    EXPECT_EQ(extended.getMaxCost(), 2147483647L);
    long change = 12;
    // maintainerStep does nothing: it returns false and leaves the change value as it was.
    EXPECT_FALSE(extended.maintainerStep(change));
    EXPECT_EQ(change, 12);
    EXPECT_EQ(extended.removeWorst(), 0);
    EXPECT_TRUE(extended.imposeLimits());
}

TEST_F(CacheFramework, AdapterBindsItselfFirst) {
    auto* inner = new RecordingCache(journal, "inner");
    {
        FakeExtendedCache adapter(inner, true);
        adapter.setConnection(connA.get());
        // Binding the adapter passes the connection to the wrapped cache.
        EXPECT_TRUE(inner->isConnectionSet());
        // The adapter refuses another connection itself, before anything reaches the wrapped
        // cache.
        EXPECT_EQ(messageOf<ZorvIncorrectUsageException>([&] { adapter.setConnection(connB.get()); }), claimMessage);
        EXPECT_EQ(journal.of("inner"), Strings{"bind"}) << "a refusal leaves the wrapped cache alone";
        // Unbinding clears the wrapped cache through the adapter, and then the wrapped cache's own
        // release clears it again.
        adapter.setConnection(nullptr);
        EXPECT_FALSE(inner->isConnectionSet());
        // cleared through the adapter, then by its own release
        EXPECT_EQ(journal.of("inner"), (Strings{"bind", "clear(bound)", "release", "clear(bound)"}));
    }
    // The owned wrapped cache is deleted with the adapter.
    EXPECT_EQ(journal.liveCaches, 0);
}

namespace {

// `outer` passes its binding on to `last`, and before that to `earlier` when
// there is one. When `last` refuses the connection or fails to release,
// neither `outer` nor any inner cache is left half changed.
template <class Inner>
void expectNoHalfDoneBinding(Cache& outer, Inner& last, Cache* earlier, Connection* a, Connection* b) {
    // `last` is bound elsewhere and refuses: nothing stays bound to a.
    last.setConnection(b);
    // The bind passes down to `last`, which refuses; the claim message reaches the caller.
    EXPECT_EQ(messageOf<ZorvIncorrectUsageException>([&] { outer.setConnection(a); }), claimMessage);
    // `outer` is rolled back to unbound.
    EXPECT_FALSE(outer.isConnectionSet());
    if (earlier != nullptr) {
        // A cache bound earlier in the same call is unbound again.
        EXPECT_FALSE(earlier->isConnectionSet());
    }
    // `last` keeps its own connection b.
    EXPECT_EQ(&last.getConnection(), b);
    last.setConnection(nullptr);

    // `last` fails to release: everything stays bound to a.
    outer.setConnection(a);
    // From here on, `last` throws when asked to release.
    last.failRelease = true;
    // The failing release throws out of `outer`'s unbind.
    EXPECT_EQ(messageOf<ZorvException>([&] { outer.setConnection(nullptr); }), "release failed");
    // `outer` is still bound to a, and so are the inner caches.
    EXPECT_EQ(&outer.getConnection(), a);
    if (earlier != nullptr) {
        EXPECT_EQ(&earlier->getConnection(), a) << "bound again";
    }
    EXPECT_EQ(&last.getConnection(), a);
    last.failRelease = false;
    // With the failure turned off, unbinding goes through everywhere.
    outer.setConnection(nullptr);
    EXPECT_FALSE(last.isConnectionSet());
}

} // namespace

TEST_F(CacheFramework, AdapterStaysBoundExactlyWhenTheWrappedCacheIs) {
    auto* inner = new RecordingCache(journal, "inner");
    {
        FakeExtendedCache adapter(inner, true);
        // The adapter has no earlier cache, so null is passed for it.
        expectNoHalfDoneBinding(adapter, *inner, nullptr, connA.get(), connB.get());
    }
    EXPECT_EQ(journal.liveCaches, 0);
}

TEST_F(CacheFramework, AdapterCloneWrapsACloneOfItsCache) {
    {
        FakeExtendedCache adapter(new RecordingCache(journal, "inner"), true);
        // The clone wraps a clone of the cache, not the same one.
        std::unique_ptr<Cache> copy(adapter.clone());
        auto* copied = dynamic_cast<FakeExtendedCache*>(copy.get());
        ASSERT_NE(copied, nullptr);
        EXPECT_NE(&copied->getWrappedCache(), &adapter.getWrappedCache());
        // Two live caches: the original wrapped cache and its clone.
        EXPECT_EQ(journal.liveCaches, 2);
    }
    EXPECT_EQ(journal.liveCaches, 0) << "each adapter deleted its own wrapped cache";

    // Not owned: the wrapped cache outlives the adapter.
    RecordingCache kept(journal, "kept");
    { FakeExtendedCache adapter(&kept, false); }
    // The adapter did not own `kept`, so `kept` outlives it.
    EXPECT_EQ(journal.liveCaches, 1);
}

// ---------------------------------------------------------------- composed cache

TEST_F(CacheFramework, ComposedCacheNeedsBothSelectors) {
    const PersIdentification person = idOf(typeOf<app::Person>(), 1);
    {
        // With no selectors, binding is silently ignored and clear does nothing, but cache work
        // throws invalid state.
        ComposedCache unconfigured;
        unconfigured.setConnection(connA.get());
        // The earlier setConnection did not bind the cache.
        EXPECT_EQ(messageOf<ZorvIncorrectUsageException>([&] { unconfigured.getConnection(); }), unboundMessage);
        unconfigured.clear();
        // makePersistent and updateDirty need both selectors.
        EXPECT_EQ(messageOf<ZorvInvalidStateException>([&] { unconfigured.makePersistent(person, object); }),
                  selectorsMessage);
        EXPECT_EQ(messageOf<ZorvInvalidStateException>([&] { unconfigured.updateDirty(); }), selectorsMessage);
    }
    {
        // Only a strategy selector: bind and clear do not throw, and the cache stays unbound.
        ComposedCache onlyStrategies(nullptr, new StrategySelector());
        onlyStrategies.setConnection(connA.get());
        onlyStrategies.clear();
        EXPECT_FALSE(onlyStrategies.isConnectionSet());
    }
    {
        auto* sel = new SimpleCacheSelector();
        sel->setCache(new ScriptedExtendedCache(journal, "c"), true);
        // Only a cache selector: bind, clear and locking all throw invalid state.
        ComposedCache onlyCaches(sel, nullptr);
        EXPECT_EQ(messageOf<ZorvInvalidStateException>([&] { onlyCaches.setConnection(connA.get()); }),
                  selectorsMessage);
        EXPECT_EQ(messageOf<ZorvInvalidStateException>([&] { onlyCaches.clear(); }), selectorsMessage);
        EXPECT_EQ(messageOf<ZorvInvalidStateException>([&] { onlyCaches.getCacheLock(person, true); }),
                  selectorsMessage);
    }
    // The composed cache deleted the selector and its owned cache.
    EXPECT_EQ(journal.liveCaches, 0);
}

TEST_F(CacheFramework, ComposedCacheRoutesByTypeWithItsOwnStrategySelector) {
    // The cache's own selector is eager, but the composed cache passes in its own selector
    // instead.
    StrategySelector cachesOwn(Strategy::eager);
    auto* personCache = new ScriptedExtendedCache(journal, "person", &cachesOwn);
    auto* cacheSel = new SimpleCacheSelector();
    cacheSel->setCache(typeOf<app::Person>(), personCache, true);
    auto* stratSel = new SimpleStrategySelector(nullptr, nullptr, nullptr);
    ComposedCache composed(cacheSel, stratSel);

    const PersIdentification person = idOf(typeOf<app::Person>(), 1);
    const PersIdentification employee = idOf(typeOf<app::Employee>(), 2);
    // false asks for the write lock, as the journal shows.
    composed.getCacheLock(person, false);
    EXPECT_EQ(personCache->lastSel, stratSel) << "the composed cache's selector wins over the cache's own";
    // Employee has no typed cache and no fallback yet: invalid state.
    EXPECT_THROW(composed.getCacheLock(employee, false), ZorvInvalidStateException);

    auto* others = new ScriptedExtendedCache(journal, "others");
    // The fallback added later catches Employee.
    cacheSel->setCache(others, true);
    composed.makePersistent(employee, object);
    composed.dbDelete(employee);
    composed.cacheDelete(person);
    // Routing by type: Employee's calls reach `others`, Person's reach `person`.
    EXPECT_EQ(journal.of("others"), (Strings{"makePersistent", "dbDelete"}));
    EXPECT_EQ(journal.of("person"), (Strings{"getCacheLock(wr)", "cacheDelete"}));
    // The fallback also gets the composed cache's selector.
    EXPECT_EQ(others->lastSel, stratSel);
}

TEST_F(CacheFramework, ComposedCacheEvictionsReachItsSelectorsListener) {
    Listener listener;
    // Listener and cost-7 function on the composed cache's strategy selector.
    auto* stratSel = new SimpleStrategySelector(&listener, &Listener::report, &costsSeven);
    auto* cache = new ScriptedExtendedCache(journal, "c");
    // The lowest possible minimum value, so only the cost limit of 10 can cause an eviction.
    cache->setLimits(cacheValueMin, 10);
    // Each new entry costs 7 in the scripted cache.
    cache->newEntryCost = 7;
    auto* cacheSel = new SimpleCacheSelector();
    cacheSel->setCache(cache, true);
    ComposedCache composed(cacheSel, stratSel);
    const PersIdentification person = idOf(typeOf<app::Person>(), 1);
    composed.makePersistent(person, object);
    // The existing comment holds: 7 + 7 = 14 > 10, so one entry of cost 7 goes.
    composed.makePersistent(person, object); // 14 > 10: the worst goes
    // The eviction reaches the listener of the composed cache's selector, not the cache's own.
    EXPECT_EQ(listener.changes, std::vector<long>{-7});
}

TEST_F(CacheFramework, ComposedCacheWholeCacheOperations) {
    auto* typeCache = new ScriptedExtendedCache(journal, "type");
    auto* others = new ScriptedExtendedCache(journal, "others");
    auto* cacheSel = new SimpleCacheSelector();
    // One cache under two types, walked and deleted once.
    cacheSel->setCache(typeOf<app::Person>(), typeCache, true);
    cacheSel->setCache(typeOf<app::Account>(), typeCache, true);
    cacheSel->setCache(others, true);
    {
        ComposedCache composed(cacheSel, new StrategySelector());
        composed.updateDirty();
        composed.removeAll();
        // Each whole-cache operation walks the caches in selector order, fallback first, visiting
        // `typeCache` once.
        EXPECT_EQ(journal.events,
                  (Strings{"others:updateDirty", "type:updateDirty", "others:removeAll", "type:removeAll"}));
        journal.events.clear();
        // Binding reaches every cache.
        composed.setConnection(connA.get());
        EXPECT_EQ(&typeCache->getConnection(), connA.get());
        composed.setConnection(nullptr);
        // cleared with the composed cache's selector, then each cache's own release clears it again
        EXPECT_EQ(journal.events, (Strings{"others:bind", "type:bind", "others:clear", "type:clear", "others:release",
                                           "others:clear", "type:release", "type:clear"}));
        EXPECT_FALSE(typeCache->isConnectionSet());
        // The composed cache is bound again so it is destroyed while bound.
        composed.setConnection(connA.get());
    } // destroyed bound: released, then the caches deleted once each
    // All caches released and deleted once each.
    EXPECT_EQ(journal.liveCaches, 0);
}

// The typed cache refuses, so the fallback bound before it must be unbound again.
TEST_F(CacheFramework, ComposedCacheUndoesAHalfDoneBinding) {
    ScriptedExtendedCache* others = nullptr;
    ScriptedExtendedCache* typed = nullptr;
    {
        ComposedCache composed(othersThenTyped(others, typed), new StrategySelector());
        expectNoHalfDoneBinding(composed, *typed, others, connA.get(), connB.get());
        // The fallback ends up unbound after the helper's last cleanup.
        EXPECT_FALSE(others->isConnectionSet());
    }
    EXPECT_EQ(journal.liveCaches, 0);
}

TEST_F(CacheFramework, ComposedCacheCommitsNothingWhileTheCallerHoldsAnEntryAnywhere) {
    auto* first = new RecordingCache(journal, "first");
    auto* last = new RecordingCache(journal, "last");
    auto* cacheSel = new SimpleCacheSelector();
    cacheSel->setCache(new FakeExtendedCache(first, true), true);
    cacheSel->setCache(typeOf<app::Person>(), new FakeExtendedCache(last, true), true);
    ComposedCache composed(cacheSel, new StrategySelector());
    // No cache holds an entry for the calling thread.
    EXPECT_FALSE(composed.callingThreadHoldsEntry());

    last->holdsForCaller = true;
    // One holding cache is enough for the whole composed cache to report it.
    EXPECT_TRUE(composed.callingThreadHoldsEntry());
    // updateDirty throws incorrect usage before any cache begins to write back.
    EXPECT_THROW(composed.updateDirty(), ZorvIncorrectUsageException);
    EXPECT_TRUE(journal.events.empty()) << "no cache began to write back (a void cache would wait)";
    last->holdsForCaller = false;
    composed.updateDirty();
    // Once nothing is held, write-back walks the caches in order.
    EXPECT_EQ(journal.events, (Strings{"first:updateDirty", "last:updateDirty"}));
}

TEST_F(CacheFramework, ComposedCacheCloneSharesNothing) {
    auto* cacheSel = new SimpleCacheSelector();
    cacheSel->setCache(new ScriptedExtendedCache(journal, "c"), true);
    {
        ComposedCache prototype(cacheSel, new SimpleStrategySelector(nullptr, nullptr, nullptr));
        // `a` is a clone of the prototype and `b` a clone of that clone; none of the three shares
        // a selector or a cache.
        std::unique_ptr<Cache> a(prototype.clone());
        std::unique_ptr<Cache> b(a->clone());
        auto* ca = dynamic_cast<ComposedCache*>(a.get());
        auto* cb = dynamic_cast<ComposedCache*>(b.get());
        ASSERT_TRUE(ca != nullptr && cb != nullptr);
        EXPECT_NE(ca->getCacheSelector(), prototype.getCacheSelector());
        EXPECT_NE(ca->getStrategySelector(), prototype.getStrategySelector());
        // The cache lists differ, so no cache object is shared.
        EXPECT_NE(ca->getCacheSelector()->getCaches(), cb->getCacheSelector()->getCaches());
        a->setConnection(connA.get());
        // `b` binds connB without a claim conflict because it has caches of its own.
        b->setConnection(connB.get()); // caches of its own: no claim conflict
        // Three live caches: the prototype's, `a`'s and `b`'s.
        EXPECT_EQ(journal.liveCaches, 3);
        a->setConnection(nullptr);
        b->setConnection(nullptr);

        // A composed cache with no selectors clones to one with no cache selector either.
        ComposedCache bare;
        std::unique_ptr<Cache> bareCopy(bare.clone());
        EXPECT_EQ(dynamic_cast<ComposedCache&>(*bareCopy).getCacheSelector(), nullptr);
    }
    EXPECT_EQ(journal.liveCaches, 0);
}

TEST_F(CacheFramework, ReplacingTheCacheSelectorWritesBackAndReleasesTheOldCaches) {
    auto* first = new SimpleCacheSelector();
    first->setCache(new ScriptedExtendedCache(journal, "old"), true);
    ComposedCache composed(first, new StrategySelector());
    // Bound before the swap, so the old caches must be written back and released.
    composed.setConnection(connA.get());
    journal.events.clear();

    auto* second = new SimpleCacheSelector();
    auto* fresh = new ScriptedExtendedCache(journal, "new");
    second->setCache(fresh, true);
    // The new selector's caches are bound to the same connection.
    composed.setCacheSelector(second);
    // written back, released, then deleted by its selector (whose release finds it unbound)
    EXPECT_EQ(journal.events,
              (Strings{"old:updateDirty", "old:release", "old:clear", "old:release", "old:~", "new:bind"}));
    EXPECT_EQ(&fresh->getConnection(), connA.get());
    // Only the fresh cache is still live; the old one was deleted with its selector.
    EXPECT_EQ(journal.liveCaches, 1);

    auto* replacement = new SimpleStrategySelector(nullptr, nullptr, nullptr);
    composed.setStrategySelector(replacement); // the old one is deleted (leak check)
    composed.updateDirty();
    // The fresh cache uses the replacement strategy selector.
    EXPECT_EQ(fresh->lastSel, replacement);

    // A null cache selector leaves the cache unbound and deletes the fresh cache.
    composed.setCacheSelector(nullptr);
    EXPECT_FALSE(composed.isConnectionSet()) << "without a cache selector it is never bound";
    EXPECT_EQ(journal.liveCaches, 0);
}

TEST_F(CacheFramework, AFailedReleaseKeepsTheOldCacheSelectorWithAllItsCachesBound) {
    ScriptedExtendedCache* others = nullptr;
    ScriptedExtendedCache* typed = nullptr;
    // Kept to compare against the composed cache's selector after the failed swap.
    SimpleCacheSelector* first = othersThenTyped(others, typed);
    {
        ComposedCache composed(first, new StrategySelector());
        composed.setConnection(connA.get());
        // The typed cache will throw when released, mid-swap.
        typed->failRelease = true;
        auto* second = new SimpleCacheSelector();
        second->setCache(new ScriptedExtendedCache(journal, "new"), true);
        // The swap fails during release, and the failure reaches the caller.
        EXPECT_EQ(messageOf<ZorvException>([&] { composed.setCacheSelector(second); }), "release failed");
        // The composed cache keeps the old selector.
        EXPECT_EQ(composed.getCacheSelector(), first);
        EXPECT_EQ(&composed.getConnection(), connA.get());
        // The fallback, released before the failure, is bound again.
        EXPECT_EQ(&others->getConnection(), connA.get()) << "bound again, like the composed cache";
        EXPECT_EQ(&typed->getConnection(), connA.get());
        typed->failRelease = false;
        composed.setConnection(nullptr);
    }
    // Every cache is gone, the one in the refused selector included.
    EXPECT_EQ(journal.liveCaches, 0);
}
