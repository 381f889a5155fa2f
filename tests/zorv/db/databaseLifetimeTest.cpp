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
#include <sstream>
#include <string>
#include <vector>

#include "cachedConnectionFixture.h"
#include "zorv/cache/arcCache.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/strategy.h"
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

} // namespace
