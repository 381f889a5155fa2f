// A SQLite database destroyed before its connections: the connections are
// closed first (an open transaction rolled back), the error is logged naming
// the database and how many were open, and afterwards the connections refuse
// use with ZorvIncorrectUsageException and are destroyed cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "sqliteTestSupport.h"
#include "support/orphanedConnection.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvdb/cursor.h"
#include "zorvsqlite/sqliteDatabase.h"

using namespace zorv;
using zorvtest::expectOrphaned;
using zorvtest::logOf;
using zorvtest::queryLong;

namespace {

// Each test runs once on a file database and once on ":memory:". The file database and the log
// live in a fresh TempDir for each test.
class DatabaseDestroyedFirst : public ::testing::TestWithParam<bool> {
protected:
    bool memory() const { return GetParam(); }
    std::string name() const { return memory() ? ":memory:" : dir.file("first.db"); }

    zorvtest::TempDir dir;
};

TEST_P(DatabaseDestroyedFirst, ClosesItsConnectionsRollsBackLogsAndLeavesThemRefusingUse) {
    // db is held by a unique_ptr so the test can destroy it while the connections still live.
    auto db = std::make_unique<SqliteDatabase>(name());
    std::unique_ptr<Connection> writer(db->getConnection("writer"));
    std::unique_ptr<Connection> idle(db->getConnection("idle"));
    std::unique_ptr<Connection> closed(db->getConnection("closed"));
    *writer << "CREATE TABLE t(id INTEGER PRIMARY KEY)";
    *writer << "INSERT INTO t VALUES(1)";
    // Row 1 was stored under auto-commit, while row 2 stays in an open transaction. After the
    // rollback, count(*) is 1 and max(id) is 1.
    writer->setAutoCommit(false);
    *writer << "INSERT INTO t VALUES(2)";
    // Closing this connection first leaves only writer and idle open, which is why the log must
    // say "2 of its connections".
    closed->close();
    // The cursor is executed but not returned, so a later test can check it after its statement is
    // gone.
    Cursor* lent = idle->sql("SELECT 1");
    lent->execute();

    // logOf captures what the log file receives while db.reset() runs.
    const std::string log = logOf(dir.file("zorv.log"), [&] { db.reset(); });
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find("Database " + name() + " destroyed while 2 of its connections were still open"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("'writer' closed with an open transaction"), std::string::npos) << log;

    for (Connection* c : {writer.get(), idle.get(), closed.get()}) expectOrphaned(*c, name());
    EXPECT_THROW(lent->fetchNext(), ZorvInvalidStateException); // its statement went with the handle
    // Giving the cursor back and destroying the connections after the database is gone must still
    // succeed.
    idle->returnCursor(lent);
    writer.reset();
    idle.reset();
    closed.reset();

    // Only a file database can be reopened to check; a memory database's rows went with it.
    if (!memory()) { // the open transaction was rolled back, the committed row kept
        SqliteDatabase again(name());
        std::unique_ptr<Connection> c(again.getConnection("check"));
        EXPECT_EQ(queryLong(*c, "SELECT count(*) FROM t"), 1);
        EXPECT_EQ(queryLong(*c, "SELECT max(id) FROM t"), 1);
    }
}

TEST_P(DatabaseDestroyedFirst, ClosedConnectionsAloneLogNoError) {
    auto db = std::make_unique<SqliteDatabase>(name());
    std::unique_ptr<Connection> c(db->getConnection("returned"));
    // With its only connection returned, nothing is open at destruction, so the log stays empty.
    db->returnConnection(c.get());
    const std::string log = logOf(dir.file("zorv.log"), [&] { db.reset(); });
    EXPECT_EQ(log, "");
    expectOrphaned(*c, name());
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, DatabaseDestroyedFirst, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Memory" : "File"; });

// Locals in the lambda are destroyed in reverse order, so c goes before db and nothing is
// reported.
TEST(DatabaseDestroyedLast, ConnectionsDestroyedFirstLeaveNothingToReport) {
    zorvtest::TempDir dir;
    std::string log = logOf(dir.file("zorv.log"), [&] {
        SqliteDatabase db(dir.file("last.db"));
        std::unique_ptr<Connection> c(db.getConnection("c"));
        *c << "CREATE TABLE t(id INTEGER PRIMARY KEY)";
    });
    EXPECT_EQ(log, "");
}

} // namespace
