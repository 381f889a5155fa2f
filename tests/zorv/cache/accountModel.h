// The model a stress keeps of key-identified accounts (app::Account): their
// balances as changed and as committed, and the operations that change an
// account and the model together, on any target that hands out cache locks
// (a cache, a cached connection: getCacheLock, makePersistent, dbDelete).
//
// The gate keeps the model exact: commits and rollbacks take it exclusively
// and then move the model (commitDone, rollbackDone); every other operation
// shares it. An operation that fails (an injected failure) changes neither
// the database nor the model. Safe to use from many threads at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "support/mappingFixture.h"
#include "traces.h"
#include "zorv/cache/interface/cacheLock.h"
#include "zorv/persIdentification.h"
#include "zorvcommon/exceptionBase.h"

namespace zorvtest {

class AccountModel {
public:
    // Commits and rollbacks exclusively, every other operation shared.
    std::shared_mutex gate;

    // An account stored and committed before the stress.
    void setCommitted(const std::string& number, double balance) {
        std::lock_guard<std::mutex> l(m);
        current[number] = balance;
        committed[number] = balance;
    }
    void add(const std::string& number, double amount) {
        std::lock_guard<std::mutex> l(m);
        current[number] += amount;
    }
    // An account deleted.
    void erase(const std::string& number) {
        std::lock_guard<std::mutex> l(m);
        current.erase(number);
    }
    void commitDone() {
        std::lock_guard<std::mutex> l(m);
        committed = current;
    }
    void rollbackDone() {
        std::lock_guard<std::mutex> l(m);
        current = committed;
    }
    std::map<std::string, double> committedBalances() {
        std::lock_guard<std::mutex> l(m);
        return committed;
    }

    // Adds 1 to the balance under a write hold; the model follows once the
    // change is made (a failing immediate write keeps it in the cache).
    template <class Target>
    void addOne(Target& target, const zorv::PersIdentification& id, const std::string& number) {
        zorv::CacheLock& lock = target.getCacheLock(id, false);
        app::Account& a = dynamic_cast<app::Account&>(lock.getObject());
        a.balance = a.balance + 1;
        add(number, 1);
        try {
            lock.rmLock();
        } catch (const zorv::ZorvException&) {
            // An immediate write failed: the change stays in the cache.
        }
    }
    // One operation on an account only the calling thread uses, as the model
    // has it: made persistent when absent, else deleted (one time in three)
    // or changed.
    template <class Target>
    void ownAccountOp(Target& target, Rng& rng, const zorv::PersIdentification& id, const std::string& number) {
        if (!has(number)) {
            std::unique_ptr<app::Account> fresh(new app::Account());
            fresh->number = number;
            fresh->balance = 10;
            zorv::CacheLock& lock = target.makePersistent(id, *fresh);
            fresh.release(); // the cache's now
            {
                std::lock_guard<std::mutex> l(m);
                current[number] = 10;
            }
            lock.rmLock();
        } else if (rng.below(3) == 0) {
            target.dbDelete(id);
            erase(number);
        } else {
            addOne(target, id, number);
        }
    }

private:
    bool has(const std::string& number) {
        std::lock_guard<std::mutex> l(m);
        return current.count(number) > 0;
    }

    std::mutex m;
    std::map<std::string, double> current;   // guarded by m
    std::map<std::string, double> committed; // guarded by m
};

} // namespace zorvtest
