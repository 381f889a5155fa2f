// One object's write is one step: an object stored in several tables is
// written, updated and deleted whole or not at all, with auto-commit on and
// off, on an SQLite file or a PostgreSQL schema. The failure comes from a
// trigger on the last table the write reaches (OidObject's), so the tables
// before it were written.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cachedConnectionFixture.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;
using app::Employee;
using zorvtest::CachedConnections;
using zorvtest::queryCount;

namespace {

class AtomicWrites : public CachedConnections {
protected:
    // OidObject rows are refused while trap.armed is 1: the Employee and
    // Person rows of the same write come first.
    void armTrap(const std::string& event) {
        raw.reset(db->getInner().getConnection("raw"));
        *raw << "CREATE TABLE IF NOT EXISTS trap(armed INTEGER)";
        *raw << "DELETE FROM trap; INSERT INTO trap VALUES(1)";
        zorvtest::createRefusingTrigger(*raw, "refuse", event, "OidObject", "(SELECT armed FROM trap) = 1", "refused");
    }
    void disarm(Connection& conn) { conn.sqlNonQuery("UPDATE trap SET armed = 0"); }

    // Rows of each table of an Employee, and Employee/Person rows whose
    // OidObject row is missing.
    std::string rows() {
        return std::to_string(count("Employee")) + "/" + std::to_string(count("Person")) + "/" +
               std::to_string(count("OidObject"));
    }
    long orphans() {
        std::unique_ptr<Connection> c(db->getInner().getConnection("count"));
        long n = 0;
        for (const char* table : {"Employee", "Person"})
            n += queryCount(*c, std::string("SELECT count(*) FROM \"") + table +
                                    "\" WHERE \"OID\" NOT IN (SELECT \"OID\" FROM \"OidObject\")");
        return n;
    }

    OidType newEmployee(CachedConnection& conn, const std::string& name) {
        DbPtr<Employee> e(new Employee);
        CachePtr<Employee> h = e.bePersistent(&conn);
        h->name = name;
        h->salary = 1.0;
        const OidType id = e.getPersId().getOid();
        h.release(); // the insert runs here
        return id;
    }

    void TearDown() override {
        raw.reset();
        CachedConnections::TearDown();
    }

    std::unique_ptr<Connection> raw;
};

} // namespace

TEST_F(AtomicWrites, AutoCommitOnAFailedInsertLeavesNoRowAndARetryStoresItWhole) {
    a->setAutoCommit(true);
    armTrap("INSERT");
    EXPECT_THROW(newEmployee(*a, "Ann"), ZorvException);
    EXPECT_EQ(orphans(), 0) << rows();
    EXPECT_EQ(rows(), "0/0/0");

    disarm(*raw);
    a->updateDirty(); // the entry left behind is written now, whole
    EXPECT_EQ(rows(), "1/1/1");
    EXPECT_EQ(orphans(), 0);
}

TEST_F(AtomicWrites, AutoCommitOffAFailedInsertUndoesItsTablesAndCommitStoresTheRetryWhole) {
    armTrap("INSERT");
    EXPECT_THROW(newEmployee(*a, "Ann"), ZorvException);
    // Seen from inside a's transaction, which stays open and usable.
    Connection& own = *a->getInner();
    EXPECT_EQ(queryCount(own, "SELECT count(*) FROM \"Employee\""), 0);
    EXPECT_EQ(queryCount(own, "SELECT count(*) FROM \"Person\""), 0);

    a->sqlNonQueryNoCache("UPDATE trap SET armed = 0"); // on SQLite a holds the write lock
    a->commit();                                       // retries the write, whole
    EXPECT_EQ(rows(), "1/1/1");
    EXPECT_EQ(orphans(), 0);
}

TEST_F(AtomicWrites, AFailedUpdateOrDeleteChangesNoTable) {
    a->setAutoCommit(true);
    const OidType id = newEmployee(*a, "Ann");
    armTrap("UPDATE");
    {
        CachePtr<Employee> w = DbPtr<Employee>(a.get(), id).write();
        w->name = std::string("Changed");
        w->salary = 2.0;
        EXPECT_THROW(w.release(), ZorvException);
    }
    a->rollback(); // drops the entry left behind
    EXPECT_EQ(queryCount(*raw, "SELECT count(*) FROM \"Person\" WHERE name = 'Ann'"), 1) << "the update was undone";
    EXPECT_EQ(queryCount(*raw, "SELECT count(*) FROM \"Employee\" WHERE salary = 1.0"), 1);

    zorvtest::dropRefusingTrigger(*raw, "refuse", "OidObject");
    armTrap("DELETE");
    EXPECT_THROW(DbPtr<Employee>(a.get(), id).dbDelete(), ZorvException);
    EXPECT_EQ(rows(), "1/1/1") << "the delete was undone";
    EXPECT_EQ(orphans(), 0);
}
