// A bank on an SQLite file under load: eight threads, each on its own cached
// connection, move money between accounts in the pattern the README shows
// (setAutoCommit(false), write(), commit()), retrying what is refused; some
// transfers roll back on purpose, and one database call in a hundred fails
// by injection. Afterwards the books are checked against a model of the
// committed transfers: the total is conserved, every committed transfer is
// visible, and no object id was handed out twice.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <thread>
#include <vector>

#include "support/mappingFixture.h"
#include "support/watchdog.h"
#include "zorvsqlite/sqliteDatabase.h"
#include "zorv/cache/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvmeta/metaSupport.h"

namespace bank {

class Vault : public zorv::OidObject {
public:
    zorv::ENumber<int> balance;
};

} // namespace bank

META_BLOCK1(bank::Vault)
META_PARENT1(zorv::OidObject)
META_ATTR1(balance, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(bank::Vault)
META_ATTR2(bank::Vault, balance)
META_BLOCK3(bank::Vault, Vault, bank)
META_BLOCK4
META_REGISTER_TYPE(bank::Vault)

using namespace zorv;
using bank::Vault;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int transfersPerThread = 12; // sanitizers run SQLite many times slower
#else
constexpr int transfersPerThread = 40;
#endif
constexpr int threads = 8;
constexpr int accounts = 10;
constexpr int initialBalance = 1000;

// A connection that fails one call in a hundred (statements and commits),
// before the real connection sees it, and forwards everything else.
class FailingConnection : public Connection {
public:
    FailingConnection(Connection* inner, unsigned seed) : inner(inner), random(seed) {}
    ~FailingConnection() override = default;

    Cursor* sql(const std::string& statement) override {
        maybeFail();
        return inner->sql(statement);
    }
    long sqlNonQuery(const std::string& statement) override {
        maybeFail();
        return inner->sqlNonQuery(statement);
    }
    void commit() override {
        maybeFail();
        inner->commit();
    }
    void returnCursor(Cursor* cursor) override { inner->returnCursor(cursor); }
    void closeAllCursors() override { inner->closeAllCursors(); }
    void rollback() override { inner->rollback(); }
    void savepoint(const std::string& name) override { inner->savepoint(name); }
    void rollbackToSavepoint(const std::string& name) override { inner->rollbackToSavepoint(name); }
    void open() override { inner->open(); }
    void close() override { inner->close(); }
    void disconnect() override { inner->disconnect(); }
    void abort() override { inner->abort(); }
    void setAutoCommit(bool on) override { inner->setAutoCommit(on); }
    bool isOpened() override { return inner->isOpened(); }
    Connection& operator<<(const std::string& statement) override {
        sqlNonQuery(statement);
        return *this;
    }
    bool operator==(const Connection& other) const override { return &other == this; }
    bool operator!=(const Connection& other) const override { return &other != this; }
    Database& getDatabase() override { return inner->getDatabase(); }
    Driver& getDriver() override { return inner->getDriver(); }
    bool isAutoCommit() override { return inner->isAutoCommit(); }
    unsigned long getTransactionsEndedByDatabase() const override {
        return inner->getTransactionsEndedByDatabase();
    }
    ConnectionImpl* getImplementation() override { return inner->getImplementation(); }
    Connection* getBasicConnection() override { return inner->getBasicConnection(); }

    long getInjected() const { return injected.load(); }

private:
    void maybeFail() {
        bool fail;
        {
            std::lock_guard<std::mutex> l(m);
            fail = std::uniform_int_distribution<int>(0, 99)(random) == 0;
        }
        if (!fail) return;
        ++injected;
        throw ZorvException("injected failure");
    }

    std::unique_ptr<Connection> inner;
    std::mutex m;
    std::mt19937 random; // guarded by m
    std::atomic<long> injected{0};
};

struct Transfer {
    int from, to, amount;
};

class BankStress : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }

    void SetUp() override {
        path = ::testing::TempDir() + "zorv_bank_stress_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(getpid()) + ".db";
        for (const char* s : {"", "-wal", "-shm"}) std::remove((path + s).c_str());
        sqlite = new SqliteDatabase(path);
        {
            std::unique_ptr<Connection> schema(sqlite->getConnection("schema"));
            zorvtest::runScript(*schema, ScriptsGenerator::getDbCreateScript(sqlite->getDriver()));
        }
        db.reset(new CachedDatabase(sqlite, new VoidCache()));
        std::unique_ptr<CachedConnection> setup(db->getCachedConnection("setup"));
        setup->setAutoCommit(false);
        for (int i = 0; i < accounts; ++i) {
            DbPtr<Vault> v(new Vault);
            CachePtr<Vault> h = v.bePersistent(setup.get());
            h->balance = initialBalance;
            ids.push_back(v.getPersId().getOid());
        }
        setup->commit();
    }
    void TearDown() override { db.reset(); }

    int storedBalance(Connection& conn, const OidType& id) {
        return std::stoi(zorvtest::queryColumn(conn, "SELECT balance FROM Vault WHERE OID = " + id.toString())[0]);
    }

    std::string path;
    SqliteDatabase* sqlite = nullptr; // owned by db
    std::unique_ptr<CachedDatabase> db;
    std::vector<OidType> ids;
};

} // namespace

TEST_F(BankStress, EightThreadsMoveMoneyAndTheBooksMatchTheCommittedTransfers) {
    zorvtest::Watchdog dog(300);
    std::mutex books;
    std::vector<Transfer> committed;        // guarded by books
    std::multiset<std::string> handedOut;  // every new object's id; guarded by books
    std::atomic<long> injected{0}, refused{0}, rolledBack{0};

    auto teller = [&](int n) {
        auto* failing = new FailingConnection(sqlite->getConnection("teller" + std::to_string(n)), 1000u + n);
        std::unique_ptr<CachedConnection> conn(new CachedConnection(failing, new VoidCache(), *db));
        std::mt19937 random(static_cast<unsigned>(n));
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
        for (int t = 0; t < transfersPerThread; ++t) {
            Transfer tr{pick(0, accounts - 1), 0, pick(1, 50)};
            do tr.to = pick(0, accounts - 1); while (tr.to == tr.from);
            const bool abandon = pick(0, 9) == 0; // this one rolls back on purpose
            for (int attempt = 0; attempt < 200; ++attempt) {
                std::string receipt;
                try {
                    conn->setAutoCommit(false);
                    {
                        CachePtr<Vault> from = DbPtr<Vault>(conn.get(), ids[tr.from]).write();
                        from->balance = from->balance.get() - tr.amount;
                        from.release();
                        CachePtr<Vault> to = DbPtr<Vault>(conn.get(), ids[tr.to]).write();
                        to->balance = to->balance.get() + tr.amount;
                        to.release();
                    }
                    // A new, empty account now and then: its id must be new.
                    if (pick(0, 3) == 0) {
                        DbPtr<Vault> fresh(new Vault);
                        CachePtr<Vault> h = fresh.bePersistent(conn.get());
                        receipt = fresh.getPersId().getOid().toString();
                        {
                            std::lock_guard<std::mutex> l(books);
                            handedOut.insert(receipt);
                        }
                        h->balance = 0;
                        h.release();
                    }
                    if (abandon) {
                        conn->rollback();
                        ++rolledBack;
                        break;
                    }
                    conn->commit();
                    std::lock_guard<std::mutex> l(books);
                    committed.push_back(tr);
                    break;
                } catch (const ZorvException&) {
                    ++refused;
                    try {
                        conn->rollback();
                    } catch (const ZorvException&) {
                        // an injected failure inside rollback's own statements
                    }
                }
            }
        }
        injected += failing->getInjected();
    };
    std::vector<std::thread> pool;
    for (int n = 0; n < threads; ++n) pool.emplace_back(teller, n);
    for (auto& th : pool) th.join();

    std::vector<long> expected(accounts, initialBalance);
    for (const Transfer& tr : committed) {
        expected[tr.from] -= tr.amount;
        expected[tr.to] += tr.amount;
    }
    std::unique_ptr<Connection> check(sqlite->getConnection("check"));
    long total = 0;
    for (int i = 0; i < accounts; ++i) {
        const int stored = storedBalance(*check, ids[i]);
        total += stored;
        EXPECT_EQ(stored, expected[i]) << "account " << i << " after " << committed.size() << " committed transfers";
    }
    EXPECT_EQ(total, long(accounts) * initialBalance) << "money was made or lost";
    for (const std::string& id : handedOut) EXPECT_EQ(handedOut.count(id), 1u) << "id " << id << " handed out twice";
    EXPECT_GT(committed.size(), 0u);
    EXPECT_GT(injected.load(), 0) << "the injector never fired";
    std::printf("committed %zu, rolled back %ld, refused %ld, injected %ld\n", committed.size(), rolledBack.load(),
                refused.load(), injected.load());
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

    std::unique_ptr<Connection> check(sqlite->getConnection("check"));
    EXPECT_EQ(zorvtest::queryCount(*check, "SELECT count(*) FROM Employee WHERE OID NOT IN (SELECT OID FROM Person)"),
              0);
    EXPECT_EQ(zorvtest::queryCount(*check, "SELECT count(*) FROM Person WHERE OID NOT IN (SELECT OID FROM OidObject)"),
              0);
    EXPECT_EQ(zorvtest::queryCount(*check, "SELECT count(*) FROM OidObject WHERE CLASSNAME = 'app::Employee' AND "
                                           "OID NOT IN (SELECT OID FROM Employee)"),
              0);
    EXPECT_GT(zorvtest::queryCount(*check, "SELECT count(*) FROM Employee"), 0);
    const long highest = zorvtest::queryCount(*check, "SELECT max(OID) FROM OidObject");
    check.reset();
    std::unique_ptr<CachedConnection> fresh(db->getCachedConnection("fresh"));
    for (int i = 0; i < 20; ++i) {
        DbPtr<app::Employee> e(new app::Employee);
        e.bePersistent(fresh.get());
        EXPECT_GT(std::stol(e.getPersId().getOid().toString()), highest) << "an id at or below a stored one";
    }
}
