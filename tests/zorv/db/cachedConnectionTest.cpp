// Cached connections, cached databases and persistent pointers over a void
// cache on an SQLite file.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "cachedConnectionFixture.h"
#include "injectedFailureFixture.h"
#include "support/orphanedConnection.h"
#include "zorv/cache/scriptedCaches.h"
#include "support/watchdog.h"
#include "zorv/cache/arc/arcCache.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/composition/composedCache.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;
using zorvtest::CachedConnections;
using zorvtest::InjectedFailures;
using app::Account;
using app::Employee;
using app::Person;
using app::Project;


TEST_F(CachedConnections, BePersistentRefusesAndLeavesThePointerAlone) {
    DbPtr<Person> none;
    try {
        none.bePersistent(a.get());
        FAIL();
    } catch (const ZorvInvalidStateException& e) {
        EXPECT_STREQ(e.what(), "Object is not set");
    }
    EXPECT_FALSE(none.isPersistent());

    DbPtr<Person> p(new Person);
    {
        DbPtr<Person> copy(p);
        try {
            p.bePersistent(a.get());
            FAIL();
        } catch (const ZorvInvalidStateException& e) {
            EXPECT_STREQ(e.what(), "There are more references to the transient object. Copied DbPtrs, retreived "
                                   "CachePtrs etc. Because the cache is taking over this object no more references "
                                   "are allowed.");
        }
        EXPECT_FALSE(p.isPersistent());
        EXPECT_TRUE(copy.read()); // both still reach the object
    }
    {
        CachePtr<Person> h = p.bePersistent(a.get());
        EXPECT_TRUE(p.isPersistent());
        EXPECT_FALSE(p.isNull());
        EXPECT_EQ(&p.getConnection(), a.get());
    }
    try {
        p.bePersistent(a.get());
        FAIL();
    } catch (const ZorvInvalidStateException& e) {
        EXPECT_STREQ(e.what(), "Object is already persistent");
    }
    try {
        none.dbDelete();
        FAIL();
    } catch (const ZorvIncorrectUsageException& e) {
        EXPECT_STREQ(e.what(), "Not a persistent object.");
    }
    EXPECT_THROW(none.cacheDelete(), ZorvIncorrectUsageException);
    EXPECT_THROW(none.getConnection(), ZorvInvalidStateException);
}

TEST_F(CachedConnections, DuplicateKeyLeavesThePointerTransientAndARetrySucceeds) {
    DbPtr<Account> first(new Account);
    first.write()->number = std::string("A-1");
    CachePtr<Account> held = first.bePersistent(a.get());

    DbPtr<Account> second(new Account);
    second.write()->number = std::string("A-1");
    EXPECT_THROW(second.bePersistent(a.get()), ZorvException);
    EXPECT_FALSE(second.isPersistent());
    EXPECT_EQ(second.read()->number.get(), "A-1"); // still holds its object

    held.release();
    second.write()->number = std::string("A-2");
    second.bePersistent(a.get());
    EXPECT_TRUE(second.isPersistent());
    a->commit();
    EXPECT_EQ(count("Account"), 2);
}

TEST_F(CachedConnections, CommitWritesFirstAndAFailedWriteBackCommitsNothing) {
    const OidType id = storedPerson("Ann");
    DbPtr<Person> p(b.get(), id);
    {
        CachePtr<const Person> h = p.read();
        EXPECT_EQ(h->name.get(), "Ann"); // committed on a, read on b
    }
    b->rollback(); // ends b's row lock where the database locks rows
    DbPtr<Person> other(new Person);
    other.bePersistent(a.get()); // inserted on release, not yet committed
    EXPECT_EQ(count("Person"), 1);
    {
        CachePtr<Person> w = DbPtr<Person>(a.get(), id).write();
        w->name = std::string(60, 'x'); // longer than the column allows
    }
    EXPECT_THROW(a->commit(), ZorvException);
    a->rollback();
    EXPECT_EQ(count("Person"), 1); // the other insert was never committed
    EXPECT_EQ(p.read()->name.get(), "Ann");
}

TEST_F(CachedConnections, RollbacksDropUncommittedChanges) {
    const OidType id = storedPerson("Ann");
    DbPtr<Person> p(a.get(), id);
    p.write()->age = 99;
    a->rollback();
    EXPECT_EQ(p.read()->age.get(), 30);

    a->savepoint("before");
    p.write()->age = 77;
    a->rollbackToSavepoint("before");
    EXPECT_EQ(p.read()->age.get(), 30);
    EXPECT_THROW(a->savepoint("x; DROP TABLE Person"), ZorvIncorrectUsageException);
}

TEST_F(CachedConnections, PointerAttributesRoundTripNullIncluded) {
    const OidType leadId = storedPerson("Lea");
    DbPtr<Project> withLead(new Project), without(new Project);
    {
        CachePtr<Project> h = withLead.bePersistent(a.get());
        h->title = std::string("Apollo");
        h->lead = DbPtr<Person>(a.get(), leadId);
    }
    without.write()->title = std::string("Gemini");
    without.bePersistent(a.get());
    a->commit();

    DbPtr<Project> p1(b.get(), withLead.getPersId().getOid()), p2(b.get(), without.getPersId().getOid());
    CachePtr<const Project> h1 = p1.read();
    ASSERT_TRUE(h1->lead.isPersistent());
    EXPECT_EQ(&h1->lead.getConnection(), b.get()); // the loading connection reaches the attribute
    EXPECT_EQ(h1->lead.read()->name.get(), "Lea");
    CachePtr<const Project> h2 = p2.read();
    EXPECT_TRUE(h2->lead.isNull());
    EXPECT_FALSE(h2->lead.isPersistent());
    h1.release();
    h2.release();
    // The loads locked the rows where the database locks rows: b's
    // transaction ends before a writes them.
    b->rollback();
    // A pointer to a key-identified class, which has no object id to store,
    // is refused by Zorv::init (MetadataErrorsDeathTest).
}

TEST_F(CachedConnections, DeleteFromDatabaseAndFromCache) {
    const OidType id = storedPerson("Del");
    DbPtr<Person> p(a.get(), id);
    p.cacheDelete(); // nothing held: nothing to drop, still persistent
    EXPECT_TRUE(p.isPersistent());
    p.dbDelete();
    EXPECT_FALSE(p.isPersistent());
    EXPECT_TRUE(p.isNull());
    EXPECT_EQ(&p.getConnection(), a.get());
    a->commit();
    DbPtr<Person> gone(b.get(), id);
    EXPECT_THROW(gone.read(), ZorvException);
}

TEST_F(CachedConnections, ConnectionsOwnTheirCachesAndForward) {
    EXPECT_NE(&a->getCache(), &b->getCache());
    EXPECT_NE(&a->getCache(), &db->getPrototype());
    EXPECT_FALSE(db->getPrototype().isConnectionSet());
    EXPECT_EQ(&a->getDriver(), &db->getDriver());
    EXPECT_EQ(a->getInner(), a->getInnerConnection());
    EXPECT_TRUE(*a == *a);
    EXPECT_FALSE(*a == *a->getInner());
    a->close();
    EXPECT_FALSE(a->getCache().isConnectionSet());
    // A keeper's restart binds the cache whatever the connection's state:
    // configured while closed, the cache is ready for the connection.
    a->stopCache();
    a->restartCache();
    EXPECT_TRUE(a->getCache().isConnectionSet());
    EXPECT_FALSE(a->isOpened());
    a->open();
    EXPECT_TRUE(a->getCache().isConnectionSet());
    db->returnConnection(b.get()); // closes, never deletes
    EXPECT_FALSE(b->isOpened());
}

TEST_F(CachedConnections, CommittingWhileHoldingAnObjectIsAUsageErrorNotAHang) {
    zorvtest::Watchdog dog(60);
    const OidType id = storedPerson("Held");
    DbPtr<Person> p(a.get(), id);
    CachePtr<Person> held = p.write();
    held->age = 31;
    EXPECT_THROW(a->commit(), ZorvIncorrectUsageException);
    EXPECT_THROW(a->sqlNonQuery("DELETE FROM Person WHERE 1 = 0"), ZorvIncorrectUsageException);
    EXPECT_THROW(a->setAutoCommit(true), ZorvIncorrectUsageException); // it commits
    EXPECT_FALSE(a->isAutoCommit());
    held.release();
    a->commit();
    EXPECT_EQ(DbPtr<Person>(b.get(), id).read()->age.get(), 31);
}

TEST_F(CachedConnections, ReplacingAHandleWhoseWriteFailsLogsInsteadOfEndingTheProcess) {
    const OidType id = storedPerson("Ann");
    CachePtr<Person> h = DbPtr<Person>(a.get(), id).write();
    h->name = std::string(60, 'x'); // too long for its column: the write-through fails
    const std::string logFile = path + ".log";
    const std::string log = zorvtest::logOf(logFile, [&] {
        h = CachePtr<Person>(); // gives the old handle back
    });
    std::remove(logFile.c_str());
    EXPECT_FALSE(h);
    EXPECT_THROW(a->commit(), ZorvException); // the cache reports it again
    a->rollback();
    // Logged, but not as an error of its own: the commit reports it.
    EXPECT_NE(log.find("WARNING Giving a cached object back failed"), std::string::npos) << log;
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
}

// A closed connection says so, naming itself, on every object operation
// (its cache is unbound then), and works again once reopened.
TEST_F(CachedConnections, AClosedConnectionSaysItIsClosed) {
    const OidType ann = storedPerson("Ann");
    DbPtr<Person> pointer(a.get(), ann);
    a->close();
    const std::pair<const char*, std::function<void()>> uses[] = {
        {"getCacheLock", [&] { pointer.read(); }},
        {"getCacheLock", [&] { pointer.write(); }},
        {"dbDelete", [&] { DbPtr<Person>(a.get(), ann).dbDelete(); }},
        {"cacheDelete", [&] { pointer.cacheDelete(); }},
        {"makePersistent",
         [&] {
             std::unique_ptr<Person> fresh(new Person);
             a->makePersistent(PersIdentification(TypeDesc<Person>::getType()), *fresh);
             (void)fresh.release(); // the cache's now
         }},
    };
    for (const auto& use : uses) {
        try {
            use.second();
            ADD_FAILURE() << use.first << ": no exception";
        } catch (const ZorvInvalidStateException& e) {
            EXPECT_EQ(e.getMessage(), std::string("Connection 'a': ") + use.first + " on a closed connection");
        }
    }
    a->open();
    EXPECT_EQ(pointer.read()->name.get(), "Ann");
}

// An open either succeeds whole or leaves the connection as it was: when its
// cache cannot be bound, a closed connection stays closed (not open with an
// unbound cache), an open one stays open and bound, and the failure passes
// on; a later open works.
TEST_F(CachedConnections, AnOpenWhoseCacheCannotBeBoundLeavesTheConnectionAsItWas) {
    for (bool wasOpen : {false, true}) {
        SCOPED_TRACE(wasOpen ? "open before" : "closed before");
        zorvtest::Journal journal;
        auto* cache = new zorvtest::RecordingCache(journal, "c");
        CachedConnection c(db->getInner().getConnection("c"), cache, *db, "c");
        if (!wasOpen) c.close();
        cache->failBind = true;
        EXPECT_EQ(zorvtest::messageOf<ZorvException>([&] { c.open(); }), "bind failed");
        EXPECT_EQ(c.isOpened(), wasOpen);
        EXPECT_EQ(cache->isConnectionSet(), wasOpen);
        cache->failBind = false;
        c.open();
        EXPECT_TRUE(c.isOpened());
        EXPECT_TRUE(cache->isConnectionSet());
    }
}

// The cache drops the changes of a transaction the database ended (here a
// COMMIT the application ran behind the connection's back) on the next call
// into it; when that drop fails, the call fails, and the next one drops
// them before it goes on, rather than keep them for ever.
TEST_F(CachedConnections, AFailedDropOfAnEndedTransactionsChangesIsTriedAgain) {
    zorvtest::Journal journal;
    auto* cache = new zorvtest::RecordingCache(journal, "c");
    CachedConnection c(db->getInner().getConnection("c"), cache, *db, "c");
    c.setAutoCommit(false);
    const unsigned long ended = c.getBasicConnection()->getTransactionsEndedByDatabase();
    c.sqlNonQueryNoCache("UPDATE \"Person\" SET age = 1"); // the connection opens the transaction
    c.sqlNonQueryNoCache("COMMIT");
    ASSERT_EQ(c.getBasicConnection()->getTransactionsEndedByDatabase(), ended + 1);

    const PersIdentification person(TypeDesc<Person>::getType(), OidType(1), false);
    cache->failRemoveAll = true;
    EXPECT_EQ(zorvtest::messageOf<ZorvException>([&] { c.getCacheLock(person, true); }), "removeAll failed");
    cache->failRemoveAll = false;
    journal.events.clear();
    c.getCacheLock(person, true);
    c.getCacheLock(person, true);
    EXPECT_EQ(journal.of("c"), (std::vector<std::string>{"removeAll", "getCacheLock(rd)", "getCacheLock(rd)"}));
    c.rollback();
}

namespace {

// Deletes and changes wait in a lazy ARC cache until commit.
class LazyConnections : public CachedConnections {
protected:
    Cache* prototypeCache() override { return new ArcCache<ArcCacheMap>(cacheValueMin, 1000, Strategy::lazy); }
};

} // namespace

// A delete the database refuses at commit stays pending; a read of the
// object meanwhile names it.
TEST_F(LazyConnections, AReadAfterARefusedDeferredDeleteNamesTheObject) {
    const OidType ann = storedPerson("Ann");
    std::unique_ptr<Connection> raw(db->getInner().getConnection("raw"));
    zorvtest::createRefusingTrigger(*raw, "keep_people", "DELETE", "Person", "1 = 1", "people are kept");
    DbPtr<Person>(a.get(), ann).dbDelete();
    EXPECT_THROW(a->commit(), ZorvException);
    try {
        DbPtr<Person>(a.get(), ann).read();
        ADD_FAILURE() << "a deleted object was handed out";
    } catch (const ZorvNotFoundException& e) {
        EXPECT_EQ(e.getMessage(), "Item not present: app::Person[oid " + ann.toString() + "] (its delete is pending)");
    }
    a->rollback();
    EXPECT_EQ(DbPtr<Person>(a.get(), ann).read()->name.get(), "Ann");
}

// Every way of closing rolls the open transaction back: disconnect and
// abort close too, and a change the cache still held must not be written
// after a reopen.
TEST_F(CachedConnections, ClosingRollsBackHeldChangesToo) {
    const std::vector<std::pair<const char*, void (Connection::*)()>> closings = {
        {"close", &Connection::close}, {"disconnect", &Connection::disconnect}, {"abort", &Connection::abort}};
    for (const auto& closing : closings) {
        SCOPED_TRACE(closing.first);
        const OidType id = storedPerson("Kept");
        CachePtr<Person> h = DbPtr<Person>(a.get(), id).write();
        h->name = std::string("Changed");
        (a.get()->*closing.second)(); // rolls back the open transaction
        EXPECT_FALSE(a->getCache().isConnectionSet());
        h.release();
        a->open();
        a->setAutoCommit(false);
        a->commit();
        EXPECT_EQ(DbPtr<Person>(b.get(), id).read()->name.get(), "Kept");
        b->rollback(); // the next case's rows are read in a new transaction
    }
}

// A composed cache no keeper has configured yet is never bound and holds
// nothing: its connection closes every way with auto-commit off, rather
// than fail on that cache's refusal of removeAll (abort went on, logging the
// refusal as an error), also after its transaction was ended behind its
// back (a COMMIT run as a statement), whose changes such a cache never held.
TEST_F(CachedConnections, AConnectionWhoseComposedCacheIsNotConfiguredYetCloses) {
    const std::vector<std::pair<const char*, void (Connection::*)()>> closings = {
        {"close", &Connection::close}, {"disconnect", &Connection::disconnect}, {"abort", &Connection::abort}};
    const std::string logFile = path + ".log";
    for (bool transactionEnded : {false, true})
        for (const auto& closing : closings) {
            SCOPED_TRACE(std::string(closing.first) + (transactionEnded ? ", transaction ended" : ""));
            CachedConnection c(db->getInner().getConnection("c"), new ComposedCache(), *db, "c");
            c.setAutoCommit(false);
            if (transactionEnded) {
                c.sqlNonQueryNoCache("UPDATE \"Person\" SET age = 1"); // the connection opens the transaction
                c.sqlNonQueryNoCache("COMMIT");
            }
            const std::string log = zorvtest::logOf(logFile, [&] { (c.*closing.second)(); });
            EXPECT_FALSE(c.isOpened());
            EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
        }
    std::remove(logFile.c_str());
}

// Open, such a connection is no closed one: an object operation meets the
// composed cache's own refusal, not a claim that the connection is closed.
TEST_F(CachedConnections, AnOpenConnectionWhoseComposedCacheIsNotConfiguredYetSaysSo) {
    CachedConnection c(db->getInner().getConnection("c"), new ComposedCache(), *db, "c");
    ASSERT_TRUE(c.isOpened());
    const PersIdentification id(TypeDesc<Person>::getType(), OidType(1), false);
    auto refusal = [&]() -> std::string {
        try {
            c.getCacheLock(id, true);
        } catch (const ZorvInvalidStateException& e) {
            return e.getMessage();
        }
        return "<nothing thrown>";
    };
    EXPECT_EQ(refusal(), "Must set selectors first. Call the setStrategySelector and setCacheSelector.");
    c.close();
    EXPECT_EQ(refusal(), "Connection 'c': getCacheLock on a closed connection");
}

namespace {

// c keeps the changes of its objects in a lazy ARC cache until they must be
// written.
class DeferredWrites : public InjectedFailures {
protected:
    Cache* cCache() override { return new ArcCache<ArcCacheMap>(cacheValueMin, 1L << 40, Strategy::lazy); }

    // Whether the employee's committed salary is `salary`.
    bool committedSalaryIs(const OidType& id, int salary) {
        return count("Employee", "\"OID\" = " + id.toString() + " AND \"salary\" = " + std::to_string(salary)) == 1;
    }
};

} // namespace

// Switching auto-commit on commits the open transaction: what the cache
// still holds of it is written inside it first, as commit writes it, so the
// transaction is committed whole. When that write fails, the transaction
// stays open with auto-commit off, and a retry commits it whole.
TEST_F(DeferredWrites, AutoCommitOnWritesTheCacheBackInsideTheTransactionItCommits) {
    const OidType ann = newEmployee("Ann", 1.0);
    c->commit();
    DbPtr<Employee> e(c.get(), ann);
    e.write()->salary = 2.0; // held by the cache
    counting->reset();
    c->setAutoCommit(true);
    // The serial id's claim and the salary's table.
    EXPECT_EQ(counting->takeSummary(), "UPDATE=" + std::to_string(zorvtest::updatesOfWrite(1))) << "the held change was not written in the transaction";
    EXPECT_TRUE(committedSalaryIs(ann, 2));

    c->setAutoCommit(false);
    const OidType cy = newEmployee("Cy", 5.0);
    c->updateDirty(); // Cy's rows are in the open transaction
    e.write()->salary = 4.0;
    failing->failStarting("UPDATE", 1);
    EXPECT_THROW(c->setAutoCommit(true), ZorvException);
    EXPECT_FALSE(c->isAutoCommit());
    EXPECT_EQ(rowsOf(cy, true), "1/1/1") << "the transaction did not stay open";
    EXPECT_EQ(rowsOf(cy, false), "0/0/0");
    EXPECT_TRUE(committedSalaryIs(ann, 2));

    c->setAutoCommit(true);
    EXPECT_TRUE(c->isAutoCommit());
    EXPECT_EQ(rowsOf(cy, false), "1/1/1");
    EXPECT_TRUE(committedSalaryIs(ann, 4));
    c->setAutoCommit(false); // as the fixture's tear-down expects
}
