// SQLite transactions that tell the truth: a transaction the database ended
// is never replaced by a new one, a failed savepoint takes nothing, texts
// are never cut short, and no placeholder runs without its value (nor with
// the last run's).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sqliteTestSupport.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvsqlite/sqliteConnection.h"
#include "zorvsqlite/sqliteDatabase.h"

using namespace zorv;
using zorvtest::queryLong;

namespace {

const std::string rolledBack = "The transaction was rolled back by the database: ";

// A file database with table t(id, name) and a trap: a trigger that refuses
// a row named 'boom' while trap.armed is 1, with RAISE(ROLLBACK) (the whole
// transaction goes) or RAISE(ABORT) (only the statement goes).
class SqliteTransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::make_unique<SqliteDatabase>(dir.file("tx.db"));
        a.reset(db->getConnection("a"));
        b.reset(db->getConnection("b"));
        *a << "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)";
        *a << "CREATE TABLE trap(armed INTEGER); INSERT INTO trap VALUES(1)";
    }

    void armTrigger(const std::string& raise) {
        *a << "CREATE TRIGGER refuse BEFORE INSERT ON t WHEN NEW.name = 'boom' AND (SELECT armed FROM trap) = 1 "
              "BEGIN SELECT RAISE(" + raise + ", 'boom refused'); END";
    }
    void insertRow(Connection& c, long id, const std::string& name) {
        zorvtest::insertIdName(c, "INSERT INTO t(id, name) VALUES(?, ?)", id, name);
    }
    long rows(Connection& c) { return queryLong(c, "SELECT count(*) FROM t"); }
    // The table the connections draw object and serial ids from, as the
    // mapping's script makes it.
    void createIdTable() {
        *a << "CREATE TABLE \"ZORV_SEQUENCE\" (\"NAME\" VARCHAR(32) NOT NULL PRIMARY KEY, \"VALUE\" BIGINT NOT NULL)";
        *a << "INSERT INTO \"ZORV_SEQUENCE\" VALUES ('oid', 0), ('serial', 0)";
    }

    static void expectRolledBack(const std::function<void()>& f, const char* what) {
        try {
            f();
            ADD_FAILURE() << what << " ran on a transaction the database had rolled back";
        } catch (const ZorvException& e) {
            EXPECT_EQ(e.getMessage().rfind(rolledBack, 0), 0u) << what << ": " << e.getMessage();
            EXPECT_NE(e.getMessage().find("boom refused"), std::string::npos) << what << ": " << e.getMessage();
        }
    }

    zorvtest::TempDir dir;
    std::unique_ptr<SqliteDatabase> db;
    std::unique_ptr<Connection> a, b;
};

TEST_F(SqliteTransactionTest, ATransactionTheDatabaseRolledBackIsNeverReplaced) {
    armTrigger("ROLLBACK");
    a->setAutoCommit(false);
    insertRow(*a, 1, "debit");
    expectRolledBack([&] { insertRow(*a, 2, "boom"); }, "the failing insert");
    EXPECT_EQ(a->getTransactionsEndedByDatabase(), 1u);
    // The lock is free again: the cause goes away meanwhile, as a full disk
    // that another process cleans up would.
    *b << "UPDATE trap SET armed = 0";

    // Until the application rolls back, nothing runs in a fresh transaction.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"a retried insert", [&] { insertRow(*a, 2, "boom"); }},
        {"a script", [&] { *a << "INSERT INTO t(id, name) VALUES(3, 'credit')"; }},
        {"a read", [&] { queryLong(*a, "SELECT count(*) FROM t"); }},
        {"a savepoint", [&] { a->savepoint("again"); }},
        {"a rollback to a savepoint", [&] { a->rollbackToSavepoint("again"); }},
        {"commit", [&] { a->commit(); }},
        {"commit again", [&] { a->commit(); }},
        {"switching auto-commit on", [&] { a->setAutoCommit(true); }},
    };
    for (const auto& c : calls) expectRolledBack(c.second, c.first);
    EXPECT_FALSE(a->isAutoCommit());
    EXPECT_EQ(rows(*b), 0) << "the database is as it was before the transaction";

    a->rollback();
    insertRow(*a, 4, "boom");
    a->commit();
    EXPECT_EQ(rows(*b), 1);
    EXPECT_EQ(a->getTransactionsEndedByDatabase(), 1u);
}

TEST_F(SqliteTransactionTest, AFailureThatKeepsTheTransactionLeavesItUsable) {
    armTrigger("ABORT");
    a->setAutoCommit(false);
    insertRow(*a, 1, "debit");
    try {
        insertRow(*a, 2, "boom");
        FAIL() << "the trigger let the row in";
    } catch (const ZorvException& e) {
        EXPECT_EQ(e.getMessage().find(rolledBack), std::string::npos) << e.getMessage();
    }
    // The application removes the cause inside its own transaction and
    // retries: every write of the transaction is stored.
    *a << "UPDATE trap SET armed = 0";
    insertRow(*a, 2, "boom");
    a->commit();
    EXPECT_EQ(rows(*b), 2);
    EXPECT_EQ(a->getTransactionsEndedByDatabase(), 0u);
}

TEST_F(SqliteTransactionTest, AnEndedTransactionInAutoCommitModeWithASavepointIsReportedToo) {
    armTrigger("ROLLBACK");
    a->savepoint("unit"); // opens a transaction with auto-commit on
    insertRow(*a, 1, "first");
    expectRolledBack([&] { insertRow(*a, 2, "boom"); }, "the failing insert");
    expectRolledBack([&] { insertRow(*a, 3, "later"); }, "a later insert");
    a->rollback();
    insertRow(*a, 3, "later"); // auto-commit on: stored at once
    EXPECT_EQ(rows(*b), 1);
}

TEST_F(SqliteTransactionTest, CommitWithNothingWrittenIsAQuietSuccess) {
    a->setAutoCommit(false);
    EXPECT_EQ(rows(*a), 0);
    EXPECT_NO_THROW(a->commit());
    EXPECT_NO_THROW(a->commit());
    EXPECT_NO_THROW(a->rollback());
}

// With auto-commit off, reads on a file share one read transaction: they see
// one state until the application ends its transaction, whichever way.
TEST_F(SqliteTransactionTest, ReadsWithAutoCommitOffShareOneStateUntilTheTransactionEnds) {
    const std::pair<const char*, std::function<void()>> endings[] = {
        {"commit", [&] { a->commit(); }},
        {"rollback", [&] { a->rollback(); }},
        {"COMMIT as a statement", [&] { *a << "COMMIT"; }},
        {"ROLLBACK as a statement", [&] { *a << "ROLLBACK"; }},
        {"auto-commit on", [&] { a->setAutoCommit(true); }},
    };
    long id = 0;
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.first);
        a->setAutoCommit(false);
        const long before = rows(*a);
        insertRow(*b, ++id, "committed meanwhile");
        EXPECT_EQ(rows(*a), before) << "a later read saw another state";
        ending.second();
        EXPECT_EQ(rows(*a), before + 1);
        a->setAutoCommit(true);
    }
    EXPECT_EQ(a->getTransactionsEndedByDatabase(), 0u);
}

// The read transaction never stands in a writer's way: the first write after
// reads starts from the newest committed state, even when another
// connection committed since the reads began.
TEST_F(SqliteTransactionTest, TheFirstWriteAfterReadsStartsFromTheNewestState) {
    const std::pair<const char*, std::function<void()>> writes[] = {
        {"a cursor's insert", [&] { insertRow(*a, 100, "a writes"); }},
        {"a script", [&] { *a << "INSERT INTO t(id, name) VALUES(100, 'a writes')"; }},
        {"a savepoint", [&] { a->savepoint("s"); insertRow(*a, 100, "a writes"); }},
        {"a write unit", [&] { a->beginWriteUnit(false); insertRow(*a, 100, "a writes"); a->endWriteUnit(true); }},
        {"a write its writer undoes",
         [&] {
             EXPECT_TRUE(a->beginWriteUnit(true)); // nothing brackets it inside a transaction
             insertRow(*a, 100, "a writes");
             a->endWriteUnit(true);
         }},
        {"its own BEGIN", [&] { *a << "BEGIN IMMEDIATE"; insertRow(*a, 100, "a writes"); }},
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.first);
        *a << "DELETE FROM t";
        a->setAutoCommit(false);
        EXPECT_EQ(rows(*a), 0);
        insertRow(*b, 1, "b committed after a's read");
        write.second();
        EXPECT_EQ(rows(*a), 2) << "the write transaction sees b's row";
        a->commit();
        EXPECT_EQ(rows(*b), 2);
        a->setAutoCommit(true);
    }
}

// Once this process drew ids on a database, a connection tops its id blocks
// up before it begins a write transaction. Where the id table is gone (the
// mapping's tables dropped, the file kept for other data), write
// transactions still begin: only an id itself then cannot be drawn.
TEST_F(SqliteTransactionTest, WriteTransactionsBeginWhereTheIdTableIsGone) {
    createIdTable();
    EXPECT_EQ(static_cast<SqliteConnection&>(*a).nextId(0), 1u);
    *a << "DROP TABLE \"ZORV_SEQUENCE\"";
    const std::pair<const char*, std::function<void(Connection&)>> begins[] = {
        {"a write with auto-commit off", [&](Connection& c) {
             c.setAutoCommit(false);
             insertRow(c, 1, "c");
             c.commit();
         }},
        {"a savepoint", [&](Connection& c) {
             c.savepoint("s");
             insertRow(c, 1, "c");
             c.commit();
         }},
        {"a write unit", [&](Connection& c) {
             c.beginWriteUnit(false);
             insertRow(c, 1, "c");
             c.endWriteUnit(true);
         }},
    };
    for (const auto& begin : begins) {
        SCOPED_TRACE(begin.first);
        *a << "DELETE FROM t";
        // A new connection has no ids at hand: it would top up.
        std::unique_ptr<Connection> c(db->getConnection("c"));
        EXPECT_NO_THROW(begin.second(*c));
        EXPECT_EQ(rows(*b), 1);
        EXPECT_THROW(static_cast<SqliteConnection&>(*c).nextId(0), ZorvException);
    }
}

// A top-up that cannot draw because the id table lacks a sequence's row
// keeps no transaction from beginning, as where the table is gone, also on
// a connection whose last failure was another connection's lock: the top-up
// decides on its own failure, never on an earlier one.
TEST_F(SqliteTransactionTest, ATopUpDecidesOnItsOwnFailureNotOnAnEarlierOne) {
    createIdTable();
    static_cast<SqliteConnection&>(*a).nextId(0); // this process draws ids here
    *a << "DELETE FROM \"ZORV_SEQUENCE\" WHERE \"NAME\" = 'oid'";
    db->setBusyTimeout(0);
    const std::pair<const char*, std::function<void(Connection&)>> begins[] = {
        {"a write with auto-commit off", [&](Connection& c) {
             c.setAutoCommit(false);
             insertRow(c, 1, "c");
             c.commit();
         }},
        {"a locking select", [&](Connection& c) {
             EXPECT_EQ(queryLong(c, "SELECT count(*) FROM t /* FOR UPDATE NOWAIT */"), 0);
             insertRow(c, 1, "c");
         }},
    };
    for (const auto& begin : begins) {
        SCOPED_TRACE(begin.first);
        *a << "DELETE FROM t";
        // A new connection has no ids at hand: it would top up. Its last
        // failure: b held the write lock.
        std::unique_ptr<Connection> c(db->getConnection("c"));
        b->setAutoCommit(false);
        insertRow(*b, 9, "b holds the write lock");
        EXPECT_THROW(*c << "INSERT INTO t(id, name) VALUES(2, 'c')", ZorvException);
        b->rollback();
        b->setAutoCommit(true);

        EXPECT_NO_THROW(begin.second(*c));
        EXPECT_EQ(rows(*b), 1);
    }
}

// A close of the connection by another thread while a write unit is under
// way rolls the unit's statements back with its transaction (or the
// application's, around the unit's savepoint or the writer's own undoing):
// the unit's end reports a failure, also when the connection was opened
// again before it. On the reopened connection, a statement of the unit's
// thread before that end is refused as well, rather than committed on its
// own as part of a write reported failed; another thread's statement runs.
// The next unit is kept as usual.
TEST_F(SqliteTransactionTest, AWriteUnitClosedUnderItsWriterEndsAsAFailure) {
    const struct {
        const char* name;
        bool autoCommit, writerUndoes, reopened;
    } cases[] = {
        {"its own transaction", true, false, false},
        {"its own transaction, reopened before its end", true, false, true},
        {"a savepoint in the application's transaction", false, false, false},
        {"a savepoint, reopened before its end", false, false, true},
        {"the writer's undoing in the application's transaction", false, true, false},
        {"the writer's undoing, reopened before its end", false, true, true},
    };
    const auto expectClosedDuringTheWrite = [](const std::function<void()>& f, const char* what) {
        try {
            f();
            ADD_FAILURE() << what << ": a write the close rolled back went on as if kept";
        } catch (const ZorvException& e) {
            EXPECT_NE(e.getMessage().find("closed during the write"), std::string::npos) << what << ": "
                                                                                          << e.getMessage();
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Connection> w(db->getConnection("w"));
        w->setAutoCommit(c.autoCommit);
        EXPECT_EQ(w->beginWriteUnit(c.writerUndoes), c.writerUndoes);
        insertRow(*w, 1, "written in the unit");
        std::thread([&] { w->close(); }).join();
        if (c.reopened) {
            w->open();
            expectClosedDuringTheWrite([&] { insertRow(*w, 3, "after the reopen"); }, "the unit's next statement");
            expectClosedDuringTheWrite([&] { *w << "DELETE FROM t"; }, "the unit's thread's script");
            long seen = -1;
            std::thread([&] { seen = rows(*w); }).join();
            EXPECT_EQ(seen, 0) << "another thread's statement runs";
        }
        expectClosedDuringTheWrite([&] { w->endWriteUnit(true); }, "the unit's end");
        EXPECT_EQ(rows(*b), 0);

        if (!c.reopened) w->open();
        w->beginWriteUnit(false);
        insertRow(*w, 2, "the next unit");
        EXPECT_NO_THROW(w->endWriteUnit(true));
        EXPECT_EQ(rows(*b), 1);
        *b << "DELETE FROM t";
    }
}

// An id block drawn after reads (auto-commit off, before the first write)
// is a committed step of its own, as one drawn before any read: the shared
// read transaction neither takes it in (where the application's rollback
// would take it back out of the table, for another process to draw again)
// nor keeps it from being drawn when another connection committed since the
// reads began.
TEST_F(SqliteTransactionTest, AnIdBlockDrawnAfterReadsIsCommittedOnItsOwn) {
    createIdTable();
    db->getDriver()["db.sequence.blockSize"].setIntValue(1); // every id a draw of its own
    auto& sqlite = static_cast<SqliteConnection&>(*a);
    const auto drawn = [&] { return queryLong(*b, "SELECT \"VALUE\" FROM \"ZORV_SEQUENCE\" WHERE \"NAME\" = 'oid'"); };
    for (const bool otherCommitted : {false, true}) {
        SCOPED_TRACE(otherCommitted ? "another connection committed since the reads began" : "reads only");
        *a << "DELETE FROM t";
        a->setAutoCommit(false);
        EXPECT_EQ(rows(*a), 0); // the read transaction begins
        if (otherCommitted) insertRow(*b, 1, "b committed after a's read");
        const long draws = drawn();
        unsigned long long id = 0;
        EXPECT_NO_THROW(id = sqlite.nextId(0));
        EXPECT_GT(drawn(), draws) << "the draw is not committed";
        EXPECT_GE(drawn(), static_cast<long>(id));
        a->rollback();
        EXPECT_GE(drawn(), static_cast<long>(id)) << "the rollback took the draw back";
        a->setAutoCommit(true);
        EXPECT_GT(sqlite.nextId(0), id);
    }
}

// After reads, a savepoint or a write holds the database's write lock until
// commit, as it does without the reads.
TEST_F(SqliteTransactionTest, AWriteAfterReadsHoldsTheWriteLock) {
    db->setBusyTimeout(0);
    std::unique_ptr<Connection> c(db->getConnection("c"));
    a->setAutoCommit(false);
    EXPECT_EQ(rows(*a), 0);
    a->savepoint("s");
    EXPECT_THROW(*c << "INSERT INTO t(id, name) VALUES(1, 'c')", ZorvException);
    a->commit();
    *c << "INSERT INTO t(id, name) VALUES(1, 'c')";
    EXPECT_EQ(rows(*a), 1);
    a->commit();
}

// A BEGIN that another connection's write lock refuses is named as the
// begin it is, whichever call needed the transaction: the caller called no
// sqlNonQuery.
TEST_F(SqliteTransactionTest, ARefusedBeginIsReportedAsTheBegin) {
    db->setBusyTimeout(0);
    std::unique_ptr<Connection> c(db->getConnection("c"));
    const std::pair<const char*, std::function<void()>> begins[] = {
        {"a cursor's write with auto-commit off", [&] {
             c->setAutoCommit(false);
             insertRow(*c, 1, "c");
         }},
        {"a savepoint", [&] { c->savepoint("s"); }},
        {"a write unit", [&] { c->beginWriteUnit(false); }},
    };
    b->setAutoCommit(false);
    insertRow(*b, 1, "holds the write lock");
    for (const auto& begin : begins) {
        SCOPED_TRACE(begin.first);
        try {
            begin.second();
            ADD_FAILURE() << "began while another connection held the write lock";
        } catch (const ZorvException& e) {
            EXPECT_NE(e.getMessage().find("Connection 'c': begin failed: "), std::string::npos) << e.getMessage();
            EXPECT_NE(e.getMessage().find("(statement: BEGIN IMMEDIATE)"), std::string::npos) << e.getMessage();
        }
        c->setAutoCommit(true);
    }
    b->rollback();
}

// In a memory database reads keep no transaction (its lock would hold off
// other connections' writers): each read sees the newest state.
TEST(SqliteMemoryReads, ReadsWithAutoCommitOffHoldNothingAgainstWriters) {
    SqliteDatabase memory(":memory:");
    memory.setBusyTimeout(0);
    std::unique_ptr<Connection> a(memory.getConnection("a")), b(memory.getConnection("b"));
    *a << "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)";
    a->setAutoCommit(false);
    EXPECT_EQ(queryLong(*a, "SELECT count(*) FROM t"), 0);
    *b << "INSERT INTO t(id, name) VALUES(1, 'b')";
    EXPECT_EQ(queryLong(*a, "SELECT count(*) FROM t"), 1);
    a->commit();
}

TEST_F(SqliteTransactionTest, KeywordSavepointNamesWorkAndTakeNothingWhenTheyFail) {
    for (const char* name : {"select", "from", "savepoint", "commit", "order", "Plain_1"}) {
        SCOPED_TRACE(name);
        a->savepoint(name);
        insertRow(*a, 1, "undone");
        a->rollbackToSavepoint(name);
        EXPECT_EQ(rows(*a), 0);
        a->rollback();
        // The write lock went with the rollback: another connection writes.
        *b << "DELETE FROM t";
    }

    // A savepoint that cannot get the write lock leaves nothing behind.
    db->setBusyTimeout(0);
    std::unique_ptr<Connection> c(db->getConnection("c"));
    b->setAutoCommit(false);
    insertRow(*b, 1, "holds the write lock");
    EXPECT_THROW(c->savepoint("blocked"), ZorvException);
    b->rollback();
    *c << "INSERT INTO t(id, name) VALUES(5, 'c writes on its own')";
    EXPECT_EQ(rows(*a), 1);
}

// A savepoint taken, or a transaction begun, as a statement after reads
// (auto-commit off, a file) is the application's, as one taken through
// savepoint(): the connection's read transaction neither refuses the BEGIN
// nor takes the savepoint with it when the first write ends it; rolling back
// undoes the write alone.
TEST_F(SqliteTransactionTest, TransactionStatementsAfterReadsAreTheApplications) {
    insertRow(*a, 1, "kept");
    const struct {
        const char* begin;
        const char* undo;
    } cases[] = {{"SAVEPOINT s", "ROLLBACK TO s"}, {"BEGIN", "ROLLBACK"}, {"BEGIN DEFERRED", "ROLLBACK"},
                 // After a comment, as a script's statement often stands.
                 {"-- undone below\nBEGIN", "ROLLBACK"}, {"/* a */ /* b */ SAVEPOINT s", "ROLLBACK TO s"},
                 {"\t/* a\n */ -- b\n begin deferred", "ROLLBACK"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.begin);
        a->setAutoCommit(false);
        EXPECT_EQ(rows(*a), 1); // the read transaction begins
        EXPECT_NO_THROW(*a << tc.begin);
        insertRow(*a, 2, "undone");
        EXPECT_NO_THROW(*a << tc.undo);
        EXPECT_EQ(rows(*a), 1);
        a->commit();
        EXPECT_EQ(rows(*b), 1);
        *a << "DELETE FROM t WHERE id = 2";
        a->setAutoCommit(true);
    }
}

TEST_F(SqliteTransactionTest, TextsWithANulCharacterAreRefusedNeverCutShort) {
    *a << "INSERT INTO t(id, name) VALUES(1, 'one'), (2, 'two')";
    const std::string select("SELECT count(*) FROM t WHERE id = 1\0 OR 1=1", 43);
    const std::string script("DELETE FROM t WHERE id = 1;\0 DELETE FROM t", 42);
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"a cursor's statement", [&] { queryLong(*a, select); }},
        {"a statement without result", [&] { a->sqlNonQuery(select); }},
        {"a script", [&] { a->sqlNonQuery(script); }},
        {"a streamed script", [&] { *a << script; }},
    };
    for (const auto& c : cases) EXPECT_THROW(c.second(), ZorvIncorrectUsageException) << c.first;
    EXPECT_EQ(rows(*a), 2) << "nothing ran";
}

TEST_F(SqliteTransactionTest, EveryPlaceholderNeedsItsValue) {
    *a << "INSERT INTO t(id, name) VALUES(1, 'one')";
    struct Case {
        int bind; // inputs bound, from position 1
        const char* message;
    };
    const Case cases[] = {
        {0, "The statement has 2 parameters but 0 values are bound"},
        {1, "The statement has 2 parameters but 1 values are bound"},
    };
    for (const Case& c : cases) {
        CursorGuard cur(*a, "SELECT count(*) FROM t WHERE id = ? OR name = ?");
        long id = 1;
        if (c.bind >= 1) cur->addInParam(1, &id, TypeDesc<long>::getType(), MetadataHolder::emptyMeta);
        try {
            cur->execute();
            ADD_FAILURE() << "ran with " << c.bind << " values";
        } catch (const ZorvIncorrectUsageException& e) {
            EXPECT_EQ(e.getMessage().rfind(c.message, 0), 0u) << e.getMessage();
        }
    }
    // Too many stays refused, all of them runs.
    CursorGuard cur(*a, "SELECT count(*) FROM t WHERE id = ?");
    long id = 1;
    EXPECT_THROW(cur->addInParam(2, &id, TypeDesc<long>::getType(), MetadataHolder::emptyMeta),
                 ZorvIncorrectUsageException);
    cur->addInParam(1, &id, TypeDesc<long>::getType(), MetadataHolder::emptyMeta);
    long n = 0;
    cur->addOutParam(1, &n, TypeDesc<long>::getType(), MetadataHolder::emptyMeta);
    cur->execute();
    ASSERT_TRUE(cur->fetchNext());
    EXPECT_EQ(n, 1);
}

// A statement given back to the pool keeps nothing of its last run that a
// later run could read: values bound again are the ones used (a long text
// after a short one and back), and one bound short of the placeholders is
// refused rather than run with the last run's value.
TEST_F(SqliteTransactionTest, APooledStatementNeverRunsWithItsLastRunsValues) {
    const std::string longName(300, 'L');
    *a << "INSERT INTO t(id, name) VALUES(1, 'one'), (2, 'two'), (3, '" + longName + "')";
    const std::string text = "SELECT count(*) FROM t WHERE id = ? AND name = ?";
    const auto countOf = [&](long id, const std::string& name) {
        CursorGuard cur(*a, text);
        cur->addInParam(1, &id, TypeDesc<long>::getType(), MetadataHolder::emptyMeta);
        cur->addInParam(2, &name, TypeDesc<std::string>::getType(), MetadataHolder::emptyMeta);
        long n = -1;
        cur->addOutParam(1, &n, TypeDesc<long>::getType(), MetadataHolder::emptyMeta);
        cur->execute();
        EXPECT_TRUE(cur->fetchNext());
        return n;
    };
    EXPECT_EQ(countOf(1, "one"), 1);
    EXPECT_EQ(countOf(3, longName), 1);
    EXPECT_EQ(countOf(2, "two"), 1);
    EXPECT_EQ(countOf(2, "one"), 0);
    EXPECT_EQ(countOf(3, longName.substr(1)), 0);

    CursorGuard cur(*a, text);
    long id = 2;
    cur->addInParam(1, &id, TypeDesc<long>::getType(), MetadataHolder::emptyMeta);
    EXPECT_THROW(cur->execute(), ZorvIncorrectUsageException) << "the last run's name must not stand in";
}

} // namespace
