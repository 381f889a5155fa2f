// Crashes at random moments: a child process moves money between accounts
// and stores new multi-table objects on an SQLite file until it is killed
// with SIGKILL; fifty rounds, auto-commit off and on by turns. After every
// round the file passes PRAGMA integrity_check, no object has rows in some
// of its tables only, the total is conserved where transfers are
// transactions, and a new object gets an id above every id stored before.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/mappingFixture.h"
#include "zorvsqlite/sqliteDatabase.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;
using app::Employee;
using zorvtest::queryColumn;
using zorvtest::queryCount;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int rounds = 20; // each child pays the sanitizer's start-up
#else
constexpr int rounds = 50;
#endif
constexpr int accounts = 5;
constexpr int initialAge = 1000; // the accounts' balance, kept in Person.age

// The child's work until it is killed: a new employee each time, and with
// auto-commit off (where a transfer is a transaction) a transfer between the
// first `accounts` persons before it.
[[noreturn]] void work(const std::string& path, bool autoCommit, const std::vector<OidType>& ids, unsigned seed) {
    try {
        CachedDatabase db(new SqliteDatabase(path), new VoidCache());
        std::unique_ptr<CachedConnection> conn(db.getCachedConnection("child"));
        conn->setAutoCommit(autoCommit);
        std::mt19937 random(seed);
        for (;;) {
            const int from = static_cast<int>(random() % accounts), to = (from + 1) % accounts;
            if (!autoCommit) {
                {
                    CachePtr<app::Person> f = DbPtr<app::Person>(conn.get(), ids[from]).write();
                    f->age = f->age.get() - 7;
                }
                CachePtr<app::Person> t = DbPtr<app::Person>(conn.get(), ids[to]).write();
                t->age = t->age.get() + 7;
            }
            DbPtr<Employee> e(new Employee);
            {
                CachePtr<Employee> h = e.bePersistent(conn.get());
                h->name = std::string("e");
                h->salary = 1.0;
            }
            if (!autoCommit) conn->commit();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "child failed: %s\n", e.what());
    }
    _exit(3);
}

class CrashLoop : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }

    void SetUp() override {
        path = ::testing::TempDir() + "zorv_crash_loop_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(getpid()) + ".db";
        for (const char* s : {"", "-wal", "-shm"}) std::remove((path + s).c_str());
        SqliteDatabase sqlite(path);
        std::unique_ptr<Connection> conn(sqlite.getConnection("setup"));
        zorvtest::runScript(*conn, ScriptsGenerator::getDbCreateScript(sqlite.getDriver()));
    }
    void TearDown() override {
        for (const char* s : {"", "-wal", "-shm"}) std::remove((path + s).c_str());
    }

    std::string path;
};

} // namespace

TEST_F(CrashLoop, KilledAtRandomTheFileStaysWholeAndIdsAreNeverReused) {
    std::vector<OidType> ids;
    {
        CachedDatabase db(new SqliteDatabase(path), new VoidCache());
        std::unique_ptr<CachedConnection> conn(db.getCachedConnection("setup"));
        conn->setAutoCommit(false);
        for (int i = 0; i < accounts; ++i) {
            DbPtr<app::Person> p(new app::Person);
            CachePtr<app::Person> h = p.bePersistent(conn.get());
            h->age = initialAge;
            ids.push_back(p.getPersId().getOid());
        }
        conn->commit();
    }
    std::mt19937 random(20261214);
    std::string idList;
    for (const OidType& id : ids) idList += (idList.empty() ? "" : ",") + id.toString();
    for (int round = 0; round < rounds; ++round) {
        const bool autoCommit = round % 2 == 1;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) work(path, autoCommit, ids, static_cast<unsigned>(round));
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the child ended by itself, status " << status;

        SqliteDatabase sqlite(path);
        std::unique_ptr<Connection> check(sqlite.getConnection("check"));
        ASSERT_EQ(queryColumn(*check, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << "round " << round;
        EXPECT_EQ(queryCount(*check, "SELECT count(*) FROM Employee WHERE OID NOT IN (SELECT OID FROM Person)"), 0)
            << "round " << round;
        EXPECT_EQ(queryCount(*check, "SELECT count(*) FROM Person WHERE OID NOT IN (SELECT OID FROM OidObject)"), 0)
            << "round " << round;
        EXPECT_EQ(queryCount(*check, "SELECT count(*) FROM OidObject WHERE OID NOT IN (SELECT OID FROM Person)"), 0)
            << "round " << round;
        EXPECT_EQ(queryCount(*check, "SELECT sum(age) FROM Person WHERE OID IN (" + idList + ")"),
                  long(accounts) * initialAge)
            << "round " << round << ": money made or lost";
        // A new process stores a new object with an id above all stored ones.
        const long highest = queryCount(*check, "SELECT max(OID) FROM OidObject");
        check.reset();
        const pid_t fresh = fork();
        ASSERT_GE(fresh, 0);
        if (fresh == 0) {
            int code = 1;
            try {
                CachedDatabase db(new SqliteDatabase(path), new VoidCache());
                std::unique_ptr<CachedConnection> conn(db.getCachedConnection("fresh"));
                DbPtr<Employee> e(new Employee);
                e.bePersistent(conn.get());
                code = std::stol(e.getPersId().getOid().toString()) > highest ? 0 : 2;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "fresh process failed: %s\n", e.what());
            }
            _exit(code);
        }
        ASSERT_EQ(waitpid(fresh, &status, 0), fresh);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round << ": a new object reused an id (2) or failed (1)";
    }
}
