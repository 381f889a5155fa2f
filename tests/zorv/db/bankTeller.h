// A bank for stress tests: accounts (bank::Vault, an OidObject with a
// balance) and tellers that move money between them in the README's pattern
// (setAutoCommit(false), write(), commit()), retrying what is refused; some
// transfers roll back on purpose, some open a new empty account, and one
// database call in a hundred fails by injection. The books record what was
// committed, so a test can check the stored balances against a model.
//
// Used by the bank stress (threads of one process on an SQLite file or a
// PostgreSQL schema) and by the two-process one (on one PostgreSQL server).
//
// Thread-safety: one Books may be shared by any number of tellers; a teller
// runs on one thread with a connection of its own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorv/cache/interface/cache.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/oidObject.h"
#include "zorvdb/connection.h"
#include "zorvmeta/enhancedNumber.h"

namespace bank {

class Vault : public zorv::OidObject {
public:
    zorv::ENumber<int> balance;
};

constexpr int accounts = 10;
constexpr int initialBalance = 1000;

struct Transfer {
    int from, to, amount;
};

// What the tellers did. Every field is safe to touch from any thread.
struct Books {
    std::mutex m;
    std::vector<Transfer> committed;      // guarded by m
    std::multiset<std::string> handedOut; // every new account's id; guarded by m
    std::atomic<long> injected{0};        // failures the injector raised
    std::atomic<long> refused{0};         // attempts that raised and were rolled back
    std::atomic<long> stale{0};           // of those, writes refused as stale
    std::atomic<long> rolledBack{0};      // transfers abandoned on purpose
};

// A connection that fails one call in a hundred (statements and commits),
// before the real connection sees it, and forwards everything else. Owns
// the connection it wraps.
class FailingConnection : public zorv::Connection {
public:
    FailingConnection(zorv::Connection* inner, unsigned seed) : inner(inner), random(seed) {}
    ~FailingConnection() override = default;

    zorv::Cursor* sql(const std::string& statement) override {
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
    void returnCursor(zorv::Cursor* cursor) override { inner->returnCursor(cursor); }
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
    zorv::Connection& operator<<(const std::string& statement) override {
        sqlNonQuery(statement);
        return *this;
    }
    bool operator==(const zorv::Connection& other) const override { return &other == this; }
    bool operator!=(const zorv::Connection& other) const override { return &other != this; }
    zorv::Database& getDatabase() override { return inner->getDatabase(); }
    zorv::Driver& getDriver() override { return inner->getDriver(); }
    bool isAutoCommit() override { return inner->isAutoCommit(); }
    unsigned long getTransactionsEndedByDatabase() const override {
        return inner->getTransactionsEndedByDatabase();
    }
    zorv::ConnectionImpl* getImplementation() override { return inner->getImplementation(); }
    zorv::Connection* getBasicConnection() override { return inner->getBasicConnection(); }

    long getInjected() const { return injected.load(); }

private:
    void maybeFail();

    std::unique_ptr<zorv::Connection> inner;
    std::mutex m;
    std::mt19937 random; // guarded by m
    std::atomic<long> injected{0};
};

// Stores `accounts` accounts of `initialBalance` each, committed; their ids.
std::vector<zorv::OidType> openAccounts(zorv::CachedDatabase& db);

// Teller number `n`: `transfers` transfers on the connection `raw` (owned
// from now on) behind the injector and `cache` (owned), recorded in `books`.
// Each transfer writes the lower-numbered account first: row locks taken in
// one order never deadlock.
void runTeller(zorv::CachedDatabase& db, zorv::Connection* raw, zorv::Cache* cache, int n, int transfers,
               const std::vector<zorv::OidType>& ids, Books& books);

// The stored balance of each account, in the order of `ids`.
std::vector<long> storedBalances(zorv::Connection& conn, const std::vector<zorv::OidType>& ids);

// Checks (gtest expectations) that the stored balances are those the
// committed transfers give, that the total is conserved and that no id was
// handed out twice.
void expectBooksBalance(zorv::Connection& conn, const std::vector<zorv::OidType>& ids,
                        const std::vector<Transfer>& committed, const std::multiset<std::string>& handedOut);

} // namespace bank
