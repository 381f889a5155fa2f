// Cached connections whose transaction the database ended by itself: the
// caches drop its changes, commit refuses, and the database stays as it was
// before the transaction; a failure that keeps the transaction leaves it
// usable.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zorv/cache/scriptedCaches.h"
#include "cachedConnectionFixture.h"
#include "injectedFailureFixture.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvsqlite/sqliteDatabase.h"

using namespace zorv;
using app::Person;
using zorvtest::CachedConnections;
using zorvtest::InjectedFailures;

namespace {

const std::string rolledBack = "The transaction was rolled back by the database: ";

// Person rows named 'boom' are refused while trap.armed is 1, with the given
// RAISE kind: ROLLBACK ends the whole transaction, ABORT only the statement.
class EndedTransactions : public CachedConnections {
protected:
    void armTrap(const std::string& raise) {
        raw.reset(db->getInner().getConnection("raw"));
        *raw << "CREATE TABLE trap(armed INTEGER); INSERT INTO trap VALUES(1)";
        *raw << "CREATE TRIGGER refuse BEFORE INSERT ON Person WHEN NEW.name = 'boom' AND "
                "(SELECT armed FROM trap) = 1 BEGIN SELECT RAISE(" + raise + ", 'boom refused'); END";
    }
    void TearDown() override {
        raw.reset();
        CachedConnections::TearDown();
    }

    // A new person on a, written when its handle goes.
    void addPerson(const std::string& name) {
        DbPtr<Person> p(new Person);
        CachePtr<Person> h = p.bePersistent(a.get());
        h->name = name;
        h->age = 1;
    }

    std::unique_ptr<Connection> raw;
};

TEST_F(EndedTransactions, CommitRefusesAndTheDatabaseStaysAsBeforeTheTransaction) {
    armTrap("ROLLBACK");
    const OidType ann = storedPerson("Ann");
    DbPtr<Person>(a.get(), ann).write()->age = 99; // written through
    addPerson("Bob");
    addPerson("boom"); // its write fails and takes the transaction with it
    // The cause goes away meanwhile (the write lock is free again), as a full
    // disk that someone cleans up would.
    *raw << "UPDATE trap SET armed = 0";

    try {
        a->commit();
        FAIL() << "commit stored the half after the failure";
    } catch (const ZorvException& e) {
        EXPECT_EQ(e.getMessage().rfind(rolledBack, 0), 0u) << e.getMessage();
    }
    EXPECT_THROW(DbPtr<Person>(a.get(), ann).read(), ZorvException);
    EXPECT_EQ(count("Person"), 1);

    a->rollback();
    EXPECT_EQ(DbPtr<Person>(a.get(), ann).read()->age.get(), 30);
    addPerson("boom");
    a->commit();
    EXPECT_EQ(count("Person"), 2);
}

TEST_F(EndedTransactions, AFailureThatKeepsTheTransactionStoresEveryWriteOnceTheCauseIsGone) {
    armTrap("ABORT");
    const OidType ann = storedPerson("Ann");
    DbPtr<Person>(a.get(), ann).write()->age = 99;
    addPerson("boom"); // refused; the transaction and the entry stay
    a->sqlNonQueryNoCache("UPDATE trap SET armed = 0");
    a->commit(); // writes the refused person again, then commits
    EXPECT_EQ(count("Person"), 2);
    EXPECT_EQ(DbPtr<Person>(b.get(), ann).read()->age.get(), 99);
}

TEST_F(CachedConnections, TheCacheDropsTheChangesOfATransactionTheDatabaseEnded) {
    zorvtest::Journal journal;
    std::unique_ptr<CachedDatabase> recorded(
        new CachedDatabase(new SqliteDatabase(path), new zorvtest::RecordingCache(journal, "proto")));
    std::unique_ptr<CachedConnection> c(recorded->getCachedConnection("c"));
    c->sqlNonQueryNoCache("CREATE TRIGGER refuse BEFORE INSERT ON Person BEGIN SELECT RAISE(ROLLBACK, 'no'); END");
    c->setAutoCommit(false);
    c->sqlNonQueryNoCache("DELETE FROM OidObject");
    EXPECT_THROW(c->sqlNonQueryNoCache("INSERT INTO Person(OID) VALUES(1)"), ZorvException);
    journal.events.clear();

    const PersIdentification person(TypeDesc<Person>::getType(), OidType(1), false);
    c->getCacheLock(person, true);
    c->getCacheLock(person, true);
    EXPECT_EQ(journal.of("proto'"), (std::vector<std::string>{"removeAll", "getCacheLock(rd)", "getCacheLock(rd)"}));
    c->rollback();
}

} // namespace

// An insert of fresh rows is undone by its writer deleting them, with no
// savepoint around it; when that undo fails too, the connection rolls the
// whole transaction back rather than keep half an object, and reports it as
// a transaction that ended: commit refuses until rollback.
TEST_F(InjectedFailures, AnInsertWhoseUndoFailsTooTakesTheWholeTransaction) {
    const OidType earlier = newEmployee("earlier", 1.0);
    const unsigned long ended = plain->getTransactionsEndedByDatabase();
    failing->failStarting("INSERT INTO \"OidObject\"", 1);
    failing->failStarting("DELETE FROM \"Employee\"", 1);
    bool refused = false;
    const OidType id = newEmployee("refused", 2.0, &refused);
    ASSERT_TRUE(refused);
    EXPECT_EQ(plain->getTransactionsEndedByDatabase(), ended + 1);
    try {
        c->commit();
        FAIL() << "commit kept a transaction with half an object";
    } catch (const ZorvException& e) {
        EXPECT_EQ(e.getMessage().rfind("The transaction was rolled back: ", 0), 0u) << e.getMessage();
    }
    EXPECT_EQ(rowsOf(id, false), "0/0/0");
    EXPECT_EQ(rowsOf(earlier, false), "0/0/0");

    c->rollback();
    const OidType later = newEmployee("later", 3.0);
    c->commit();
    EXPECT_EQ(rowsOf(later, false), "1/1/1");
    EXPECT_EQ(rowsOf(id, false), "0/0/0");
}
