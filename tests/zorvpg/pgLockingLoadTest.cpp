// Load, change, write of one object by two connections at once on
// PostgreSQL: the write() of a DbPtr inside a transaction loads the object
// with its row lock, so the second connection's load waits for the first
// one's commit and reads what it committed; both changes land, neither
// writer is refused as stale. For every mapping kind, reached by id, by key,
// through an ancestor's pointer and through a query's row.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "support/watchdog.h"
#include "zorv/db/cachedConnectionFixture.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"

namespace zorvtest {
namespace {

using zorv::CachedConnection;
using zorv::CachePtr;
using zorv::DbPtr;

// One stored object: raising its value by `by` through a write() on a
// connection (`loaded` set once the write()'s load is done, when given),
// and reading the value.
struct Stored {
    std::function<void(CachedConnection&, int by, std::atomic<bool>* loaded)> raise;
    std::function<double(CachedConnection&)> value;
};

enum Reach { BY_IDENTITY, BY_QUERY };

// An object stored as S on `conn` (committed), its `member` (of S or an
// ancestor M) 1; reached through DbPtr<T> (T is S or an ancestor of it): by
// its id (or key), or as the row of a query over T that finds it by id.
template <class T, class S, class M, class V>
Stored storedNow(CachedConnection& conn, zorv::ENumber<V> M::*member, Reach reach,
                 const std::function<void(S&)>& prepare) {
    auto* object = new S;
    if (prepare) prepare(*object);
    DbPtr<S> stored(object);
    {
        CachePtr<S> h = stored.bePersistent(&conn);
        (*h).*member = 1;
    }
    conn.commit();
    const zorv::PersIdentification id = stored.getPersId();
    const auto pointer = [id, reach](CachedConnection& c, const std::function<void(DbPtr<T>&)>& use) {
        if (reach == BY_QUERY) {
            const std::string oid = "$" + zorv::TypeDesc<T>::getType().getQualifiedName() + ".oid$ = ?";
            zorv::Result<T> rows(&c, zorv::SimpleQuery(oid).addParam(id.getOid()));
            ASSERT_TRUE(rows.open());
            DbPtr<T> p = rows.current();
            use(p);
            return;
        }
        if constexpr (std::is_base_of<zorv::OidObject, T>::value) {
            DbPtr<T> p(&c, id.getOid());
            use(p);
        } else {
            DbPtr<T> p(&c, id.getKeyValues());
            use(p);
        }
    };
    Stored s;
    s.raise = [pointer, member](CachedConnection& c, int by, std::atomic<bool>* loaded) {
        pointer(c, [&](DbPtr<T>& p) {
            CachePtr<T> h = p.write();
            if (loaded != nullptr) *loaded = true;
            static_cast<S&>(*h).*member += by;
        });
    };
    s.value = [pointer, member](CachedConnection& c) {
        double v = 0;
        pointer(c, [&](DbPtr<T>& p) { v = static_cast<const S&>(*p.read()).*member; });
        return v;
    };
    return s;
}

// What stores such an object on a connection.
using Store = std::function<Stored(CachedConnection&)>;
template <class T, class S, class M, class V>
Store storedAs(zorv::ENumber<V> M::*member, Reach reach = BY_IDENTITY,
               const std::function<void(S&)>& prepare = nullptr) {
    return [=](CachedConnection& conn) { return storedNow<T, S>(conn, member, reach, prepare); };
}

class PgLockingLoads : public CachedConnections {
protected:
    void SetUp() override {
        CachedConnections::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        watcher.reset(db->getInner().getConnection("watcher"));
        bPid = queryCount(*b, "SELECT pg_backend_pid()");
        b->commit();
    }
    void TearDown() override {
        watcher.reset();
        CachedConnections::TearDown();
    }
    bool onPostgresHere() const override { return true; }

    // Until b's session waits for a lock (the server shows it), or b's work
    // (onB) is done.
    void awaitLockWaitOfB() {
        while (!bDone.load() && queryCount(*watcher, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                                                    "'Lock' AND pid = " + std::to_string(bPid)) == 0)
            std::this_thread::yield();
    }

    // Runs `work` on b on a thread of its own, then commits; what it
    // throws goes to fromB (b rolled back). bDone is set at the end.
    std::thread onB(const std::function<void()>& work) {
        fromB = "<nothing thrown>";
        bDone = false;
        return std::thread([this, work] {
            try {
                work();
                b->commit();
            } catch (const std::exception& e) {
                fromB = e.what();
                b->rollback();
            }
            bDone = true;
        });
    }

    std::unique_ptr<zorv::Connection> watcher;
    long bPid = 0;
    std::string fromB;
    std::atomic<bool> bDone{false};
};

// a raises the value by 1 and keeps its transaction open; b's raise by 10
// runs on a thread and must wait in its load (not in its write, having read
// the value a is about to replace) until a commits; then the value is 12.
// A load that took no lock read 1, and b's write was refused as stale ("The
// object was changed by another connection"): one raise lost.
TEST_F(PgLockingLoads, TwoConnectionsRaisingOneObjectKeepBothRaises) {
    Watchdog watchdog(120);
    using namespace app;
    struct Case {
        const char* what;
        Store store;
    };
    const auto savingsKey = [](Savings& s) { s.number = std::string("S-1"); };
    const Case cases[] = {
        {"vertical, with descendants", storedAs<Person, Person>(&Person::age)},
        {"vertical, one level down", storedAs<Employee, Employee>(&Employee::salary)},
        {"filtered into a vertical class", storedAs<Intern, Intern>(&Intern::salary)},
        {"filtered, no descendants", storedAs<Vip, Vip>(&Vip::level)},
        {"horizontal", storedAs<Contractor, Contractor>(&Contractor::rate)},
        {"key-based", storedAs<Savings, Savings>(&Savings::balance, BY_IDENTITY, savingsKey)},
        {"object type", storedAs<Circle, Circle>(&Circle::radius)},
        {"object type, through its ancestor's pointer", storedAs<Shape, Circle>(&Circle::radius)},
        {"object type below one without attributes", storedAs<Gadget, Gadget>(&Gadget::size)},
        {"object type, a query's row", storedAs<Circle, Circle>(&Circle::radius, BY_QUERY)},
        {"horizontal, a query's row", storedAs<Contractor, Contractor>(&Contractor::rate, BY_QUERY)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Stored stored = c.store(*a);
        stored.raise(*a, 1, nullptr); // a holds the object's lock until it commits

        std::atomic<bool> loadedByB{false};
        std::thread other = onB([&] { stored.raise(*b, 10, &loadedByB); });
        awaitLockWaitOfB();
        EXPECT_FALSE(bDone.load()) << "b never waited for a";
        EXPECT_FALSE(loadedByB.load()) << "b's load took no lock: b waited in its write, having read a stale value";
        a->commit();
        other.join();
        EXPECT_EQ(fromB, "<nothing thrown>");
        EXPECT_EQ(stored.value(*a), 12.0);
        a->commit();
    }
}

// The order of a locking load's row locks: the object's row in OidObject
// first, then its object type's, as a delete takes them (else a delete and
// a load could each hold one and wait for the other). Another session holds
// the object type's row; b's load waits for it holding OidObject's row
// already, which a third session then cannot lock.
TEST_F(PgLockingLoads, AnObjectTypesLockingLoadTakesTheIdRowFirst) {
    Watchdog watchdog(60);
    struct Case {
        const char* what;
        std::function<void(CachedConnection&, const zorv::OidType&)> write;
    };
    const Case cases[] = {
        {"its own class", [](CachedConnection& c, const zorv::OidType& oid) { DbPtr<app::Circle>(&c, oid).write(); }},
        {"through its ancestor's pointer",
         [](CachedConnection& c, const zorv::OidType& oid) { DbPtr<app::Shape>(&c, oid).write(); }},
    };
    std::unique_ptr<zorv::Connection> holder(db->getInner().getConnection("holder"));
    holder->setAutoCommit(false);
    watcher->setAutoCommit(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const zorv::OidType oid = DbPtr<app::Circle>(new app::Circle).bePersistent(a.get())->oid;
        a->commit();
        const std::string where = " WHERE \"OID\" = " + oid.toString();
        EXPECT_EQ(queryCount(*holder, "SELECT count(*) FROM (SELECT 1 FROM \"tCircle\"" + where + " FOR UPDATE) l"), 1);

        std::thread other = onB([&] { c.write(*b, oid); });
        awaitLockWaitOfB();
        std::string probe = "<nothing thrown>";
        try {
            queryCount(*watcher, "SELECT count(*) FROM (SELECT 1 FROM \"OidObject\"" + where + " FOR UPDATE NOWAIT) l");
        } catch (const std::exception& e) {
            probe = e.what();
        }
        watcher->rollback();
        EXPECT_NE(probe.find("SQLSTATE 55P03"), std::string::npos) << "b waits without OidObject's row: " << probe;
        holder->commit();
        other.join();
        EXPECT_EQ(fromB, "<nothing thrown>");
    }
}

} // namespace
} // namespace zorvtest
