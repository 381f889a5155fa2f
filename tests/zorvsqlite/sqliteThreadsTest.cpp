// SQLite connections under concurrent use: one connection shared by two
// threads while a cursor stays open, and two connections writing at once,
// on a file database and on a shared memory database.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "sqliteTestSupport.h"
#include "support/watchdog.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvsqlite/sqliteDatabase.h"

using namespace zorv;
using zorvtest::queryLong;

namespace {

const MetadataHolder& noMeta = MetadataHolder::emptyMeta;

class SqliteThreadsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { db = std::make_unique<SqliteDatabase>(GetParam() ? dir.file("threads.db") : ":memory:"); }

    void insert(Connection& c, const std::string& table, long id) {
        zorvtest::insertIdName(c, "INSERT INTO " + table + "(id, name) VALUES(?, ?)", id, "row " + std::to_string(id));
    }

    zorvtest::TempDir dir;
    std::unique_ptr<SqliteDatabase> db;
};

TEST_P(SqliteThreadsTest, OneConnectionServesTwoThreadsWhileACursorStaysOpen) {
    zorvtest::Watchdog dog(120);
    std::unique_ptr<Connection> conn(db->getConnection("shared"));
    *conn << "CREATE TABLE src(id INTEGER PRIMARY KEY, name TEXT); CREATE TABLE dst(id INTEGER PRIMARY KEY, name TEXT)";
    const long sourceRows = 300, writes = 300;
    conn->setAutoCommit(false);
    for (long i = 0; i < sourceRows; ++i) insert(*conn, "src", i);
    conn->commit();
    conn->setAutoCommit(true);

    std::atomic<long> seen{0};
    std::atomic<long> idSum{0};
    std::thread reader([&] {
        // One cursor open across the whole walk, as a result set keeps it.
        Cursor* cur = conn->sql("SELECT id, name FROM src ORDER BY id");
        long id = -1;
        std::string name;
        cur->addOutParam(1, &id, TypeDesc<long>::getType(), noMeta);
        cur->addOutParam(2, &name, TypeDesc<std::string>::getType(), noMeta);
        cur->execute();
        while (cur->fetchNext()) {
            if (name != "row " + std::to_string(id)) break;
            ++seen;
            idSum += id;
            if (id % 50 == 49) cur->fetchPrev(), cur->fetchNext(); // back and forth while the writer runs
        }
        conn->returnCursor(cur);
    });
    std::thread writer([&] {
        for (long i = 0; i < writes; ++i) {
            insert(*conn, "dst", i);
            if (i % 10 == 0) queryLong(*conn, "SELECT count(*) FROM src");
        }
    });
    reader.join();
    writer.join();
    EXPECT_EQ(seen.load(), sourceRows);
    EXPECT_EQ(idSum.load(), sourceRows * (sourceRows - 1) / 2);
    EXPECT_EQ(queryLong(*conn, "SELECT count(*) FROM dst"), writes);
}

TEST_P(SqliteThreadsTest, TwoConnectionsWriteAtOnce) {
    zorvtest::Watchdog dog(120);
    {
        std::unique_ptr<Connection> setup(db->getConnection("setup"));
        *setup << "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)";
    }
    const long perThread = 500;
    std::atomic<int> failures{0};
    // One writer commits each row by itself, the other batches ten rows per
    // transaction and reads inside it; both also count rows as they go.
    auto work = [&](int which) {
        try {
            std::unique_ptr<Connection> c(db->getConnection("writer " + std::to_string(which)));
            c->setAutoCommit(which == 0);
            for (long i = 0; i < perThread; ++i) {
                insert(*c, "t", which * perThread + i);
                if (i % 10 == 9) {
                    queryLong(*c, "SELECT count(*) FROM t");
                    c->commit();
                }
            }
            c->commit();
        } catch (const ZorvException& e) {
            ADD_FAILURE() << "writer " << which << ": " << e.what();
            ++failures;
        }
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    std::unique_ptr<Connection> check(db->getConnection("check"));
    EXPECT_EQ(queryLong(*check, "SELECT count(*) FROM t"), 2 * perThread);
}

INSTANTIATE_TEST_SUITE_P(Databases, SqliteThreadsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "File" : "Memory"; });

} // namespace
