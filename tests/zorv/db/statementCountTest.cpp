// Statements per operation at the application's API (DbPtr, CachePtr,
// Result on a void-cache connection), counted around the real connection:
// how many statements the main operations cost is behaviour, and a rise is
// a fault even when every answer stays right.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/mappingFixture.h"
#include "zorv/cache/countingConnection.h"
#include "zorv/cache/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/types/scriptsGenerator.h"

namespace zorvtest {
namespace {

class StatementCounts : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startLibrary(); }

    void SetUp() override {
        auto* sqlite = new zorv::SqliteDatabase(":memory:");
        db.reset(new zorv::CachedDatabase(sqlite, new zorv::VoidCache()));
        real.reset(sqlite->getConnection("real"));
        runScript(*real, zorv::ScriptsGenerator::getDbCreateScript(sqlite->getDriver()));
        counting = new CountingConnection(*real);
        conn.reset(new zorv::CachedConnection(counting, new zorv::VoidCache(), *db));
        conn->setAutoCommit(false);
    }
    void TearDown() override {
        conn.reset();
        real.reset();
        db.reset();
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

    std::unique_ptr<zorv::CachedDatabase> db;
    std::unique_ptr<zorv::Connection> real;          // the counted connection
    CountingConnection* counting = nullptr;          // owned by conn
    std::unique_ptr<zorv::CachedConnection> conn;
};

TEST_F(StatementCounts, InsertWritesOneRowPerTable) {
    zorv::DbPtr<app::Employee> p(new app::Employee);
    {
        zorv::CachePtr<app::Employee> e = p.bePersistent(conn.get());
        e->name = std::string("Ann");
        e->salary = 10.0;
    }
    conn->commit();
    // Employee, Person and the object row; the ids come from the
    // connection's blocks, with no sequence statement.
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
    // The serial id's guarded claim, then the one table holding the
    // attribute; the new serial id comes from a block.
    EXPECT_EQ(ran(), "SELECT=1 UPDATE=2");
    EXPECT_EQ(zorv::DbPtr<app::Employee>(conn.get(), id).read()->salary.get(), 11.0);
}

TEST_F(StatementCounts, UpdateOfABaseClassAttribute) {
    const zorv::OidType id = storedEmployee("Ann", 30, 10.0);
    zorv::DbPtr<app::Employee> p(conn.get(), id);
    p.write()->age = 31;
    conn->commit();
    EXPECT_EQ(ran(), "SELECT=1 UPDATE=2"); // the claim and the Person row; the Employee row is left alone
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
    EXPECT_EQ(ran(), "SELECT=1 UPDATE=2"); // the claim and the Employee row that holds the column
    EXPECT_EQ(zorv::DbPtr<app::Intern>(conn.get(), p.getPersId().getOid()).read()->school.get(), "South");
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

TEST_F(StatementCounts, QueryOfUncachedRows) {
    for (int i = 0; i < 3; ++i) storedEmployee("E" + std::to_string(i), 40 + i, 100.0 + i);
    zorv::Result<app::Employee> r(conn.get(), zorv::SimpleQuery("$app::Employee.age$ >= ?").addParam(40));
    double sum = 0;
    for (bool row = r.open(); row; row = r.fetchNext()) sum += r.current().read()->salary.get();
    r.close();
    EXPECT_EQ(sum, 303.0);
    EXPECT_EQ(ran(), "SELECT=4"); // the query, then a load per row
}

} // namespace
} // namespace zorvtest
