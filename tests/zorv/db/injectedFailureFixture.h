// Cached connection c (a void cache unless a subclass gives another,
// auto-commit off) over a connection that fails chosen statements before
// they reach the database and counts those that do, beside the fixture's a
// and b; for the tests of what a write leaves behind when one of its
// statements fails.
#pragma once

#include <memory>
#include <string>

#include "cachedConnectionFixture.h"
#include "zorv/cache/countingConnection.h"
#include "zorv/cache/failingConnection.h"
#include "zorvcommon/exceptionBase.h"

namespace zorvtest {

class InjectedFailures : public CachedConnections {
protected:
    void SetUp() override {
        CachedConnections::SetUp();
        if (IsSkipped()) return;
        plain.reset(db->getInner().getConnection("c"));
        counting.reset(new CountingConnection(*plain));
        failing = new FailingConnection(*counting); // owned by c
        c.reset(new zorv::CachedConnection(failing, cCache(), *db));
        c->setAutoCommit(false);
    }
    // c's cache.
    virtual zorv::Cache* cCache() { return new zorv::VoidCache(); }

    void TearDown() override {
        if (c) c->rollback();
        c.reset();
        counting.reset();
        plain.reset();
        CachedConnections::TearDown();
    }

    // A new employee on c, written when its handle goes; `refused` tells
    // whether that write failed (the cache keeps the object for a retry).
    zorv::OidType newEmployee(const std::string& name, double salary, bool* refused = nullptr) {
        zorv::DbPtr<app::Employee> e(new app::Employee);
        zorv::CachePtr<app::Employee> h = e.bePersistent(c.get());
        h->name = name;
        h->age = 40;
        h->salary = salary;
        const zorv::OidType id = e.getPersId().getOid();
        try {
            h.release();
            if (refused != nullptr) *refused = false;
        } catch (const zorv::ZorvException&) {
            if (refused == nullptr) throw;
            *refused = true;
        }
        return id;
    }

    // Rows of an employee in Employee/Person/OidObject, as "1/1/1": seen
    // inside c's transaction (`inside`), or committed.
    std::string rowsOf(const zorv::OidType& id, bool inside) {
        std::string out;
        for (const char* table : {"Employee", "Person", "OidObject"}) {
            const std::string where = "\"OID\" = " + id.toString();
            const long n =
                inside ? queryCount(*plain, std::string("SELECT count(*) FROM \"") + table + "\" WHERE " + where)
                       : count(table, where);
            out += (out.empty() ? "" : "/") + std::to_string(n);
        }
        return out;
    }

    std::unique_ptr<zorv::Connection> plain; // c's own database connection
    std::unique_ptr<CountingConnection> counting;
    FailingConnection* failing = nullptr;
    std::unique_ptr<zorv::CachedConnection> c;
};

} // namespace zorvtest
