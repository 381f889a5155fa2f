// A write one of whose statements fails leaves none of its other statements
// behind, and the application's transaction goes on, whichever statement of
// an insert or an update it is: over a connection that fails the chosen
// statement, on every database. (On SQLite an insert of fresh rows and a
// serial id's claim followed by one table's update are undone by their
// writer, without a savepoint; the other writes, and every write on
// PostgreSQL, by a savepoint.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "injectedFailureFixture.h"

using namespace zorv;
using app::Employee;
using zorvtest::InjectedFailures;
using zorvtest::queryColumn;
using zorvtest::queryCount;

namespace {

using UndoneWrites = InjectedFailures;

std::string failingHead(const std::string& statement, const std::string& table) {
    return statement + " \"" + table + "\"";
}

// An employee stored by a, as the tests' starting point: "Ann", salary 1.
OidType committedEmployee(CachedConnection& a) {
    DbPtr<Employee> e(new Employee);
    {
        CachePtr<Employee> h = e.bePersistent(&a);
        h->name = std::string("Ann");
        h->age = 40;
        h->salary = 1.0;
    }
    a.commit();
    return e.getPersId().getOid();
}

} // namespace

TEST_F(UndoneWrites, AnInsertFailingAtAnyTableLeavesNoRowAndTheTransactionGoesOn) {
    for (const char* table : {"Employee", "Person", "OidObject"}) {
        SCOPED_TRACE(table);
        const OidType earlier = newEmployee("earlier", 1.0); // in c's open transaction
        failing->failStarting(failingHead("INSERT INTO", table), 1);
        bool refused = false;
        const OidType id = newEmployee("refused", 2.0, &refused);
        ASSERT_TRUE(refused);
        EXPECT_EQ(rowsOf(id, true), "0/0/0") << "a row of the failed insert stayed";
        EXPECT_EQ(rowsOf(earlier, true), "1/1/1") << "the transaction lost an earlier write";

        c->commit(); // the cache writes the refused object again, whole
        EXPECT_EQ(rowsOf(id, false), "1/1/1");
        EXPECT_EQ(rowsOf(earlier, false), "1/1/1");
    }
}

// The key-identified class of two tables, whose parent's rows take their
// descendants' rows with them when deleted.
TEST_F(UndoneWrites, AKeyIdentifiedInsertFailingAtItsSecondTableLeavesNoRow) {
    failing->failStarting(failingHead("INSERT INTO", "Account"), 1);
    {
        auto* account = new app::Savings;
        account->number = std::string("S-1"); // the key, before the object is handed over
        DbPtr<app::Savings> s(account);
        CachePtr<app::Savings> h = s.bePersistent(c.get());
        h->balance = 5.0;
        h->rate = 0.5;
        EXPECT_THROW(h.release(), ZorvException);
    }
    EXPECT_EQ(queryCount(*plain, "SELECT count(*) FROM \"Savings\""), 0);
    EXPECT_EQ(queryCount(*plain, "SELECT count(*) FROM \"Account\""), 0);
    c->commit();
    EXPECT_EQ(count("Savings", "\"number\" = 'S-1'"), 1);
    EXPECT_EQ(count("Account", "\"number\" = 'S-1' AND \"balance\" = 5"), 1);
}

// The serial id's claim comes first: an update whose later statement fails
// gives it back, so the retry at commit is not refused as stale.
TEST_F(UndoneWrites, AnUpdateFailingAtAnyStatementChangesNothingAndItsRetryIsNotStale) {
    struct Case {
        const char* what;
        bool name; // the name changes too: Person's table is written as well
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        {"salary", false, {failingHead("UPDATE", "OidObject"), failingHead("UPDATE", "Employee")}},
        {"salary and name",
         true,
         {failingHead("UPDATE", "OidObject"), failingHead("UPDATE", "Employee"), failingHead("UPDATE", "Person")}},
    };
    for (const Case& k : cases)
        for (const std::string& statement : k.statements) {
            SCOPED_TRACE(std::string(k.what) + ", failing " + statement);
            const OidType id = committedEmployee(*a);
            const std::string serial =
                queryColumn(*plain, "SELECT \"SERIALID\" FROM \"OidObject\" WHERE \"OID\" = " + id.toString()).at(0);
            failing->failStarting(statement, 1);
            {
                CachePtr<Employee> w = DbPtr<Employee>(c.get(), id).write();
                w->salary = 2.0;
                if (k.name) w->name = std::string("Bea");
                EXPECT_THROW(w.release(), ZorvException);
            }
            const std::string where = "\"OID\" = " + id.toString();
            EXPECT_EQ(queryColumn(*plain, "SELECT \"SERIALID\" FROM \"OidObject\" WHERE " + where).at(0), serial)
                << "the serial id's claim stayed";
            EXPECT_EQ(queryCount(*plain, "SELECT count(*) FROM \"Employee\" WHERE \"salary\" = 1 AND " + where), 1);
            EXPECT_EQ(queryCount(*plain, "SELECT count(*) FROM \"Person\" WHERE \"name\" = 'Ann' AND " + where), 1);

            EXPECT_NO_THROW(c->commit());
            EXPECT_EQ(count("Employee", "\"salary\" = 2 AND " + where), 1);
            EXPECT_EQ(count("Person", std::string("\"name\" = '") + (k.name ? "Bea" : "Ann") + "' AND " + where), 1);
        }
}

// The serial id's claim and a table's update may be one statement: a claim
// that holds while the table's row is gone (deleted behind the object's
// back, inside c's transaction) changes nothing either. The write is refused
// as a load of a missing row is, its claim undone, and the transaction goes
// on.
TEST_F(UndoneWrites, AnUpdateWhoseRowIsGoneKeepsNoClaimAndTheTransactionGoesOn) {
    const OidType id = committedEmployee(*a);
    const OidType other = committedEmployee(*a);
    const std::string where = "\"OID\" = " + id.toString();
    const std::string serial = queryColumn(*plain, "SELECT \"SERIALID\" FROM \"OidObject\" WHERE " + where).at(0);
    {
        CachePtr<Employee> w = DbPtr<Employee>(c.get(), id).write();
        w->salary = 2.0;
        plain->sqlNonQuery("DELETE FROM \"Employee\" WHERE " + where);
        try {
            w.release();
            ADD_FAILURE() << "the write of a gone row was reported done";
        } catch (const ZorvException& e) {
            EXPECT_NE(e.getMessage().find("the update changed no row"), std::string::npos) << e.getMessage();
        }
    }
    EXPECT_EQ(queryColumn(*plain, "SELECT \"SERIALID\" FROM \"OidObject\" WHERE " + where).at(0), serial)
        << "the serial id's claim stayed";
    DbPtr<Employee>(c.get(), other).write()->salary = 3.0; // the transaction goes on
    EXPECT_EQ(queryCount(*plain, "SELECT count(*) FROM \"Employee\" WHERE \"salary\" = 3 AND \"OID\" = " +
                                     other.toString()),
              1);
    // The cache keeps the refused object for a retry, which a commit would
    // refuse again.
    c->rollback();
}

// With auto-commit on a write is a transaction of its own; when its commit
// fails (a constraint checked at commit), nothing of it stays and the
// object keeps the serial id it was read with, so that its retry, once the
// cause is gone, is not refused as stale.
TEST_F(UndoneWrites, AWriteWhoseOwnCommitFailsIsNotStaleOnItsRetry) {
    const OidType id = committedEmployee(*a);
    const std::string where = "\"OID\" = " + id.toString();
    const std::string serial = queryColumn(*plain, "SELECT \"SERIALID\" FROM \"OidObject\" WHERE " + where).at(0);
    c->setAutoCommit(true); // also for SQLite's pragma, which a transaction ignores
    plain->sqlNonQuery("CREATE TABLE trap(armed INTEGER)");
    plain->sqlNonQuery("INSERT INTO trap VALUES(1)");
    // A salary's update is refused at commit while the trap is armed.
    if (zorvtest::onPostgres()) {
        plain->sqlNonQuery("CREATE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS $body$ BEGIN "
                           "IF (SELECT armed FROM trap) = 1 THEN RAISE EXCEPTION 'refused at commit'; END IF; "
                           "RETURN NEW; END $body$");
        plain->sqlNonQuery("CREATE CONSTRAINT TRIGGER at_commit AFTER UPDATE ON \"Employee\" DEFERRABLE INITIALLY "
                           "DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_at_commit()");
    } else {
        plain->sqlNonQuery("PRAGMA foreign_keys = ON");
        plain->sqlNonQuery("CREATE TABLE parent(id INTEGER PRIMARY KEY)");
        plain->sqlNonQuery("CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
        plain->sqlNonQuery("CREATE TRIGGER at_commit AFTER UPDATE ON \"Employee\" WHEN (SELECT armed FROM trap) = 1 "
                           "BEGIN INSERT INTO child VALUES(-1); END");
    }
    {
        CachePtr<Employee> w = DbPtr<Employee>(c.get(), id).write();
        w->salary = 2.0;
        EXPECT_THROW(w.release(), ZorvException);
    }
    EXPECT_EQ(queryColumn(*plain, "SELECT \"SERIALID\" FROM \"OidObject\" WHERE " + where).at(0), serial);
    EXPECT_EQ(count("Employee", "\"salary\" = 1 AND " + where), 1);

    plain->sqlNonQuery("UPDATE trap SET armed = 0");
    EXPECT_NO_THROW(c->commit()); // the write tried again
    EXPECT_EQ(count("Employee", "\"salary\" = 2 AND " + where), 1);
    c->setAutoCommit(false); // as the fixture's tear-down expects
}
