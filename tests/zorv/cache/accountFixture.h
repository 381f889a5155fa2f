// Helpers over the key-based accounts of the shared fixture (app::Account,
// key: number) for cache tests on a fresh in-memory database.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "countingConnection.h"
#include "support/mappingFixture.h"
#include "zorv/cache/interface/cache.h"
#include "zorv/cache/interface/cacheLock.h"
#include "zorv/persIdentification.h"

namespace zorvtest {

class AccountFixture : public MappingTest {
protected:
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
    // A new account made persistent in cache; the caller holds it.
    static zorv::CacheLock& enterNew(zorv::Cache& cache, const zorv::PersIdentification& id,
                                     const std::string& number, double balance) {
        std::unique_ptr<app::Account> fresh(newAccount(number, balance));
        zorv::CacheLock& lock = cache.makePersistent(id, *fresh);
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
        std::vector<std::string> rows =
            queryColumn(*conn, "SELECT number || '=' || balance FROM \"Account\" ORDER BY number");
        // PostgreSQL prints a whole double without SQLite's ".0".
        if (onPostgres())
            for (std::string& r : rows)
                if (r.find_first_of(".e", r.find('=')) == std::string::npos) r += ".0";
        return rows;
    }
};

} // namespace zorvtest
