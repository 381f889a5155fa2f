// A void cache bound to a counting connection over a fresh in-memory
// database with the schema of the shared fixture, and helpers over its
// key-based accounts (app::Account, key: number).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "countingConnection.h"
#include "support/mappingFixture.h"
#include "zorv/cache/voidCache.h"
#include "zorv/persIdentification.h"

namespace zorvtest {

class VoidCacheFixture : public MappingTest {
protected:
    void SetUp() override {
        MappingTest::SetUp();
        counting.reset(new CountingConnection(*conn));
        cache.reset(new zorv::VoidCache());
        cache->setConnection(counting.get());
    }
    void TearDown() override {
        if (cache) cache->setConnection(nullptr);
        cache.reset();
        counting.reset();
        MappingTest::TearDown();
    }

    static app::Account* newAccount(const std::string& number, double balance) {
        auto* a = new app::Account();
        a->number = number;
        a->balance = balance;
        return a;
    }
    // The identity of an account; needs no database work.
    zorv::PersIdentification idOf(const std::string& number) {
        std::unique_ptr<app::Account> probe(newAccount(number, 0));
        zorv::PersIdentification id(zorv::TypeDesc<app::Account>::getType());
        id.initIdentity(*conn, *probe);
        return id;
    }
    // A row written without the cache.
    zorv::PersIdentification store(const std::string& number, double balance) {
        std::unique_ptr<app::Account> a(newAccount(number, balance));
        zorv::PersIdentification id = idOf(number);
        id.insert(*conn, *a);
        return id;
    }
    // A new account made persistent in the cache; the caller holds it.
    zorv::CacheLock& enterNew(const zorv::PersIdentification& id, const std::string& number, double balance) {
        std::unique_ptr<app::Account> fresh(newAccount(number, balance));
        zorv::CacheLock& lock = cache->makePersistent(id, *fresh);
        fresh.release(); // the cache's now
        return lock;
    }
    static double balanceOf(zorv::CacheLock& lock) {
        return dynamic_cast<app::Account&>(lock.getObject()).balance;
    }
    static void addToBalance(zorv::CacheLock& lock, double amount) {
        app::Account& a = dynamic_cast<app::Account&>(lock.getObject());
        a.balance = a.balance + amount;
    }

    // "number=balance" of every account row, in number order.
    std::vector<std::string> balances() {
        return queryColumn(*conn, "SELECT number || '=' || balance FROM Account ORDER BY number");
    }
    // The statements counted since the last call, as "SELECT=1 UPDATE=2".
    std::string ran() { return counting->takeSummary(); }

    std::unique_ptr<CountingConnection> counting;
    std::unique_ptr<zorv::VoidCache> cache;
};

} // namespace zorvtest
