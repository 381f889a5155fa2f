// The order in which an object's writers take its rows on PostgreSQL: a
// locking load takes the object's row in OidObject first, then its class's
// rows (one statement for a class without descendants); a delete removes the
// class's rows before the OidObject row, and takes that row first too, in
// the condition of its first delete. So a delete never holds a class row
// while it waits for the OidObject row a load holds: the two wait for each
// other in one order only, and neither is failed as a deadlock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/mappingFixture.h"
#include "support/testDatabase.h"
#include "support/watchdog.h"
#include "zorv/cache/hookedConnection.h"
#include "zorv/persIdentification.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvcommon/exceptionBase.h"

namespace zorvtest {
namespace {

using zorv::Connection;
using zorv::DatabaseObject;
using zorv::OidType;
using zorv::PersIdentification;
using zorv::TypeDesc;

class PgLockOrder : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startLibrary(); }
    void SetUp() override {
        SKIP_WITHOUT_DATABASE(true);
        testDb.reset(new TestDatabase(":memory:", true));
        a.reset(testDb->get().getConnection("a"));
        b.reset(testDb->get().getConnection("b"));
        watcher.reset(testDb->get().getConnection("watcher"));
        runScript(*a, zorv::ScriptsGenerator::getDbCreateScript(testDb->get().getDriver()));
    }
    void TearDown() override {
        a.reset();
        b.reset();
        watcher.reset();
        testDb.reset();
    }

    template <class T>
    OidType stored() {
        T object;
        object.name = std::string("stored");
        PersIdentification id(TypeDesc<T>::getType());
        id.initIdentity(*a, object);
        id.insert(*a, object);
        return object.oid;
    }

    // Until the session `pid` waits for a lock: the server shows it.
    void awaitLockWait(long pid) {
        while (queryCount(*watcher, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = " +
                                        std::to_string(pid)) == 0)
            std::this_thread::yield();
    }

    std::unique_ptr<TestDatabase> testDb;
    std::unique_ptr<Connection> a, b, watcher;
};

// Connection a deletes the object; just before its last statement (the
// OidObject row's delete), connection b starts a locking load of the same
// object (and, for the class with descendants, whose locking load takes
// only the OidObject row, a write of what it loaded) and waits. a goes on
// and commits; b then finds the object gone. Before the delete took the
// OidObject row first, a waited for b's OidObject row while b waited for
// a's class row, and the server failed one of them with SQLSTATE 40P01.
TEST_F(PgLockOrder, ADeleteAndALockingLoadOfOneObjectNeverDeadlock) {
    Watchdog watchdog(60);
    struct Case {
        const char* what;
        std::function<OidType()> store;
        const zorv::Type& type;
        std::function<void(DatabaseObject&)> change; // null: loaded only
    };
    const auto raiseRate = [](DatabaseObject& o) { static_cast<app::Contractor&>(o).rate = 2.0; };
    const auto raiseSalary = [](DatabaseObject& o) { static_cast<app::Employee&>(o).salary = 2.0; };
    const Case cases[] = {
        {"a class without descendants, loaded", [&] { return stored<app::Contractor>(); },
         TypeDesc<app::Contractor>::getType(), nullptr},
        {"a class without descendants, loaded and written", [&] { return stored<app::Contractor>(); },
         TypeDesc<app::Contractor>::getType(), raiseRate},
        {"a class with descendants, loaded and written", [&] { return stored<app::Employee>(); },
         TypeDesc<app::Employee>::getType(), raiseSalary},
    };
    const long bPid = queryCount(*b, "SELECT pg_backend_pid()");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a->setAutoCommit(true);
        const OidType oid = c.store();
        a->setAutoCommit(false);
        b->setAutoCommit(false);

        PersIdentification forB(c.type, oid, false);
        std::string fromB = "<nothing thrown>";
        bool bGone = false;
        std::thread loader;
        HookedConnection hooked(*a);
        hooked.hookBefore("DELETE FROM \"OidObject\"", 1, [&] {
            loader = std::thread([&] {
                try {
                    std::unique_ptr<DatabaseObject> o(forB.load(*b, true, true));
                    if (c.change) {
                        c.change(*o);
                        forB.update(*b, *o);
                    }
                } catch (const zorv::ZorvNotFoundException&) {
                    bGone = true;
                } catch (const std::exception& e) {
                    fromB = e.what();
                }
                b->rollback();
            });
            awaitLockWait(bPid);
        });
        std::string fromA = "<nothing thrown>";
        try {
            PersIdentification(c.type, oid, false).remove(hooked);
            a->commit();
        } catch (const std::exception& e) {
            fromA = e.what();
            a->rollback();
        }
        if (loader.joinable()) loader.join();

        EXPECT_EQ(fromA, "<nothing thrown>");
        EXPECT_EQ(fromB, "<nothing thrown>");
        EXPECT_TRUE(bGone) << "the load found the deleted object";
        EXPECT_EQ(queryCount(*watcher, "SELECT count(*) FROM \"OidObject\" WHERE \"OID\" = " + oid.toString()), 0);
    }
}

} // namespace
} // namespace zorvtest
