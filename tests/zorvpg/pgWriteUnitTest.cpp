// One object's write unit on PostgreSQL (a real server, ZORV_PG) inside the
// application's transaction: its savepoint travels with its first statement
// and its release with the connection's next one, so a warm unit is one
// round trip. Every way such a carried statement can fail keeps the unit's
// promise: a unit whose statement the server refuses is undone alone and the
// transaction goes on; a release waiting when the next statement fails, or
// when the transaction is committed, rolled back or the connection closed,
// neither keeps nor loses more than the transaction itself does; a savepoint
// that cannot be taken (the transaction already aborted) fails the unit's
// statement, and the transaction is usable again after its rollback.
// The BEGIN of the connection's transaction rides with its first prepared
// statement too, keeping what a BEGIN of its own promised.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/mappingFixture.h"
#include "support/testDatabase.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvdb/cursorGuard.h"
#include "zorvpg/pgConnection.h"

using namespace zorv;
using zorvtest::queryColumn;
using zorvtest::queryCount;

namespace {

using Strings = std::vector<std::string>;
const char* const nothingThrown = "<nothing thrown>";

std::string thrownMessage(const std::function<void()>& work) {
    try {
        work();
    } catch (const ZorvException& e) {
        return e.getMessage();
    }
    return nothingThrown;
}

// A unit's statement reaches the server either way the library sends one:
// a prepared cursor, or a text run whole.
// A text is parsed whole by the server, so a unit's savepoint goes ahead of
// it alone (a syntax error in the text would refuse it too): a round trip
// more for a unit whose first statement is such a text.
struct Way {
    const char* name;
    void (*insert)(Connection& c, long id, const std::string& s);
    unsigned long unitRoundTrips;
};

void insertByCursor(Connection& c, long id, const std::string& s) {
    CursorGuard cursor(c, "INSERT INTO w (id, s) VALUES (?, ?)");
    cursor->addInParam(1, &id, TypeDesc<long>::getType(), MetadataHolder::emptyMeta);
    cursor->addInParam(2, &s, TypeDesc<std::string>::getType(), MetadataHolder::emptyMeta);
    cursor->execute();
    cursor.finish();
}

void insertByText(Connection& c, long id, const std::string& s) {
    c.sqlNonQuery("INSERT INTO w (id, s) VALUES (" + std::to_string(id) + ", '" + s + "')");
}

const Way ways[] = {{"a prepared statement", insertByCursor, 1}, {"a text run whole", insertByText, 2}};

class PgWriteUnit : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }
    void SetUp() override {
        SKIP_WITHOUT_DATABASE(true);
        testDb.reset(new zorvtest::TestDatabase(":memory:", true));
        a.reset(testDb->get().getConnection("a"));
        b.reset(testDb->get().getConnection("b"));
        // A row 'refused' is what the server turns down.
        *b << "CREATE TABLE w (id BIGINT PRIMARY KEY, s TEXT CHECK (s <> 'refused'))";
        a->setAutoCommit(false);
    }
    void TearDown() override {
        a.reset();
        b.reset();
        testDb.reset();
    }

    // One unit of one insert; its end as the writer would end it.
    void unit(const Way& way, long id, const std::string& s) {
        a->beginWriteUnit(false);
        try {
            way.insert(*a, id, s);
        } catch (...) {
            a->endWriteUnit(false);
            throw;
        }
        a->endWriteUnit(true);
    }

    // The ids another connection sees committed.
    Strings committed() { return queryColumn(*b, "SELECT id FROM w ORDER BY id"); }

    unsigned long roundTrips() { return dynamic_cast<PgConnection&>(*a).getRoundTrips(); }

    std::unique_ptr<zorvtest::TestDatabase> testDb;
    std::unique_ptr<Connection> a, b;
};

// A warm unit of a prepared statement is one round trip (its savepoint
// with its statement, its release left for later); the commit after it one more; a unit that ran
// nothing sends nothing.
TEST_F(PgWriteUnit, AUnitsSavepointAndReleaseCostNoRoundTripOfTheirOwn) {
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        way.insert(*a, 1, "opens the transaction, prepares");
        unit(way, 2, "warms up");
        unsigned long before = roundTrips();
        unit(way, 3, "kept");
        EXPECT_EQ(roundTrips() - before, way.unitRoundTrips) << "the release before it and its savepoint go together";
        before = roundTrips();
        a->beginWriteUnit(false);
        a->endWriteUnit(true);
        a->beginWriteUnit(false);
        a->endWriteUnit(false);
        EXPECT_EQ(roundTrips() - before, 0u) << "units that ran nothing";
        before = roundTrips();
        a->commit();
        EXPECT_EQ(roundTrips() - before, 1u) << "the commit ends the last savepoint";
        EXPECT_EQ(committed(), (Strings{"1", "2", "3"}));
        *b << "DELETE FROM w";
    }
}

// The statement that carries the unit's savepoint is refused: the savepoint
// went first, so the unit is undone alone and the transaction goes on, with
// or without a release of the unit before riding along; also when the
// unit's text is prepared inside it and the prepare is what fails, or its
// text run whole is one the server cannot parse.
TEST_F(PgWriteUnit, TheStatementCarryingTheSavepointFailsAndOnlyTheUnitIsUndone) {
    for (const Way& way : ways) {
        for (const bool releaseWaiting : {false, true}) {
            SCOPED_TRACE(std::string(way.name) + (releaseWaiting ? ", a release waiting" : ""));
            way.insert(*a, 1, "the applications");
            if (releaseWaiting) unit(way, 2, "the unit before");
            const unsigned long endedBefore = a->getTransactionsEndedByDatabase();
            EXPECT_NE(thrownMessage([&] { unit(way, 3, "refused"); }), nothingThrown);
            EXPECT_EQ(a->getTransactionsEndedByDatabase(), endedBefore) << "the transaction is not lost";
            way.insert(*a, 4, "after");
            a->commit();
            EXPECT_EQ(committed(), releaseWaiting ? (Strings{"1", "2", "4"}) : (Strings{"1", "4"}));
            *b << "DELETE FROM w";
        }
    }
    const struct {
        const char* name;
        std::function<void()> refused;
    } refusals[] = {
        {"a prepare", [&] { delete a->sql("INSERT INTO no_such_table VALUES (1)"); }},
        {"a text the server cannot parse", [&] { a->sqlNonQuery("INSERT INTO w VALUES (2, 'unended)"); }},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        a->sqlNonQuery("INSERT INTO w (id, s) VALUES (1, 'the applications')");
        a->beginWriteUnit(false);
        EXPECT_NE(thrownMessage(refusal.refused), nothingThrown);
        a->endWriteUnit(false);
        insertByCursor(*a, 2, "after a refusal in a unit");
        a->commit();
        EXPECT_EQ(committed(), (Strings{"1", "2"}));
        *b << "DELETE FROM w";
    }
}

// The release of a kept unit rides with the next statement. When that
// statement fails, the release still took effect: an application's
// statement aborts the transaction as any failed statement does (the
// message names it, not the release), and a next unit's is undone alone,
// leaving the unit before it kept.
TEST_F(PgWriteUnit, TheStatementCarryingAReleaseFailsAsItWouldAlone) {
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        unit(way, 1, "kept");
        unit(way, 2, "kept too");
        EXPECT_NE(thrownMessage([&] { unit(way, 3, "refused"); }), nothingThrown);
        a->commit();
        EXPECT_EQ(committed(), (Strings{"1", "2"}));
        *b << "DELETE FROM w";

        unit(way, 1, "lost with the transaction");
        const std::string message = thrownMessage([&] { way.insert(*a, 2, "refused"); });
        EXPECT_NE(message.find("INSERT INTO w"), std::string::npos) << message;
        EXPECT_EQ(message.find("RELEASE"), std::string::npos) << message;
        EXPECT_NE(thrownMessage([&] { a->commit(); }), nothingThrown) << "an aborted transaction";
        a->rollback();
        EXPECT_EQ(committed(), Strings{});
    }
}

// A release still waiting when the transaction ends: a rollback takes the
// unit with it, a close too (and so does the loss of the session below), and
// nothing of it is sent later to fail on the next transaction.
TEST_F(PgWriteUnit, ARollbackOrCloseWithAReleaseWaitingLeavesNothingOfTheUnit) {
    const struct {
        const char* name;
        std::function<void()> end;
    } endings[] = {
        {"a rollback", [&] { a->rollback(); }},
        {"a close and an open",
         [&] {
             a->close();
             a->open();
             a->setAutoCommit(false);
         }},
        {"the session ended, a close and an open",
         [&] {
             const std::string pid = queryColumn(*a, "SELECT pg_backend_pid()").at(0);
             EXPECT_EQ(queryColumn(*b, "SELECT pg_terminate_backend(" + pid + ", 30000)"), Strings{"1"});
             EXPECT_NE(thrownMessage([&] { a->commit(); }), nothingThrown);
             a->close();
             a->open();
             a->setAutoCommit(false);
         }},
    };
    for (const auto& ending : endings) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(ending.name) + ", " + way.name);
            unit(way, 1, "gone with the transaction");
            ending.end();
            EXPECT_EQ(committed(), Strings{});
            EXPECT_NO_THROW(way.insert(*a, 2, "the next transactions"));
            EXPECT_NO_THROW(unit(way, 3, "the next transactions unit"));
            EXPECT_NO_THROW(a->commit());
            EXPECT_EQ(committed(), (Strings{"2", "3"}));
            *b << "DELETE FROM w";
        }
    }
}

// The application's transaction is aborted already: the unit's savepoint,
// sent with its first statement, cannot be taken, so that statement fails
// (with the server's word for it) and the unit's end has nothing to undo;
// after the rollback the connection writes units again. A unit that opened
// the transaction for its savepoint and failed so gives it back.
TEST_F(PgWriteUnit, ASavepointTheServerRefusesFailsTheUnitsFirstStatement) {
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        way.insert(*a, 1, "the applications");
        EXPECT_NE(thrownMessage([&] { way.insert(*a, 1, "a duplicate"); }), nothingThrown);
        const unsigned long endedBefore = a->getTransactionsEndedByDatabase();
        const std::string message = thrownMessage([&] { unit(way, 2, "in an aborted transaction"); });
        EXPECT_NE(message.find("25P02"), std::string::npos) << message;
        EXPECT_EQ(a->getTransactionsEndedByDatabase(), endedBefore + 1)
            << "counted as a refused savepoint is: its unit saved nothing";
        a->rollback();
        EXPECT_NO_THROW(unit(way, 3, "after the rollback"));
        a->commit();
        EXPECT_EQ(committed(), Strings{"3"});
        *b << "DELETE FROM w";
    }
}

// The session ends while a unit's savepoint waits for its first statement:
// that statement raises with the server's message, the transaction lost
// with the session is counted once, nothing of it is kept, and the
// connection closed and opened again writes units as before.
TEST_F(PgWriteUnit, ASessionEndedBeforeTheUnitsFirstStatementLosesTheTransactionOnce) {
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        way.insert(*a, 1, "the applications");
        unit(way, 2, "kept in the transaction");
        const std::string pid = queryColumn(*a, "SELECT pg_backend_pid()").at(0);
        const unsigned long endedBefore = a->getTransactionsEndedByDatabase();
        a->beginWriteUnit(false);
        EXPECT_EQ(queryColumn(*b, "SELECT pg_terminate_backend(" + pid + ", 30000)"), Strings{"1"});
        const std::string message = thrownMessage([&] { way.insert(*a, 3, "after the end"); });
        EXPECT_NE(message.find("terminating connection"), std::string::npos) << message;
        EXPECT_NO_THROW(a->endWriteUnit(false));
        EXPECT_NE(thrownMessage([&] { a->commit(); }), nothingThrown);
        EXPECT_EQ(a->getTransactionsEndedByDatabase(), endedBefore + 1);
        EXPECT_EQ(committed(), Strings{});
        a->close();
        a->open();
        a->setAutoCommit(false);
        unit(way, 4, "on the new session");
        a->commit();
        EXPECT_EQ(committed(), Strings{"4"});
        *b << "DELETE FROM w";
    }
}

// With auto-commit off, the BEGIN that opens the connection's transaction
// goes in the pipeline of its first prepared statement: a transaction of
// one warm statement is two round trips (the statement, the commit). The
// statement runs inside the transaction (the other connection sees nothing
// before the commit), and one the server refuses leaves the transaction
// open and aborted, as after a BEGIN of its own: counted as ended by the
// database, later statements and the commit refused.
TEST_F(PgWriteUnit, TheTransactionsFirstStatementCarriesItsBegin) {
    const std::string countText = "SELECT count(*) FROM w";
    const struct {
        const char* name;
        std::function<void()> first; // the transaction's first statement
        bool refused;
        Strings committed; // after a second insert (id 2) and the commit
    } cases[] = {
        {"a query", [&] { EXPECT_EQ(queryCount(*a, countText), 0); }, false, {"2"}},
        {"a write", [&] { insertByCursor(*a, 1, "kept"); }, false, {"1", "2"}},
        {"a write the server refuses", [&] { EXPECT_THROW(insertByCursor(*a, 1, "refused"), ZorvException); }, true,
         {}},
    };
    // Every text prepared once, in a transaction of its own.
    EXPECT_EQ(queryCount(*a, countText), 0);
    insertByCursor(*a, 0, "prepares");
    a->rollback();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned long endedBefore = a->getTransactionsEndedByDatabase();
        unsigned long before = roundTrips();
        c.first();
        EXPECT_EQ(roundTrips() - before, 1u) << "the BEGIN goes with the statement";
        EXPECT_EQ(committed(), Strings{}) << "the statement ran inside the transaction";
        EXPECT_EQ(a->getTransactionsEndedByDatabase(), endedBefore + (c.refused ? 1 : 0));
        if (c.refused) {
            EXPECT_NE(thrownMessage([&] { insertByCursor(*a, 2, "after the refusal"); }), nothingThrown);
            EXPECT_NE(thrownMessage([&] { a->commit(); }), nothingThrown) << "an aborted transaction";
        } else {
            insertByCursor(*a, 2, "in the same transaction");
            before = roundTrips();
            a->commit();
            EXPECT_EQ(roundTrips() - before, 1u);
        }
        EXPECT_EQ(committed(), c.committed);
        *b << "DELETE FROM w";
    }
}

} // namespace
