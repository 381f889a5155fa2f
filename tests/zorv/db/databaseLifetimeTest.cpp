// A cached database destroyed before its cached connections: the caches are
// released as a close releases them (held changes of an open transaction
// dropped, with auto-commit on written), the inner connections are closed
// (their transactions rolled back), the error is logged once, naming the
// database and how many connections were open, and afterwards the
// connections refuse use and are destroyed cleanly. On an SQLite file or a
// PostgreSQL schema.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cachedConnectionFixture.h"
#include "zorv/cache/arc/arcCache.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"

using namespace zorv;
using zorvtest::queryColumn;

namespace {

// Lazy ARC caches hold changes until commit or close.
class CachedDatabaseDestroyedFirst : public zorvtest::CachedConnections {
protected:
    Cache* prototypeCache() override { return new ArcCache<ArcCacheHashMap>(0, 1000, Strategy::lazy); }

    // Destroys the cached database; returns the log lines it wrote.
    std::string destroyDatabase() {
        const std::string logFile = path + ".log";
        LogWriter::init(0, LogWriter::WARNING | LogWriter::ERROR, logFile);
        db.reset();
        LogWriter::init(0, 0, "");
        std::ifstream in(logFile);
        std::stringstream log;
        log << in.rdbuf();
        in.close();
        std::remove(logFile.c_str());
        return log.str();
    }

    // The stored names, read through a database of its own.
    std::vector<std::string> storedNames() {
        std::unique_ptr<Database> again(testDb->openAgain());
        std::unique_ptr<Connection> c(again->getConnection("check"));
        return queryColumn(*c, "SELECT name FROM \"Person\" ORDER BY name");
    }

    void expectRefused(const char* what, const std::function<void()>& use) {
        try {
            use();
            ADD_FAILURE() << what << ": no exception";
        } catch (const ZorvIncorrectUsageException& e) {
            EXPECT_NE(e.getMessage().find("was destroyed before it"), std::string::npos) << what << ": "
                                                                                         << e.getMessage();
        }
    }
};

TEST_F(CachedDatabaseDestroyedFirst, HeldChangesOfTheOpenTransactionAreDroppedAndTheConnectionsRefuseUse) {
    const OidType ann = storedPerson("Ann");
    {
        CachePtr<app::Person> p = DbPtr<app::Person>(a.get(), ann).write();
        p->name = std::string("Changed");
    }
    DbPtr<app::Person> fresh(new app::Person);
    fresh.bePersistent(a.get())->name = std::string("New");

    const std::string log = destroyDatabase();
    EXPECT_NE(log.find("Database " + testDb->name() + " destroyed while 2 of its connections were still open"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("ERROR"), log.rfind("ERROR")) << "one error line: " << log;

    expectRefused("read", [&] { DbPtr<app::Person>(a.get(), ann).read(); });
    expectRefused("commit", [&] { a->commit(); });
    expectRefused("rollback", [&] { a->rollback(); });
    expectRefused("sql", [&] { a->sql("SELECT 1"); });
    expectRefused("open", [&] { a->open(); });
    expectRefused("getDatabase", [&] { a->getDatabase(); });
    expectRefused("getDriver", [&] { b->getDriver(); });
    EXPECT_FALSE(a->isOpened());
    EXPECT_NO_THROW(a->close());
    a.reset();
    b.reset();

    EXPECT_EQ(storedNames(), std::vector<std::string>{"Ann"});
}

TEST_F(CachedDatabaseDestroyedFirst, WithAutoCommitOnHeldChangesAreWrittenAsACloseWritesThem) {
    const OidType ann = storedPerson("Ann");
    a->setAutoCommit(true);
    {
        CachePtr<app::Person> p = DbPtr<app::Person>(a.get(), ann).write();
        p->name = std::string("Kept");
    }
    const std::string log = destroyDatabase();
    EXPECT_NE(log.find("destroyed while 2 of its connections were still open"), std::string::npos) << log;
    a.reset();
    b.reset();
    EXPECT_EQ(storedNames(), std::vector<std::string>{"Kept"});
}

TEST_F(CachedDatabaseDestroyedFirst, ClosedConnectionsLeaveNothingToReport) {
    a->close();
    b->close();
    EXPECT_EQ(destroyDatabase(), "");
    expectRefused("open", [&] { a->open(); });
}

// A cached connection destroyed before the pointers, handles and results
// that reach objects through it (a usage error): each refuses use with
// ZorvIncorrectUsageException naming the connection, also once a later
// connection took over what the destroyed one left, and each goes cleanly.
// Over a void and lazy ARC and LRU caches.
struct CacheKind {
    const char* name;
    std::function<Cache*()> make;
};

void PrintTo(const CacheKind& kind, std::ostream* os) { *os << kind.name; }

class ConnectionDestroyedFirst : public zorvtest::CachedConnections, public ::testing::WithParamInterface<CacheKind> {
protected:
    Cache* prototypeCache() override { return GetParam().make(); }

    void expectGone(const char* what, const std::function<void()>& use) {
        try {
            use();
            ADD_FAILURE() << what << ": no exception";
        } catch (const ZorvIncorrectUsageException& e) {
            EXPECT_EQ(e.getMessage().rfind("Connection 'a': ", 0), 0u) << what << ": " << e.getMessage();
            EXPECT_NE(e.getMessage().find("the connection was destroyed before"), std::string::npos)
                << what << ": " << e.getMessage();
        }
    }
};

TEST_P(ConnectionDestroyedFirst, ItsPointersHandlesAndResultsRefuseUse) {
    const OidType ann = storedPerson("Ann");
    storedPerson("Bob");
    DbPtr<app::Person> pointer(a.get(), ann);
    (void)pointer.read()->name.get();
    DbPtr<app::Person> copy = pointer;
    Result<app::Person> rows(a.get(), SimpleQuery("$app::Person.age$ = ?").addParam(30));
    ASSERT_TRUE(rows.open());
    Result<app::Person> preloaded(a.get(), SimpleQuery("$app::Person.age$ = ?").addParam(30), true);
    ASSERT_TRUE(preloaded.open());
    const DbPtr<app::Person> fromRow = preloaded.at(1);
    CachePtr<const app::Person> held = DbPtr<app::Person>(a.get(), ann).read();

    a.reset();
    // Another connection may reuse what the destroyed one left behind.
    std::unique_ptr<CachedConnection> later(db->getCachedConnection("later"));
    (void)DbPtr<app::Person>(later.get(), ann).read()->name.get();

    expectGone("read", [&] { pointer.read(); });
    expectGone("write", [&] { copy.write(); });
    expectGone("a row's pointer", [&] { fromRow.read(); });
    expectGone("dbDelete", [&] { pointer.dbDelete(); });
    expectGone("cacheDelete", [&] { pointer.cacheDelete(); });
    expectGone("getConnection", [&] { pointer.getConnection(); });
    expectGone("a held handle", [&] { (void)held->name.get(); });
    expectGone("giving the handle back", [&] { held.release(); });
    EXPECT_FALSE(held);
    expectGone("the current row's pointer", [&] { rows.current(); });
    expectGone("fetchNext", [&] { rows.fetchNext(); });
    expectGone("a preloaded row", [&] { preloaded.at(0); });
    expectGone("closing a result", [&] { rows.close(); });
    EXPECT_EQ(count("Person"), 2);
}

// The handle and the result that still hold the connection's lock and
// cursor go cleanly with their scope.
TEST_P(ConnectionDestroyedFirst, AHandleAndAResultThatOutliveItGoCleanly) {
    const OidType ann = storedPerson("Ann");
    {
        Result<app::Person> rows(a.get(), SimpleQuery("$app::Person.age$ = ?").addParam(30));
        ASSERT_TRUE(rows.open());
        CachePtr<app::Person> held = DbPtr<app::Person>(a.get(), ann).write();
        held->name = std::string("Changed");
        a.reset();
    }
    EXPECT_EQ(count("Person", "name = 'Ann'"), 1);
}

// A cached database needs both what it wraps; a null one is refused at
// once (not a crash at the first connection), and whatever was handed over
// with it is deleted, since the constructor took it over.
TEST(CachedDatabaseArguments, ANullDatabaseOrPrototypeIsRefusedAndTheOtherDeleted) {
    zorvtest::startLibrary();
    struct WatchedCache : VoidCache {
        explicit WatchedCache(bool& gone) : gone(gone) {}
        ~WatchedCache() override { gone = true; }
        bool& gone;
    };
    bool cacheGone = false;
    try {
        CachedDatabase refused(nullptr, new WatchedCache(cacheGone));
        ADD_FAILURE() << "a null database was taken";
    } catch (const ZorvIncorrectUsageException& e) {
        EXPECT_NE(e.getMessage().find("not a null database"), std::string::npos) << e.getMessage();
    }
    EXPECT_TRUE(cacheGone);

    zorvtest::TestDatabase testDb;
    try {
        CachedDatabase refused(testDb.release(), nullptr);
        ADD_FAILURE() << "a null prototype cache was taken";
    } catch (const ZorvIncorrectUsageException& e) {
        EXPECT_NE(e.getMessage().find("not a null prototype cache"), std::string::npos) << e.getMessage();
    }
}

const CacheKind cacheKinds[] = {
    {"Void", [] { return new VoidCache(); }},
    {"ArcLazy", [] { return new ArcCache<ArcCacheMap>(cacheValueMin, 1000, Strategy::lazy); }},
    {"LruLazy", [] { return new LruCache<LruCacheHashMap>(cacheValueMin, 1000, Strategy::lazy); }},
};

INSTANTIATE_TEST_SUITE_P(EveryCacheKind, ConnectionDestroyedFirst, ::testing::ValuesIn(cacheKinds),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
