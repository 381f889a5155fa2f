// A bank on an SQLite file or a PostgreSQL schema under load: eight threads, each on its own cached
// connection, move money between accounts in the pattern the README shows
// (setAutoCommit(false), write(), commit()), retrying what is refused; some
// transfers roll back on purpose, and one database call in a hundred fails
// by injection. Afterwards the books are checked against a model of the
// committed transfers: the total is conserved, every committed transfer is
// visible, and no object id was handed out twice.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <thread>
#include <vector>

#include "bankTeller.h"
#include "support/mappingFixture.h"
#include "support/testDatabase.h"
#include "support/watchdog.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int transfersPerThread = 12; // sanitizers run SQLite many times slower
#else
constexpr int transfersPerThread = 40;
#endif
constexpr int threads = 8;

class BankStress : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }

    void SetUp() override {
        SKIP_WITHOUT_DATABASE();
        path = ::testing::TempDir() + "zorv_bank_stress_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(getpid()) + ".db";
        for (const char* s : {"", "-wal", "-shm"}) std::remove((path + s).c_str());
        testDb.reset(new zorvtest::TestDatabase(path));
        inner = &testDb->get();
        {
            std::unique_ptr<Connection> schema(inner->getConnection("schema"));
            zorvtest::runScript(*schema, ScriptsGenerator::getDbCreateScript(inner->getDriver()));
        }
        db.reset(new CachedDatabase(testDb->release(), new VoidCache()));
        ids = bank::openAccounts(*db);
    }
    void TearDown() override {
        db.reset();
        testDb.reset();
        for (const char* s : {"", "-wal", "-shm"}) std::remove((path + s).c_str());
    }

    std::string path;
    std::unique_ptr<zorvtest::TestDatabase> testDb; // drops the PostgreSQL schema after db is gone
    Database* inner = nullptr;                      // owned by db
    std::unique_ptr<CachedDatabase> db;
    std::vector<OidType> ids;
};

} // namespace

TEST_F(BankStress, EightThreadsMoveMoneyAndTheBooksMatchTheCommittedTransfers) {
    zorvtest::Watchdog dog(300);
    bank::Books books;
    std::vector<std::thread> pool;
    for (int n = 0; n < threads; ++n)
        pool.emplace_back([&, n] {
            bank::runTeller(*db, inner->getConnection("teller" + std::to_string(n)), new VoidCache(), n,
                            transfersPerThread, ids, books);
        });
    for (auto& th : pool) th.join();

    std::unique_ptr<Connection> check(inner->getConnection("check"));
    bank::expectBooksBalance(*check, ids, books.committed, books.handedOut);
    EXPECT_GT(books.injected.load(), 0) << "the injector never fired";
    std::printf("committed %zu, rolled back %ld, refused %ld (stale %ld), injected %ld\n", books.committed.size(),
                books.rolledBack.load(), books.refused.load(), books.stale.load(), books.injected.load());
}

// Four threads share one connection, auto-commit off: three store new
// multi-table objects and commit, one rolls back at random. A rollback
// never lands inside an object's write or between its id and its entry, so
// no object is stored in part, and the id sequence is never behind a stored
// id: a fresh connection stores new objects afterwards.
TEST_F(BankStress, FourThreadsShareOneConnectionWhileOneRollsBackAtRandom) {
    zorvtest::Watchdog dog(300);
    std::unique_ptr<CachedConnection> shared(db->getCachedConnection("shared"));
    shared->setAutoCommit(false);
    std::atomic<long> failures{0};
    auto worker = [&](int n) {
        std::mt19937 random(static_cast<unsigned>(n));
        for (int i = 0; i < transfersPerThread; ++i) {
            try {
                DbPtr<app::Employee> e(new app::Employee);
                {
                    CachePtr<app::Employee> h = e.bePersistent(shared.get());
                    h->name = std::string("worker");
                    h->salary = n;
                }
                if (n == 0 && random() % 3 == 0)
                    shared->rollback();
                else
                    shared->commit();
            } catch (const ZorvException&) {
                ++failures; // busy, or a write refused after another thread's rollback
            }
        }
    };
    std::vector<std::thread> pool;
    for (int n = 0; n < 4; ++n) pool.emplace_back(worker, n);
    for (auto& th : pool) th.join();
    shared->commit();
    shared.reset();

    std::unique_ptr<Connection> check(inner->getConnection("check"));
    EXPECT_EQ(zorvtest::queryCount(*check, "SELECT count(*) FROM \"Employee\" WHERE \"OID\" NOT IN "
                                           "(SELECT \"OID\" FROM \"Person\")"),
              0);
    EXPECT_EQ(zorvtest::queryCount(*check, "SELECT count(*) FROM \"Person\" WHERE \"OID\" NOT IN "
                                           "(SELECT \"OID\" FROM \"OidObject\")"),
              0);
    EXPECT_EQ(zorvtest::queryCount(*check, "SELECT count(*) FROM \"OidObject\" WHERE \"CLASSNAME\" = "
                                           "'app::Employee' AND \"OID\" NOT IN (SELECT \"OID\" FROM \"Employee\")"),
              0);
    EXPECT_GT(zorvtest::queryCount(*check, "SELECT count(*) FROM \"Employee\""), 0);
    const long highest = zorvtest::queryCount(*check, "SELECT max(\"OID\") FROM \"OidObject\"");
    check.reset();
    std::unique_ptr<CachedConnection> fresh(db->getCachedConnection("fresh"));
    for (int i = 0; i < 20; ++i) {
        DbPtr<app::Employee> e(new app::Employee);
        e.bePersistent(fresh.get());
        EXPECT_GT(std::stol(e.getPersId().getOid().toString()), highest) << "an id at or below a stored one";
    }
}
