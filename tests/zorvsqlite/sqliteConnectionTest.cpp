// SQLite connections and databases: statements, transactions, savepoints,
// errors, closing, and memory databases shared between connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include <sqlite3.h>

#include "sqliteTestSupport.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvdb/driver.h"
#include "zorvmeta/enhancedString.h"
#include "zorvsqlite/sqliteDatabase.h"

using namespace zorv;
using zorvtest::hasTable;
using zorvtest::queryLong;

namespace {

const MetadataHolder& noMeta = MetadataHolder::emptyMeta;

// A file database with table t(id INTEGER PRIMARY KEY, name TEXT UNIQUE,
// note TEXT NOT NULL) and two connections.
class SqliteConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::make_unique<SqliteDatabase>(dir.file("test.db"));
        a.reset(db->getConnection("a"));
        b.reset(db->getConnection("b"));
        *a << "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE, note TEXT NOT NULL)";
    }

    long rows(Connection& c) { return queryLong(c, "SELECT count(*) FROM t"); }

    void insertRow(Connection& c, long id, const std::string& name) {
        zorvtest::insertIdName(c, "INSERT INTO t(id, name, note) VALUES(?, ?, 'n')", id, name);
    }

    zorvtest::TempDir dir;
    std::unique_ptr<SqliteDatabase> db;
    std::unique_ptr<Connection> a, b;
};

TEST_F(SqliteConnectionTest, SqlNonQueryReportsRowsChangedByThatStatement) {
    struct Case {
        const char* statement;
        long changed;
    };
    const Case cases[] = {
        {"INSERT INTO t(id, name, note) VALUES(1, 'a', 'n'), (2, 'b', 'n'), (3, 'c', 'n')", 3},
        {"UPDATE t SET note = 'm' WHERE id >= 2", 2},
        {"SELECT * FROM t", 0},                // not the UPDATE's count again
        {"CREATE TABLE other(x INTEGER)", 0},
        {"UPDATE t SET note = 'm' WHERE id > 100", 0},
        {"DELETE FROM t WHERE id = 1", 1},
        {"INSERT INTO other VALUES(1); INSERT INTO other VALUES(2)", 2}, // several statements add up
        {"  ", 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.statement);
        EXPECT_EQ(a->sqlNonQuery(tc.statement), tc.changed);
    }
}

TEST_F(SqliteConnectionTest, CursorTakesExactlyOneStatement) {
    EXPECT_THROW(a->sql("SELECT 1; SELECT 2"), ZorvIncorrectUsageException);
    EXPECT_THROW(a->sql(" "), ZorvIncorrectUsageException);
    EXPECT_EQ(queryLong(*a, "SELECT 5;"), 5);
    // Comments after the statement are no second statement.
    EXPECT_EQ(queryLong(*a, "SELECT 6; -- six"), 6);
    EXPECT_EQ(queryLong(*a, "SELECT 7 /* seven */ ;"), 7);
    EXPECT_THROW(a->sql("SELECT 1; -- one\nSELECT 2"), ZorvIncorrectUsageException);
}

TEST_F(SqliteConnectionTest, UniqueViolationsRaiseDuplicateKeyWithoutBoundValues) {
    insertRow(*a, 1, "first");
    struct Case {
        const char* what;
        long id;
        std::string name;
    };
    const Case cases[] = {
        {"primary key", 1, "secret-name-1"},
        {"unique column", 2, "first"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        try {
            insertRow(*a, tc.id, tc.name);
            ADD_FAILURE() << "no exception";
        } catch (const ZorvDuplicateKeyException& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("INSERT INTO t(id, name, note)"), std::string::npos) << m; // the statement
            EXPECT_NE(m.find("constraint failed"), std::string::npos) << m;             // SQLite's message
            EXPECT_EQ(m.find("secret-name"), std::string::npos) << m;
        }
    }
    EXPECT_EQ(rows(*a), 1);
}

TEST_F(SqliteConnectionTest, OtherFailuresRaiseZorvExceptionAndLeaveTheConnectionUsable) {
    // A NOT NULL violation is no duplicate key.
    try {
        *a << "INSERT INTO t(id, name, note) VALUES(1, 'x', NULL)";
        ADD_FAILURE() << "no exception";
    } catch (const ZorvDuplicateKeyException&) {
        ADD_FAILURE() << "not a duplicate key";
    } catch (const ZorvException& e) {
        EXPECT_NE(std::string(e.what()).find("NOT NULL"), std::string::npos) << e.what();
    }
    try {
        a->sql("SELEC nothing");
        ADD_FAILURE() << "no exception";
    } catch (const ZorvException& e) {
        EXPECT_NE(std::string(e.what()).find("SELEC nothing"), std::string::npos) << e.what();
    }
    // A failed execute leaves the cursor closable and its statement reusable.
    Cursor* c = a->sql("INSERT INTO t(id, name, note) VALUES(?, 'y', 'n')");
    long id = 1;
    insertRow(*a, 1, "taken");
    c->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
    EXPECT_THROW(c->execute(), ZorvDuplicateKeyException);
    id = 2;
    c->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
    c->execute();
    a->returnCursor(c);
    EXPECT_EQ(rows(*a), 2);
}

TEST_F(SqliteConnectionTest, UncommittedRowsStayInvisibleToOtherConnectionsUntilCommit) {
    EXPECT_TRUE(a->isAutoCommit());
    a->setAutoCommit(false);
    insertRow(*a, 1, "one");
    EXPECT_EQ(rows(*a), 1);
    EXPECT_EQ(rows(*b), 0);
    a->commit();
    EXPECT_EQ(rows(*b), 1);

    insertRow(*a, 2, "two");
    a->rollback();
    EXPECT_EQ(rows(*a), 1);
    EXPECT_EQ(rows(*b), 1);
    // Without an open transaction both do nothing.
    a->commit();
    a->rollback();
}

TEST_F(SqliteConnectionTest, SwitchingAutoCommitOnCommits) {
    a->setAutoCommit(false);
    insertRow(*a, 1, "one");
    a->setAutoCommit(true);
    EXPECT_EQ(rows(*b), 1);
    insertRow(*a, 2, "two"); // commits by itself again
    EXPECT_EQ(rows(*b), 2);
}

TEST_F(SqliteConnectionTest, RollbackToSavepointUndoesOnlyWhatFollowedIt) {
    for (bool autoCommit : {false, true}) {
        SCOPED_TRACE(autoCommit ? "auto-commit" : "explicit transaction");
        *a << "DELETE FROM t";
        a->setAutoCommit(autoCommit);
        insertRow(*a, 1, "before");
        a->savepoint("sp1");
        insertRow(*a, 2, "after");
        EXPECT_EQ(rows(*b), autoCommit ? 1 : 0); // the savepoint opened a transaction
        a->rollbackToSavepoint("sp1");
        insertRow(*a, 3, "later");
        a->commit();
        EXPECT_EQ(queryLong(*b, "SELECT sum(id) FROM t"), 4);
        a->setAutoCommit(true);
    }
}

TEST_F(SqliteConnectionTest, SavepointNamesMustBePlainIdentifiers) {
    const char* names[] = {"x; DROP TABLE t", "", "1abc", "a b", "a-b", "\"quoted\"", "sp'"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_THROW(a->savepoint(name), ZorvIncorrectUsageException);
        EXPECT_THROW(a->rollbackToSavepoint(name), ZorvIncorrectUsageException);
    }
    EXPECT_TRUE(hasTable(*a, "t"));
    EXPECT_THROW(a->rollbackToSavepoint("unknown"), ZorvException); // no such savepoint
}

TEST_F(SqliteConnectionTest, ClosingWithAnOpenTransactionRollsBackAndWarns) {
    const std::string logFile = dir.file("zorv.log");
    LogWriter::init(0, LogWriter::WARNING, logFile);
    a->setAutoCommit(false);
    insertRow(*a, 1, "lost");
    db->returnConnection(a.get());
    EXPECT_FALSE(a->isOpened());
    EXPECT_EQ(rows(*b), 0);
    LogWriter::init(0, 0, "");

    std::ifstream in(logFile);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("'a' closed with an open transaction"), std::string::npos) << log.str();

    // A returned connection still exists and can be opened again.
    a->open();
    insertRow(*a, 1, "kept");
    EXPECT_EQ(rows(*b), 1);
}

TEST_F(SqliteConnectionTest, ClosedConnectionRefusesUse) {
    Cursor* lent = a->sql("SELECT id FROM t");
    a->close();
    a->close(); // closing twice is harmless
    const std::function<void()> uses[] = {
        [&] { a->sql("SELECT 1"); },
        [&] { a->sqlNonQuery("SELECT 1"); },
        [&] { *a << "SELECT 1"; },
        [&] { a->commit(); },
        [&] { a->rollback(); },
        [&] { a->savepoint("sp"); },
        [&] { a->rollbackToSavepoint("sp"); },
        [&] { a->setAutoCommit(false); },
        [&] { lent->execute(); },
    };
    for (const auto& use : uses) EXPECT_THROW(use(), ZorvInvalidStateException);
    a->returnCursor(lent);
    a->open();
    EXPECT_EQ(rows(*a), 0);
}

TEST_F(SqliteConnectionTest, CloseAllCursorsStopsLentCursors) {
    insertRow(*a, 1, "one");
    Cursor* c = a->sql("SELECT id FROM t");
    c->execute();
    a->closeAllCursors();
    EXPECT_THROW(c->fetchNext(), ZorvInvalidStateException);
    a->returnCursor(c);
    EXPECT_EQ(rows(*a), 1);
}

TEST_F(SqliteConnectionTest, ReturnCursorRefusesForeignAndTwiceReturnedCursors) {
    Cursor* c = a->sql("SELECT id FROM t");
    EXPECT_THROW(b->returnCursor(c), ZorvIncorrectUsageException);
    a->returnCursor(c);
    EXPECT_THROW(a->returnCursor(c), ZorvIncorrectUsageException);
}

// Both ways of giving a cursor back: refused for another connection's
// cursor (which stays usable by its own) and for one given back already.
TEST_F(SqliteConnectionTest, GivingBackRefusesForeignAndTwiceReturnedCursorsEitherWay) {
    insertRow(*a, 1, "one");
    const std::function<void(Connection&, Cursor*)> giveBack[] = {
        [](Connection& c, Cursor* cur) { c.returnCursor(cur); },
        [](Connection& c, Cursor* cur) { c.closeAndReturnCursor(cur); },
    };
    for (const auto& back : giveBack) {
        Cursor* c = a->sql("SELECT id FROM t WHERE id = ?");
        long id = 1, got = 0;
        c->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
        c->addOutParam(1, &got, TypeDesc<long>::getType(), noMeta);
        EXPECT_THROW(back(*b, c), ZorvIncorrectUsageException);
        c->execute();
        ASSERT_TRUE(c->fetchNext());
        EXPECT_EQ(got, 1);
        back(*a, c);
        EXPECT_THROW(back(*a, c), ZorvIncorrectUsageException);
    }
}

// Closing and giving back in one step resets the statement as the two
// steps do: a read left in the middle of its rows holds no snapshot, the
// next lend starts afresh, and a cursor whose connection closed meanwhile
// is given back all the same.
TEST_F(SqliteConnectionTest, CloseAndReturnResetsTheStatementAndTakesBackADetachedCursor) {
    insertRow(*a, 1, "one");
    insertRow(*a, 2, "two");
    const std::string text = "SELECT id FROM t ORDER BY id";
    Cursor* c = a->sql(text);
    long got = 0;
    c->addOutParam(1, &got, TypeDesc<long>::getType(), noMeta);
    c->execute();
    ASSERT_TRUE(c->fetchNext());
    a->closeAndReturnCursor(c);
    EXPECT_FALSE(c->isOpened());
    // With a's read still open, b's commit would stay invisible to it and
    // a's write transaction could not start.
    insertRow(*b, 3, "three");
    a->setAutoCommit(false);
    insertRow(*a, 4, "four");
    a->commit();
    a->setAutoCommit(true);
    Cursor* again = a->sql(text);
    EXPECT_EQ(again, c); // the pooled statement, lent again
    again->addOutParam(1, &got, TypeDesc<long>::getType(), noMeta);
    again->execute();
    long count = 0;
    while (again->fetchNext()) ++count;
    EXPECT_EQ(count, 4);
    a->close();
    EXPECT_NO_THROW(a->closeAndReturnCursor(again)); // and deleted: its statement went with the handle
}

// A one-row select run in one step: true with the row's values, false
// without a row; a binding or execute that fails passes its error on, and
// on every path the cursor goes back to the pool reset (no read left open,
// lent again for the same text).
TEST_F(SqliteConnectionTest, SelectOneReadsARowAndGivesTheCursorBackOnEveryPath) {
    insertRow(*a, 1, "one");
    const std::string text = "SELECT name FROM t WHERE id = ?";
    struct Case {
        const char* what;
        long id;
        int inputPosition; // 2 is past the statement's one parameter
        bool bindInput;
        bool found;
        bool throws;
    };
    const Case cases[] = {
        {"a stored row", 1, 1, true, true, false},
        {"no such row", 7, 1, true, false, false},
        {"an input past the parameters", 1, 2, true, false, true},
        {"a parameter left unbound", 1, 1, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cursor* lent = nullptr;
        std::string name = "unset";
        auto bind = [&](Cursor& cur) {
            lent = &cur;
            cur.addOutParam(1, &name, TypeDesc<std::string>::getType(), noMeta);
            if (c.bindInput) cur.addInParam(c.inputPosition, &c.id, TypeDesc<long>::getType(), noMeta);
        };
        if (c.throws) {
            EXPECT_THROW(a->selectOne(text, bind), ZorvIncorrectUsageException);
        } else {
            EXPECT_EQ(a->selectOne(text, bind), c.found);
            EXPECT_EQ(name, c.found ? "one" : "unset");
        }
        ASSERT_NE(lent, nullptr);
        EXPECT_FALSE(lent->isOpened());
        // b writes, which a read left open on a would block.
        insertRow(*b, 100 + c.id + c.inputPosition * 10 + (c.bindInput ? 0 : 5), "w" + std::string(c.what));
        Cursor* again = a->sql(text);
        EXPECT_EQ(again, lent);
        a->returnCursor(again);
    }
    EXPECT_THROW(a->selectOne("SELECT 1; SELECT 2", [](Cursor&) {}), ZorvIncorrectUsageException);
    a->close();
    EXPECT_THROW(a->selectOne(text, [](Cursor&) {}), ZorvInvalidStateException);
}

// The pool finds each text's own statement however many texts take turns
// (more than it keeps at hand, texts of one length that differ inside).
TEST_F(SqliteConnectionTest, ManyTextsTakingTurnsEachGetTheirOwnPooledStatement) {
    const int texts = 30;
    std::vector<Cursor*> first(texts, nullptr);
    for (int round = 0; round < 3; ++round)
        for (int k = 0; k < texts; ++k) {
            const int n = round == 1 ? texts - 1 - k : k; // the middle round walks back
            Cursor* c = a->sql("SELECT " + std::to_string(10 + n) + " + ?");
            long in = 1000, out = 0;
            c->addInParam(1, &in, TypeDesc<long>::getType(), noMeta);
            c->addOutParam(1, &out, TypeDesc<long>::getType(), noMeta);
            c->execute();
            ASSERT_TRUE(c->fetchNext());
            EXPECT_EQ(out, 1010 + n);
            if (round == 0)
                first[n] = c;
            else
                EXPECT_EQ(c, first[n]) << n;
            a->closeAndReturnCursor(c);
        }
}

// Kept texts are found by their address: texts at more addresses than the
// pool has places for (so places are taken over), texts of one length, a
// text run again after the connection was closed and reopened, and a text
// run both as kept and as a plain string each get their own statement, and
// the statements prepared for them are reused.
TEST_F(SqliteConnectionTest, KeptTextsEachFindTheirOwnPooledStatement) {
    const int texts = 40;
    std::vector<std::string> kept;
    for (int n = 0; n < texts; ++n) kept.push_back("SELECT " + std::to_string(10 + n) + " + ?");
    std::vector<Cursor*> first(texts, nullptr);
    const auto run = [&](int n, bool asKept) {
        long out = 0;
        const auto bind = [&](Cursor& c) {
            c.addIntegerInParam(1, 1000);
            c.addOutParam(1, &out, TypeDesc<long>::getType(), noMeta);
            // The statement itself, to see it reused: the binder runs on the cursor lent.
            if (first[n] == nullptr) first[n] = &c;
            else EXPECT_EQ(&c, first[n]) << n;
        };
        const bool found = asKept ? a->selectOne(Connection::KeptText{kept[n]}, bind) : a->selectOne(kept[n], bind);
        EXPECT_TRUE(found) << n;
        EXPECT_EQ(out, 1010 + n) << n;
    };
    for (int round = 0; round < 4; ++round)
        for (int k = 0; k < texts; ++k) {
            const int n = round % 2 == 1 ? texts - 1 - k : k; // odd rounds walk back
            run(n, round != 2);
        }
    // A write by a kept text counts its rows.
    *a << "CREATE TABLE kt(x INTEGER)";
    const std::string insert = "INSERT INTO kt VALUES(?)";
    for (long x = 1; x <= 3; ++x)
        EXPECT_EQ(a->executeOne(Connection::KeptText{insert}, [&](Cursor& c) { c.addIntegerInParam(1, x); }), 1);
    EXPECT_EQ(queryLong(*a, "SELECT sum(x) FROM kt"), 6);
    // Closing lets every statement go; the texts are prepared afresh.
    a->close();
    a->open();
    std::fill(first.begin(), first.end(), nullptr);
    for (int round = 0; round < 2; ++round)
        for (int n = 0; n < texts; ++n) run(n, true);
}

TEST_F(SqliteConnectionTest, ConnectionsKnowTheirDatabaseAndDriver) {
    EXPECT_EQ(a->getDriver().getName(), "sqlite");
    EXPECT_EQ(&a->getDatabase(), db.get());
    EXPECT_EQ(&db->getDriver(), &a->getDriver());
    EXPECT_TRUE(*a == *a->getBasicConnection());
    EXPECT_TRUE(*a != *b);
}

TEST(SqliteDatabase, MemoryDatabaseIsSharedByItsConnectionsOnly) {
    SqliteDatabase first(":memory:");
    SqliteDatabase second(":memory:");
    {
        std::unique_ptr<Connection> writer(first.getConnection("writer"));
        *writer << "CREATE TABLE m(x INTEGER); INSERT INTO m VALUES(1)";
        std::unique_ptr<Connection> reader(first.getConnection("reader"));
        EXPECT_EQ(queryLong(*reader, "SELECT count(*) FROM m"), 1);
    }
    // No connection is open now: the data is still there.
    std::unique_ptr<Connection> later(first.getConnection("later"));
    EXPECT_EQ(queryLong(*later, "SELECT count(*) FROM m"), 1);
    std::unique_ptr<Connection> other(second.getConnection("other"));
    EXPECT_FALSE(hasTable(*other, "m"));
}

// SQLite would open an empty path as a temporary database per connection,
// each empty; the path is refused with a pointer to the shared one.
TEST(SqliteDatabase, AnEmptyPathIsRefusedPointingToMemory) {
    try {
        SqliteDatabase empty("");
        std::unique_ptr<Connection> writer(empty.getConnection("writer"));
        *writer << "CREATE TABLE m(x INTEGER)";
        std::unique_ptr<Connection> reader(empty.getConnection("reader"));
        ADD_FAILURE() << "accepted; the reader sees the table: " << hasTable(*reader, "m");
    } catch (const ZorvIncorrectUsageException& e) {
        EXPECT_NE(std::string(e.what()).find("use \":memory:\""), std::string::npos) << e.what();
    }
}

// SQLite caps a memory image at 1 GiB unless told otherwise; a memory
// database may grow as far as SQLite can allocate.
TEST(SqliteDatabase, AMemoryDatabaseMayGrowPastSqlitesDefaultLimit) {
    SqliteDatabase memory(":memory:");
    sqlite3* handle = memory.openHandle();
    sqlite3_int64 limit = -1; // asks without changing it
    const int rc = sqlite3_file_control(handle, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
    sqlite3_close(handle);
    ASSERT_EQ(rc, SQLITE_OK);
    EXPECT_GT(limit, sqlite3_int64{1} << 30);
}

TEST(SqliteDatabase, FileDatabaseUsesWalAndUnopenablePathFails) {
    zorvtest::TempDir dir;
    SqliteDatabase db(dir.file("wal.db"));
    std::unique_ptr<Connection> c(db.getConnection("c"));
    Cursor* cur = c->sql("PRAGMA journal_mode");
    std::string mode;
    cur->addOutParam(1, &mode, TypeDesc<std::string>::getType(), noMeta);
    cur->execute();
    ASSERT_TRUE(cur->fetchNext());
    c->returnCursor(cur);
    EXPECT_EQ(mode, "wal");
    EXPECT_THROW(SqliteDatabase(dir.file("missing/dir/x.db")), ZorvException);
}

} // namespace
