// Locking loads on SQLite files: a load that locks takes the database's
// write lock, so a second connection's locking load waits and then fails
// (or, not waiting, fails at once) instead of both "holding" the object and
// the later write silently undoing the earlier one; for classes of every
// mapping kind.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "cachedConnectionFixture.h"
#include "support/watchdog.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvsqlite/sqliteDatabase.h"

using namespace zorv;
using app::Person;
using zorvtest::CachedConnections;

namespace {

const std::string locked = "The object is locked";

class LockingLoads : public CachedConnections {
protected:
    // Connections opened from now on wait `ms` for a lock.
    void reopenWithBusyTimeout(int ms) {
        static_cast<SqliteDatabase&>(db->getInner()).setBusyTimeout(ms);
        for (CachedConnection* c : {a.get(), b.get()}) {
            c->close();
            c->open();
            c->setAutoCommit(false);
        }
    }
    static void expectLocked(const std::function<void()>& f) {
        try {
            f();
            ADD_FAILURE() << "a second connection locked the object too";
        } catch (const ZorvException& e) {
            EXPECT_EQ(e.getMessage().rfind(locked, 0), 0u) << e.getMessage();
        }
    }
};

TEST_F(LockingLoads, ASecondConnectionCannotLockAnObjectAnotherHolds) {
    zorvtest::Watchdog watchdog(60);
    reopenWithBusyTimeout(200);
    const OidType ann = storedPerson("Ann");
    {
        CachePtr<Person> mine = DbPtr<Person>(a.get(), ann).write(); // locks
        mine->age = 31;
        // b waits for the busy timeout, then is told the object is locked.
        expectLocked([&] { DbPtr<Person>(b.get(), ann).write(); });
        EXPECT_EQ(DbPtr<Person>(b.get(), ann).read()->age.get(), 30); // reading takes no lock
    }
    a->commit();
    // Now b gets the lock and sees a's change: nothing is undone.
    DbPtr<Person>(b.get(), ann).write()->age += 1;
    b->commit();
    EXPECT_EQ(DbPtr<Person>(a.get(), ann).read()->age.get(), 32);
}

// A stored object's write(): on a connection, holding the object while
// `then` runs.
using HeldWrite = std::function<void(CachedConnection*, const std::function<void()>& then)>;

// An object stored as S on `conn` (committed), written through DbPtr<T>.
template <class T, class S = T>
HeldWrite storedAs(CachedConnection* conn) {
    DbPtr<S> p(new S);
    p.bePersistent(conn).release();
    conn->commit();
    const OidType oid = p.getPersId().getOid();
    return [oid](CachedConnection* c, const std::function<void()>& then) {
        CachePtr<T> held = DbPtr<T>(c, oid).write();
        then();
    };
}

TEST_F(LockingLoads, ALockingLoadOfEveryMappingKindTakesTheLock) {
    zorvtest::Watchdog watchdog(60);
    reopenWithBusyTimeout(200);
    const HeldWrite savings = [&] {
        auto* account = new app::Savings;
        account->number = std::string("S-1");
        DbPtr<app::Savings> p(account);
        p.bePersistent(a.get()).release();
        a->commit();
        KeyValues key;
        key.add("number", "S-1");
        return [key](CachedConnection* c, const std::function<void()>& then) {
            CachePtr<app::Savings> held = DbPtr<app::Savings>(c, key).write();
            then();
        };
    }();
    const struct {
        const char* what;
        HeldWrite write;
    } cases[] = {
        {"vertical, with descendants", storedAs<Person>(a.get())},
        {"filtered", storedAs<app::Intern>(a.get())},
        {"horizontal", storedAs<app::Contractor>(a.get())},
        {"key-based", savings},
        {"object type", storedAs<app::Circle>(a.get())},
        {"object type, through its ancestor's pointer", storedAs<app::Shape, app::Circle>(a.get())},
        {"object type below one without attributes", storedAs<app::Gadget>(a.get())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.write(a.get(), [&] { expectLocked([&] { c.write(b.get(), [] {}); }); });
        b->rollback();
        a->commit();
        c.write(b.get(), [] {}); // free again
        b->commit();
    }
}

TEST_F(LockingLoads, ALoadThatDoesNotWaitFailsAtOnce) {
    // The default busy timeout (10 s) outlasts the watchdog: a load that
    // waited would end the test.
    zorvtest::Watchdog watchdog(5);
    reopenWithBusyTimeout(200);
    static_cast<SqliteDatabase&>(db->getInner()).setBusyTimeout(SqliteDatabase::busyTimeoutMs);
    const OidType ann = storedPerson("Ann");
    CachePtr<Person> mine = DbPtr<Person>(a.get(), ann).write();
    std::unique_ptr<Connection> raw(db->getInner().getConnection("raw")); // waits 10 s unless told not to
    raw->setAutoCommit(false);
    const PersIdentification id(TypeDesc<Person>::getType(), ann, false);
    expectLocked([&] { delete id.load(*raw, false, true); });
    // Without the lock it reads as before.
    std::unique_ptr<DatabaseObject> read(id.load(*raw, false, false));
    EXPECT_EQ(static_cast<Person&>(*read).age.get(), 30);
    mine.release();
    a->commit();
    // Once free, the load takes the lock and keeps it until the transaction ends.
    delete id.load(*raw, false, true);
    EXPECT_THROW(a->sqlNonQueryNoCache("UPDATE Person SET age = 1"), ZorvException);
    raw->rollback();
    a->sqlNonQueryNoCache("UPDATE Person SET age = 1");
    a->commit();
}

TEST_F(LockingLoads, WithAutoCommitOnALockingLoadWaitsButHoldsNothing) {
    zorvtest::Watchdog watchdog(60);
    reopenWithBusyTimeout(200);
    const OidType ann = storedPerson("Ann");
    b->setAutoCommit(true);
    {
        CachePtr<Person> mine = DbPtr<Person>(a.get(), ann).write();
        expectLocked([&] { DbPtr<Person>(b.get(), ann).write(); });
    }
    a->commit();
    {
        CachePtr<Person> theirs = DbPtr<Person>(b.get(), ann).write();
        theirs->age = 40;
        // No transaction keeps a lock with auto-commit on: a is not held up.
        a->sqlNonQueryNoCache("UPDATE Person SET name = 'Anna'");
        a->commit();
    }
    EXPECT_EQ(DbPtr<Person>(a.get(), ann).read()->age.get(), 40);
}

} // namespace
