// Statements per operation at the application's API (DbPtr, CachePtr,
// Result on a void-cache connection), counted around the real connection:
// how many statements the main operations cost is behaviour, and a rise is
// a fault even when every answer stays right.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/mappingFixture.h"
#include "zorv/cache/countingConnection.h"
#include "zorv/cache/arc/arcCacheST.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/lru/lruCacheST.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvdb/cursor.h"
#include "wrappedConnectionFixture.h"

namespace zorvtest {
namespace {

class StatementCounts : public WrappedConnection {
protected:
    zorv::Connection* wrap(zorv::Connection& realConnection) override {
        return counting = new CountingConnection(realConnection);
    }

    // A committed employee; the statements it took are forgotten.
    zorv::OidType storedEmployee(const std::string& name, int age, double salary) {
        zorv::DbPtr<app::Employee> p(new app::Employee);
        {
            zorv::CachePtr<app::Employee> e = p.bePersistent(conn.get());
            e->name = name;
            e->age = age;
            e->salary = salary;
        }
        conn->commit();
        counting->reset();
        return p.getPersId().getOid();
    }
    std::string ran() { return counting->takeSummary(); }
    // The pointer of a query's row of `ann` (aged 40 or more), read after its
    // salary was raised to 5.0 in the open transaction.
    zorv::DbPtr<app::Employee> rowAfterUncommittedRaise(const zorv::OidType& ann) {
        zorv::DbPtr<app::Employee>(conn.get(), ann).write()->salary = 5.0; // not committed
        zorv::Result<app::Employee> r(conn.get(), zorv::SimpleQuery("$app::Employee.age$ >= ?").addParam(40));
        EXPECT_TRUE(r.open());
        zorv::DbPtr<app::Employee> fromRow = r.current(); // read with 5.0
        r.close();
        return fromRow;
    }
    // "SELECT=<selects> UPDATE=<n>" for `writes` writes of one table each.
    static std::string loadsAndOneTableWrites(int selects, int writes) {
        return "SELECT=" + std::to_string(selects) + " UPDATE=" + std::to_string(writes * updatesOfWrite(1));
    }

    // The statements of deleting a new T through the pointer that made it
    // persistent, and of deleting another through a pointer that skipped
    // the stored class's lookup.
    template <class T>
    void expectDeleteStatements(const std::string& throughMaker, const std::string& declaredOnly) {
        const auto stored = [&] {
            zorv::DbPtr<T> p(new T);
            p.bePersistent(conn.get());
            conn->commit();
            counting->reset();
            return p;
        };
        stored().dbDelete();
        conn->commit();
        EXPECT_EQ(ran(), throughMaker) << "the pointer that made it";
        zorv::DbPtr<T>(conn.get(), stored().getPersId().getOid(), false).dbDelete();
        conn->commit();
        EXPECT_EQ(ran(), declaredOnly) << "a pointer that skipped the lookup";
    }

    static zorv::Cache* arcCache(const zorv::Strategy& strategy = zorv::Strategy::lazy) {
        return new zorv::ArcCacheST<zorv::ArcCacheMap>(zorv::cacheValueMin, 1L << 40, strategy);
    }

    // The salaries of the employees of at least `age`, each read through
    // the pointer its row yields.
    double salariesFrom(int age) {
        zorv::Result<app::Employee> r(conn.get(), zorv::SimpleQuery("$app::Employee.age$ >= ?").addParam(age));
        double sum = 0;
        for (bool row = r.open(); row; row = r.fetchNext()) sum += r.current().read()->salary.get();
        r.close();
        return sum;
    }

    CountingConnection* counting = nullptr; // owned by conn
};

TEST_F(StatementCounts, InsertWritesOneRowPerTable) {
    zorv::DbPtr<app::Employee> p(new app::Employee);
    {
        zorv::CachePtr<app::Employee> e = p.bePersistent(conn.get());
        e->name = std::string("Ann");
        e->salary = 10.0;
    }
    conn->commit();
    // Employee, Person and the object row; the ids come from blocks drawn
    // ahead, on both databases.
    EXPECT_EQ(ran(), "INSERT=3");
}

TEST_F(StatementCounts, LoadOfAClassStoredAsItself) {
    const zorv::OidType id = storedEmployee("Ann", 30, 10.0);
    zorv::DbPtr<app::Employee> p(conn.get(), id);
    EXPECT_EQ(p.read()->name.get(), "Ann");
    EXPECT_EQ(ran(), "SELECT=1"); // the view's row names the stored class
}

TEST_F(StatementCounts, LoadOfADescendantThroughItsBaseClass) {
    const zorv::OidType id = storedEmployee("Ann", 30, 10.0);
    zorv::DbPtr<app::Person> p(conn.get(), id);
    {
        zorv::CachePtr<const app::Person> person = p.read();
        const auto* e = dynamic_cast<const app::Employee*>(person.get());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->salary.get(), 10.0);
    }
    // The base class's view names the class; the employee's view has its
    // columns. The pointer knows the class from then on.
    EXPECT_EQ(ran(), "SELECT=2");
    EXPECT_EQ(p.read()->name.get(), "Ann");
    EXPECT_EQ(ran(), "SELECT=1");
}

TEST_F(StatementCounts, UpdateOfOneAttribute) {
    const zorv::OidType id = storedEmployee("Ann", 30, 10.0);
    zorv::DbPtr<app::Employee> p(conn.get(), id);
    p.write()->salary = 11.0;
    conn->commit();
    // The load, the serial id's guarded claim, then the one table holding
    // the attribute (on PostgreSQL the claim and the update are one
    // statement); the new serial id comes from a block.
    EXPECT_EQ(ran(), onPostgres() ? "SELECT=1 UPDATE=1" : "SELECT=1 UPDATE=2");
    EXPECT_EQ(zorv::DbPtr<app::Employee>(conn.get(), id).read()->salary.get(), 11.0);
}

TEST_F(StatementCounts, UpdateOfABaseClassAttribute) {
    const zorv::OidType id = storedEmployee("Ann", 30, 10.0);
    zorv::DbPtr<app::Employee> p(conn.get(), id);
    p.write()->age = 31;
    conn->commit();
    // The claim and the Person row; the Employee row is left alone.
    EXPECT_EQ(ran(), loadsAndOneTableWrites(1, 1));
    zorv::CachePtr<const app::Employee> e = zorv::DbPtr<app::Employee>(conn.get(), id).read();
    EXPECT_EQ(e->age.get(), 31);
    EXPECT_EQ(e->salary.get(), 10.0);
}

TEST_F(StatementCounts, UpdateWritesOnlyTheChangedColumns) {
    const zorv::OidType id = storedEmployee("Ann", 30, 10.0);
    zorv::DbPtr<app::Employee> p(conn.get(), id);
    {
        zorv::CachePtr<app::Employee> e = p.write();
        // Another column of the same row changes behind the object's back
        // (the serial id stays, so the write is not stale).
        real->sqlNonQuery("UPDATE \"Person\" SET \"name\" = 'Bea'");
        e->age = 31;
    }
    conn->commit();
    counting->reset();
    zorv::CachePtr<const app::Employee> e = zorv::DbPtr<app::Employee>(conn.get(), id).read();
    EXPECT_EQ(e->age.get(), 31);
    EXPECT_EQ(e->name.get(), "Bea"); // not written back with the value the object was read with
}

TEST_F(StatementCounts, UpdateOfAnObjectMarkedDirtyWritesEveryTable) {
    const zorv::OidType id = storedEmployee("Ann", 30, 10.0);
    zorv::DbPtr<app::Employee> p(conn.get(), id);
    p.write()->setDirty(true);
    conn->commit();
    EXPECT_EQ(ran(), "SELECT=1 UPDATE=3");
}

TEST_F(StatementCounts, UpdateOfAFilteredClassAttribute) {
    zorv::DbPtr<app::Intern> p(new app::Intern);
    {
        zorv::CachePtr<app::Intern> i = p.bePersistent(conn.get());
        i->name = std::string("Ivy");
        i->school = std::string("North");
    }
    conn->commit();
    counting->reset();
    zorv::DbPtr<app::Intern> again(conn.get(), p.getPersId().getOid());
    again.write()->school = std::string("South");
    conn->commit();
    // The claim and the Employee row that holds the column.
    EXPECT_EQ(ran(), loadsAndOneTableWrites(1, 1));
    EXPECT_EQ(zorv::DbPtr<app::Intern>(conn.get(), p.getPersId().getOid()).read()->school.get(), "South");
}

// A delete through a filtered class or an object type looks the stored
// class up first (its own rows cannot tell another class's object), unless
// the pointer knows it already: it made the object, or looked the class up.
TEST_F(StatementCounts, DeleteLooksTheStoredClassUpOnlyWhenUnknown) {
    {
        SCOPED_TRACE("a filtered class");
        expectDeleteStatements<app::Intern>("DELETE=3", "SELECT=1 DELETE=3");
    }
    {
        SCOPED_TRACE("an object type");
        expectDeleteStatements<app::Circle>("DELETE=2", "SELECT=1 DELETE=2");
    }
    {
        SCOPED_TRACE("a class of its own table, without subclasses");
        expectDeleteStatements<app::Contractor>("DELETE=2", "DELETE=2");
    }
}

TEST_F(StatementCounts, UpdateOfAKeyBasedObject) {
    auto* account = new app::Savings;
    account->number = std::string("S-1"); // the key, before the object is handed over
    zorv::DbPtr<app::Savings> p(account);
    {
        zorv::CachePtr<app::Savings> s = p.bePersistent(conn.get());
        s->balance = 10.0;
        s->rate = 0.5;
    }
    conn->commit();
    counting->reset();
    zorv::KeyValues key;
    key.add("number", "S-1");
    zorv::DbPtr<app::Savings> again(conn.get(), key);
    again.write()->rate = 0.75;
    conn->commit();
    EXPECT_EQ(ran(), "SELECT=2 UPDATE=1"); // a select per table, then the Savings row alone
    zorv::CachePtr<const app::Savings> s = zorv::DbPtr<app::Savings>(conn.get(), key).read();
    EXPECT_EQ(s->rate.get(), 0.75);
    EXPECT_EQ(s->balance.get(), 10.0);
}

TEST_F(StatementCounts, UpdateWithNothingChanged) {
    const zorv::OidType id = storedEmployee("Ann", 30, 10.0);
    zorv::DbPtr<app::Employee> p(conn.get(), id);
    { zorv::CachePtr<app::Employee> unchanged = p.write(); }
    conn->commit();
    EXPECT_EQ(ran(), "SELECT=1"); // the load only
}

// A text opening with WITH is one statement, counted as its main statement,
// whatever its WITH queries do (on PostgreSQL they may write too: the serial
// id's claim rides in a table's update so).
TEST_F(StatementCounts, ATextWithWithQueriesCountsAsItsMainStatement) {
    storedEmployee("Ann", 30, 10.0);
    struct Case {
        const char* text;
        bool cursor; // run as a query, else as a statement without rows
        bool postgresOnly;
        const char* counted;
    };
    const Case cases[] = {
        {"WITH x AS (SELECT 1 AS v) SELECT v FROM x", true, false, "SELECT=1"},
        {"WITH n AS (SELECT 31 AS v) UPDATE \"Person\" SET \"age\" = (SELECT v FROM n)", false, false, "UPDATE=1"},
        {"WITH a AS (SELECT 1 AS v), b AS (SELECT 2 AS v) DELETE FROM \"Person\" WHERE \"age\" < 0", false, false,
         "DELETE=1"},
        {"WITH c AS (UPDATE \"Person\" SET \"age\" = 32 RETURNING 1) UPDATE \"Employee\" SET \"salary\" = 2 "
         "WHERE EXISTS (SELECT 1 FROM c)",
         false, true, "UPDATE=1"},
    };
    for (const Case& c : cases) {
        if (c.postgresOnly && !onPostgres()) continue;
        SCOPED_TRACE(c.text);
        if (c.cursor) {
            zorv::Cursor* cur = counting->sql(c.text);
            cur->execute();
            cur->close();
            counting->returnCursor(cur);
        } else {
            counting->sqlNonQuery(c.text);
        }
        EXPECT_EQ(ran(), c.counted);
    }
    conn->rollback();
}

TEST_F(StatementCounts, QueryOfUncachedRows) {
    for (int i = 0; i < 3; ++i) storedEmployee("E" + std::to_string(i), 40 + i, 100.0 + i);
    EXPECT_EQ(salariesFrom(40), 303.0);
    EXPECT_EQ(ran(), "SELECT=1"); // each object comes from the query's own row
}

TEST_F(StatementCounts, QueryOfUncachedRowsOnPolicyCaches) {
    struct Case {
        const char* name;
        zorv::Cache* (*make)();
    };
    const Case cases[] = {
        {"ARC", [] { return arcCache(); }},
        {"LRU",
         []() -> zorv::Cache* {
             return new zorv::LruCacheST<zorv::LruCacheHashMap>(zorv::cacheValueMin, 1L << 40, zorv::Strategy::lazy);
         }},
    };
    int ages = 0; // each case queries the employees it stored, above the others' ages
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useCache(c.make());
        ages += 100;
        for (int i = 0; i < 3; ++i) storedEmployee("E" + std::to_string(i), ages + i, 100.0 + i);
        conn->removeAll(); // written: the cache forgets them
        EXPECT_EQ(salariesFrom(ages), 303.0);
        EXPECT_EQ(ran(), "SELECT=1");
        EXPECT_EQ(salariesFrom(ages), 303.0);
        EXPECT_EQ(ran(), "SELECT=1"); // now every row is a hit
    }
}

// A whole-row query reads only the keys of a row whose object the cache
// serves from memory: it builds no object for it. Where a first lock reloads
// (RSDatabase), the row's object serves that reload instead of a statement.
TEST_F(StatementCounts, QueryBuildsNoObjectForARowTheCacheServes) {
    const zorv::Strategy reloading(true, false, zorv::USDeferred, zorv::RSDatabase, nullptr, nullptr,
                                   &zorv::Strategy::constCost);
    struct Case {
        const char* name;
        const zorv::Strategy& strategy;
        long builtWhenCached; // objects built per cached row
    };
    const Case cases[] = {{"reads from the cache", zorv::Strategy::lazy, 0}, {"RSDatabase", reloading, 1}};
    int ages = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useCache(arcCache(c.strategy));
        ages += 100;
        for (int i = 0; i < 3; ++i) storedEmployee("E" + std::to_string(i), ages + i, 100.0 + i); // cached
        const long warmBefore = app::Person::built.load();
        EXPECT_EQ(salariesFrom(ages), 303.0);
        const long warm = app::Person::built.load() - warmBefore;
        EXPECT_EQ(ran(), "SELECT=1");
        conn->removeAll(); // nothing cached
        const long coldBefore = app::Person::built.load();
        EXPECT_EQ(salariesFrom(ages), 303.0);
        const long cold = app::Person::built.load() - coldBefore;
        EXPECT_EQ(ran(), "SELECT=1");
        // Each uncached row builds the object its pointer's load takes.
        EXPECT_EQ(cold - warm, 3 * (1 - c.builtWhenCached));
    }
}

TEST_F(StatementCounts, QueryWithPreloadedKeys) {
    for (int i = 0; i < 3; ++i) storedEmployee("E" + std::to_string(i), 40 + i, 100.0 + i);
    zorv::Result<app::Employee> r(conn.get(), zorv::SimpleQuery("$app::Employee.age$ >= ?").addParam(40), true);
    ASSERT_TRUE(r.open());
    double sum = 0;
    for (int i = r.size() - 1; i >= 0; --i) sum += r.at(i).read()->salary.get();
    r.close();
    EXPECT_EQ(sum, 303.0);
    EXPECT_EQ(ran(), "SELECT=1");
}

TEST_F(StatementCounts, QueryStepsBackOntoARowItRead) {
    storedEmployee("Ann", 40, 1.0);
    storedEmployee("Bob", 41, 2.0);
    zorv::Result<app::Employee> r(conn.get(), zorv::SimpleQuery("", "$app::Employee.age$"));
    ASSERT_TRUE(r.open());
    ASSERT_TRUE(r.fetchNext());
    ASSERT_TRUE(r.fetchPrev());
    EXPECT_EQ(r.current().read()->name.get(), "Ann");
    r.close();
    EXPECT_EQ(ran(), "SELECT=1");
}

// A row's pointer may outlive the result's move to the next row: read at
// once, read later, or copied and read later, each reads its own row's
// object, without a statement of its own.
TEST_F(StatementCounts, PointersKeptAcrossRowsReadTheirOwnRows) {
    const char* const names[] = {"Ann", "Bob", "Cy", "Dot", "Eve"};
    for (int i = 0; i < 5; ++i) storedEmployee(names[i], 40 + i, 1.0 + i);
    zorv::Result<app::Employee> r(conn.get(), zorv::SimpleQuery("", "$app::Employee.age$"));
    std::vector<zorv::DbPtr<app::Employee>> kept;
    std::vector<std::string> readAtOnce;
    int row = 0;
    for (bool more = r.open(); more; more = r.fetchNext(), ++row) {
        if (row % 2 == 0)
            readAtOnce.push_back(r.current().read()->name.get());
        else
            kept.push_back(r.current());
    }
    r.close();
    EXPECT_EQ(readAtOnce, (std::vector<std::string>{"Ann", "Cy", "Eve"}));
    ASSERT_EQ(kept.size(), 2u);
    zorv::DbPtr<app::Employee> copy = kept[1];
    EXPECT_EQ(copy.read()->name.get(), "Dot");
    EXPECT_EQ(kept[0].read()->name.get(), "Bob");
    EXPECT_EQ(ran(), "SELECT=1");
}

TEST_F(StatementCounts, QueryOverABaseClassLoadsDescendantsThroughTheirOwnView) {
    zorv::DbPtr<app::Person> person(new app::Person);
    {
        zorv::CachePtr<app::Person> p = person.bePersistent(conn.get());
        p->name = std::string("Pat");
        p->age = 50;
    }
    storedEmployee("Ann", 51, 10.0);
    storedEmployee("Bob", 52, 20.0);
    zorv::Result<app::Person> r(conn.get(), zorv::SimpleQuery("", "$app::Person.age$"));
    std::string seen;
    for (bool row = r.open(); row; row = r.fetchNext()) {
        zorv::CachePtr<const app::Person> p = r.current().read();
        const auto* e = dynamic_cast<const app::Employee*>(p.get());
        seen += p->name.get() + (e != nullptr ? "=" + std::to_string(static_cast<int>(e->salary.get())) : "") + " ";
    }
    r.close();
    EXPECT_EQ(seen, "Pat Ann=10 Bob=20 ");
    // The person from its row; each employee's row named its class, whose
    // view has the salary: one statement each, no class lookup.
    EXPECT_EQ(ran(), "SELECT=3");
}

TEST_F(StatementCounts, QueryOfEachRelationalMapping) {
    // Horizontal (one table of its own), filtered into the base class's
    // table, filtered into a vertical descendant's table.
    zorv::DbPtr<app::Contractor> contractor(new app::Contractor);
    zorv::DbPtr<app::Vip> vip(new app::Vip);
    zorv::DbPtr<app::Intern> intern(new app::Intern);
    {
        zorv::CachePtr<app::Contractor> c = contractor.bePersistent(conn.get());
        c->name = std::string("Cy");
        c->rate = 7.5;
        zorv::CachePtr<app::Vip> v = vip.bePersistent(conn.get());
        v->name = std::string("Vi");
        v->level = 3;
        zorv::CachePtr<app::Intern> i = intern.bePersistent(conn.get());
        i->name = std::string("In");
        i->salary = 2.0;
        i->school = std::string("North");
    }
    conn->commit();
    counting->reset();
    {
        zorv::Result<app::Contractor> r(conn.get(), zorv::SimpleQuery());
        ASSERT_TRUE(r.open());
        zorv::CachePtr<const app::Contractor> c = r.current().read();
        EXPECT_EQ(c->name.get() + "=" + std::to_string(c->rate.get()).substr(0, 3), "Cy=7.5");
    }
    EXPECT_EQ(ran(), "SELECT=1");
    {
        zorv::Result<app::Vip> r(conn.get(), zorv::SimpleQuery());
        ASSERT_TRUE(r.open());
        zorv::CachePtr<const app::Vip> v = r.current().read();
        EXPECT_EQ(v->name.get() + "=" + std::to_string(v->level.get()), "Vi=3");
    }
    EXPECT_EQ(ran(), "SELECT=1");
    {
        zorv::Result<app::Intern> r(conn.get(), zorv::SimpleQuery());
        ASSERT_TRUE(r.open());
        zorv::CachePtr<const app::Intern> i = r.current().read();
        EXPECT_EQ(i->name.get() + "=" + i->school.get() + "=" + std::to_string(i->salary.get()).substr(0, 3),
                  "In=North=2.0");
    }
    EXPECT_EQ(ran(), "SELECT=1");
}

TEST_F(StatementCounts, QueryOfKeyBasedObjects) {
    for (int i = 1; i <= 2; ++i) {
        auto* account = new app::Savings;
        account->number = "S-" + std::to_string(i);
        zorv::DbPtr<app::Savings> p(account);
        zorv::CachePtr<app::Savings> s = p.bePersistent(conn.get());
        s->balance = 10.0 * i;
        s->rate = 0.5 * i;
    }
    conn->commit();
    counting->reset();
    zorv::Result<app::Savings> r(conn.get(), zorv::SimpleQuery("$app::Savings.rate$ > ?").addParam(0.0));
    double sum = 0;
    for (bool row = r.open(); row; row = r.fetchNext()) {
        zorv::CachePtr<const app::Savings> s = r.current().read();
        sum += s->balance.get() + s->rate.get();
    }
    r.close();
    EXPECT_EQ(sum, 31.5);
    EXPECT_EQ(ran(), "SELECT=1"); // the tables joined once, not a select per table and row
}

TEST_F(StatementCounts, QueryOfObjectTypes) {
    for (double radius : {1.5, 2.5}) {
        zorv::DbPtr<app::Circle> p(new app::Circle);
        zorv::CachePtr<app::Circle> c = p.bePersistent(conn.get());
        c->color = std::string("red");
        c->radius = radius;
    }
    conn->commit();
    counting->reset();
    zorv::Result<app::Circle> r(conn.get(), zorv::SimpleQuery("$app::Circle.radius$ > ?").addParam(1.0));
    std::string seen;
    for (bool row = r.open(); row; row = r.fetchNext()) {
        zorv::CachePtr<const app::Circle> c = r.current().read();
        seen += c->color.get() + std::to_string(c->radius.get()).substr(0, 3) + " ";
    }
    r.close();
    EXPECT_EQ(seen, "red1.5 red2.5 ");
    EXPECT_EQ(ran(), "SELECT=1");
}

TEST_F(StatementCounts, QueryRowsReachTheirPointerAttributes) {
    const zorv::OidType lead = storedEmployee("Lea", 40, 1.0);
    zorv::DbPtr<app::Project> project(new app::Project);
    {
        zorv::CachePtr<app::Project> p = project.bePersistent(conn.get());
        p->title = std::string("Road");
        p->lead = zorv::DbPtr<app::Person>(conn.get(), lead);
    }
    conn->commit();
    counting->reset();
    zorv::Result<app::Project> r(conn.get(), zorv::SimpleQuery());
    ASSERT_TRUE(r.open());
    {
        zorv::CachePtr<const app::Project> p = r.current().read();
        EXPECT_EQ(p->title.get(), "Road");
        EXPECT_EQ(p->lead.read()->name.get(), "Lea");
    }
    r.close();
    // The query; then the lead, a pointer to a person stored as an employee:
    // the person's view names the class, the employee's view has the rest.
    EXPECT_EQ(ran(), "SELECT=3");
}

TEST_F(StatementCounts, QueryServesCachedObjectsFromTheCache) {
    useCache(arcCache());
    const zorv::OidType ann = storedEmployee("Ann", 40, 1.0);
    storedEmployee("Bob", 41, 2.0);
    const app::Employee* cached = zorv::DbPtr<app::Employee>(conn.get(), ann).read().get();
    EXPECT_EQ(ran(), ""); // the new objects stayed in the cache
    zorv::Result<app::Employee> r(conn.get(), zorv::SimpleQuery("", "$app::Employee.age$"));
    ASSERT_TRUE(r.open());
    EXPECT_EQ(r.current().read().get(), cached); // the cache's object, not the row's
    r.close();
    EXPECT_EQ(ran(), "SELECT=1");
}

TEST_F(StatementCounts, QueriedObjectsAreCleanAndWriteWhatChanges) {
    useCache(arcCache());
    storedEmployee("Ann", 40, 1.0);
    storedEmployee("Bob", 41, 2.0);
    conn->removeAll(); // nothing cached
    zorv::Result<app::Employee> r(conn.get(), zorv::SimpleQuery("", "$app::Employee.age$"));
    ASSERT_TRUE(r.open());
    { zorv::CachePtr<app::Employee> unchanged = r.current().write(); }
    ASSERT_TRUE(r.fetchNext());
    r.current().write()->salary = 3.0;
    r.close();
    conn->commit();
    // Bob's claim and Employee row; Ann is not written.
    EXPECT_EQ(ran(), loadsAndOneTableWrites(1, 1));
    EXPECT_EQ(salariesFrom(40), 4.0);
}

// A row holds the object id once, as its key: the row's object takes it from
// there, whether the row is read with its key (void cache) or after the
// cache was asked (ARC).
TEST_F(StatementCounts, QueriedObjectsHoldTheIdsOfTheirRows) {
    struct Case {
        const char* name;
        zorv::Cache* (*make)();
    };
    const Case cases[] = {{"void", [] { return static_cast<zorv::Cache*>(new zorv::VoidCache()); }},
                          {"ARC", [] { return arcCache(); }}};
    int ages = 0; // each case queries the employees it stored, above the others' ages
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useCache(c.make());
        ages += 100;
        std::vector<unsigned long> stored;
        for (int i = 0; i < 3; ++i) stored.push_back(storedEmployee("E" + std::to_string(i), ages + i, 1.0).get());
        conn->removeAll(); // nothing cached
        zorv::Result<app::Employee> r(conn.get(),
                                      zorv::SimpleQuery("$app::Employee.age$ >= ?", "$app::Employee.age$").addParam(ages));
        std::vector<unsigned long> seen;
        for (bool row = r.open(); row; row = r.fetchNext()) {
            zorv::CachePtr<const app::Employee> e = r.current().read();
            EXPECT_FALSE(e->oid.isDirty());
            EXPECT_EQ(e->oid.get(), r.current().getPersId().getOid().get());
            seen.push_back(e->oid.get());
        }
        r.close();
        EXPECT_EQ(seen, stored);
        EXPECT_EQ(ran(), "SELECT=1");
    }
}

TEST_F(StatementCounts, LockingLoadsOfQueriedRowsStillLock) {
    storedEmployee("Ann", 40, 1.0);
    storedEmployee("Bob", 41, 2.0);
    // A void cache locks the objects it hands out for writing: each write
    // hold loads (and locks) its object itself.
    zorv::Result<app::Employee> r(conn.get(), zorv::SimpleQuery("$app::Employee.age$ >= ?").addParam(40));
    for (bool row = r.open(); row; row = r.fetchNext()) r.current().write()->age += 1;
    r.close();
    conn->commit();
    EXPECT_EQ(ran(), loadsAndOneTableWrites(3, 2));
    useCache(arcCache(zorv::Strategy::xAccess)); // locks every load
    EXPECT_EQ(salariesFrom(41), 3.0);
    EXPECT_EQ(ran(), "SELECT=3");
}

TEST_F(StatementCounts, AWriteAfterTheQueryIsNotUndoneByItsRow) {
    const zorv::OidType ann = storedEmployee("Ann", 40, 1.0);
    zorv::Result<app::Employee> r(conn.get(), zorv::SimpleQuery("$app::Employee.age$ >= ?").addParam(40));
    ASSERT_TRUE(r.open());
    zorv::DbPtr<app::Employee> fromRow = r.current();
    zorv::DbPtr<app::Employee>(conn.get(), ann).write()->salary = 5.0; // written through at once
    EXPECT_EQ(fromRow.read()->salary.get(), 5.0);                     // read again, not the row's 1.0
    r.close();
    EXPECT_EQ(ran(), loadsAndOneTableWrites(3, 1));
}

TEST_F(StatementCounts, ARollbackAfterTheQueryIsNotUndoneByItsRow) {
    const zorv::OidType ann = storedEmployee("Ann", 40, 1.0);
    zorv::DbPtr<app::Employee> fromRow = rowAfterUncommittedRaise(ann);
    conn->rollback();
    EXPECT_EQ(fromRow.read()->salary.get(), 1.0);
}

// A transaction the database ends by itself after the query (a statement
// failing so that the whole transaction goes) makes the rows read in it
// stale: the pointer a row yields does not serve the write the database
// undid, but reads again, refused as the connection's every statement is
// until the rollback, and then reads the object as it stands.
TEST_F(StatementCounts, ATransactionTheDatabaseEndsAfterTheQueryIsNotUndoneByItsRow) {
    std::string failing = "SELECT 1/0"; // any failure ends a transaction there
    if (!onPostgres()) {
        conn->sqlNonQueryNoCache("CREATE TABLE ends(x INTEGER)");
        conn->sqlNonQueryNoCache(
            "CREATE TRIGGER endsTheTransaction BEFORE INSERT ON ends BEGIN SELECT RAISE(ROLLBACK, 'ended'); END");
        conn->commit();
        failing = "INSERT INTO ends VALUES(1)";
    }
    const zorv::OidType ann = storedEmployee("Ann", 40, 1.0);
    zorv::DbPtr<app::Employee> fromRow = rowAfterUncommittedRaise(ann);
    EXPECT_THROW(conn->sqlNonQueryNoCache(failing), zorv::ZorvException);
    EXPECT_THROW(fromRow.read(), zorv::ZorvException);
    conn->rollback();
    EXPECT_EQ(fromRow.read()->salary.get(), 1.0);
}

// An application's own statement, however it is run, makes a row read before
// it stale: the pointer the row yields reads its object again.
TEST_F(StatementCounts, AnApplicationStatementAfterTheQueryIsNotUndoneByItsRow) {
    const std::string update = "UPDATE \"Employee\" SET \"salary\" = 5";
    enum Way { NON_QUERY, CURSOR_AFTER, CURSOR_BEFORE, NON_QUERY_NO_CACHE, CURSOR_NO_CACHE };
    for (Way way : {NON_QUERY, CURSOR_AFTER, CURSOR_BEFORE, NON_QUERY_NO_CACHE, CURSOR_NO_CACHE}) {
        SCOPED_TRACE(way);
        useCache(new zorv::VoidCache()); // holds nothing between uses
        const zorv::OidType ann = storedEmployee("Ann" + std::to_string(way), 40 + way, 1.0);
        // A cursor made before the query and run after it counts as well.
        zorv::Cursor* early = way == CURSOR_BEFORE ? conn->sql(update) : nullptr;
        zorv::Result<app::Employee> r(conn.get(), zorv::SimpleQuery("$app::Employee.oid$ = ?").addParam(ann));
        ASSERT_TRUE(r.open());
        zorv::DbPtr<app::Employee> fromRow = r.current(); // read with 1.0
        if (way == NON_QUERY) {
            conn->sqlNonQuery(update);
        } else if (way == NON_QUERY_NO_CACHE) {
            conn->sqlNonQueryNoCache(update); // no write-back first, a statement all the same
        } else {
            zorv::Cursor* cur = early != nullptr            ? early
                                : way == CURSOR_NO_CACHE ? conn->sqlNoCache(update)
                                                         : conn->sql(update);
            cur->execute();
            cur->close();
            conn->returnCursor(cur);
        }
        EXPECT_EQ(fromRow.read()->salary.get(), 5.0);
        r.close();
        conn->rollback();
    }
}

} // namespace
} // namespace zorvtest
