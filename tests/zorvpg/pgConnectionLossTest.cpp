// A PostgreSQL session the server ends under a connection (as a restart or
// an administrator's pg_terminate_backend does), on a real server (ZORV_PG):
// the call that meets the loss and every later one raise, commit and
// rollback included; a transaction lost that way is counted as ended by the
// database, so no cache keeps believing its writes are stored; the
// connection works again once closed and opened, and the database keeps
// handing out working connections. A commit the server refuses ends the
// transaction too, and no cache keeps believing its writes either.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/mappingFixture.h"
#include "support/testDatabase.h"
#include "support/watchdog.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/feature/idSequenceFeature.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvdb/cursor.h"
#include "zorvdb/cursorGuard.h"

using namespace zorv;
using app::Person;
using zorvtest::queryColumn;
using zorvtest::queryCount;

namespace {

using Strings = std::vector<std::string>;

// What the server says when it ends a session; libpq passes it on with the
// SQLSTATE or, when it meets the closed socket first, within its own text.
const std::string terminated = "terminating connection due to administrator command";
const char* const nothingThrown = "<nothing thrown>";

// The message of the ZorvException `work` throws, or nothingThrown.
std::string thrownMessage(const std::function<void()>& work) {
    try {
        work();
    } catch (const ZorvException& e) {
        return e.getMessage();
    }
    return nothingThrown;
}

// The password of ZORV_PG, which no message may show; empty without one.
std::string password() {
    const std::string conninfo = std::getenv("ZORV_PG");
    const size_t at = conninfo.find("password=");
    if (at == std::string::npos) return std::string();
    const size_t from = at + 9;
    return conninfo.substr(from, conninfo.find(' ', from) - from);
}

// A fresh schema with the shared fixture's tables, and a connection of the
// same role that ends other sessions.
class PgConnectionLoss : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }
    void SetUp() override {
        SKIP_WITHOUT_DATABASE(true);
        testDb.reset(new zorvtest::TestDatabase(":memory:", true));
        killer.reset(testDb->get().getConnection("killer"));
        zorvtest::runScript(*killer, ScriptsGenerator::getDbCreateScript(testDb->get().getDriver()));
    }
    void TearDown() override {
        killer.reset();
        testDb.reset();
    }

    // The server process of `victim`'s session.
    static std::string sessionOf(Connection& victim) { return queryColumn(victim, "SELECT pg_backend_pid()").at(0); }

    // Ends the session `pid` and waits until it is gone.
    void endSession(const std::string& pid) {
        ASSERT_EQ(queryColumn(*killer, "SELECT pg_terminate_backend(" + pid + ", 30000)"), Strings{"1"});
    }

    std::unique_ptr<zorvtest::TestDatabase> testDb;
    std::unique_ptr<Connection> killer;
};

// Idle with auto-commit on, and inside a transaction holding an insert: the
// first call raises with the server's message, the rows read before stay
// readable, and every later call raises too (commit, rollback and switching
// auto-commit on never report a success); only the lost transaction counts
// as ended by the database. Closed and opened again, the connection works on
// a fresh session where nothing of the lost transaction is.
TEST_F(PgConnectionLoss, EveryLaterCallRaisesUntilTheConnectionIsClosedAndOpenedAgain) {
    testDb->get().getDriver()["db.sequence.blockSize"].setIntValue(1); // every id is a draw
    *killer << "CREATE TABLE v (id BIGINT PRIMARY KEY)";
    *killer << "INSERT INTO v VALUES (1), (2), (3)";
    const std::string query = "SELECT id FROM v ORDER BY id";
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "inside a transaction" : "idle, auto-commit on");
        std::unique_ptr<Connection> a(testDb->get().getConnection("a"));
        const std::string pid = sessionOf(*a);
        long id = 0;
        Cursor* open = a->sql(query);
        open->addOutParam(1, &id, TypeDesc<long>::getType(), MetadataHolder::emptyMeta);
        open->execute();
        if (inTransaction) {
            a->setAutoCommit(false);
            *a << "INSERT INTO v VALUES (4)";
        }
        const unsigned long endedBefore = a->getTransactionsEndedByDatabase();
        endSession(pid);

        const std::string first = thrownMessage([&] { *a << "INSERT INTO v VALUES (5)"; });
        EXPECT_NE(first.find(terminated), std::string::npos) << first;
        EXPECT_EQ(a->getTransactionsEndedByDatabase(), endedBefore + (inTransaction ? 1 : 0));
        std::vector<long> read;
        while (open->fetchNext()) read.push_back(id);
        EXPECT_EQ(read, (std::vector<long>{1, 2, 3})) << "rows read before the loss";
        a->returnCursor(open);

        const IdSequenceFeature& ids = testDb->get().getDriver().getFeature<IdSequenceFeature>();
        struct Call {
            const char* what;
            std::function<void()> run;
        };
        const Call later[] = {
            {"a statement", [&] { *a << "INSERT INTO v VALUES (5)"; }},
            {"a query of a prepared text", [&] { queryCount(*a, query); }},
            {"a query of a new text", [&] { queryCount(*a, "SELECT count(*) FROM v"); }},
            {"an id drawn", [&] { ids.nextValue(*a, IdSequenceFeature::OBJECT_ID); }},
            {"a savepoint", [&] { a->savepoint("sp"); }},
            {"a rollback to a savepoint", [&] { a->rollbackToSavepoint("sp"); }},
            {"a commit", [&] { a->commit(); }},
            {"a second commit", [&] { a->commit(); }},
            {"auto-commit switched off and on",
             [&] {
                 a->setAutoCommit(false);
                 a->setAutoCommit(true); // commits
             }},
            {"a rollback", [&] { a->rollback(); }},
        };
        for (const Call& call : later) {
            const std::string message = thrownMessage(call.run);
            EXPECT_NE(message, nothingThrown) << call.what << " reported a success on a lost connection";
            if (!password().empty()) {
                EXPECT_EQ(message.find(password()), std::string::npos) << message;
            }
        }
        EXPECT_EQ(a->getTransactionsEndedByDatabase(), endedBefore + (inTransaction ? 1 : 0))
            << "one lost transaction, counted once";

        a->close();
        a->open();
        EXPECT_NE(sessionOf(*a), pid);
        EXPECT_EQ(queryCount(*a, "SELECT count(*) FROM v"), 3) << "nothing of the lost transaction";
        // A text whose statement the old session had prepared is prepared anew.
        EXPECT_EQ(queryColumn(*a, query), (Strings{"1", "2", "3"}));
        a->setAutoCommit(false);
        *a << "INSERT INTO v VALUES (4)";
        a->rollback();
        std::unique_ptr<Connection> fresh(testDb->get().getConnection("fresh"));
        EXPECT_EQ(queryCount(*fresh, "SELECT count(*) FROM v"), 3);
    }
}

// A statement the server ends while it runs returns at once with the
// server's message; it neither hangs nor reports a success.
TEST_F(PgConnectionLoss, AStatementEndedWhileItRunsRaisesTheServersMessage) {
    zorvtest::Watchdog watchdog(60);
    std::unique_ptr<Connection> a(testDb->get().getConnection("a"));
    const std::string pid = sessionOf(*a);
    a->setAutoCommit(false);
    *a << "CREATE TABLE w (id BIGINT)";
    std::thread ender([&] {
        // Until the statement runs on the server.
        while (queryCount(*killer, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid +
                                       " AND state = 'active' AND wait_event = 'PgSleep'") == 0)
            std::this_thread::yield();
        endSession(pid);
    });
    const std::string message = thrownMessage([&] { *a << "SELECT pg_sleep(600)"; });
    ender.join();
    EXPECT_NE(message.find(terminated), std::string::npos) << message;
    EXPECT_EQ(a->getTransactionsEndedByDatabase(), 1u);
    EXPECT_NE(thrownMessage([&] { a->commit(); }), nothingThrown);
    EXPECT_EQ(queryCount(*killer, "SELECT count(*) FROM pg_tables WHERE schemaname = current_schema() AND "
                                  "tablename = 'w'"),
              0);
}

struct CacheKind {
    const char* name;
    std::function<Cache*()> make;
};

void PrintTo(const CacheKind& kind, std::ostream* os) { *os << kind.name; }

const CacheKind cacheKinds[] = {
    {"Void", [] { return new VoidCache(); }},
    {"ArcLazy", [] { return new ArcCache<ArcCacheMap>(cacheValueMin, 1000, Strategy::lazy); }},
    {"ArcAsync", [] { return new ArcCache<ArcCacheHashMap>(cacheValueMin, 1000, Strategy::async); }},
    {"LruLazy", [] { return new LruCache<LruCacheMap>(cacheValueMin, 1000, Strategy::lazy); }},
    {"LruAsync", [] { return new LruCache<LruCacheHashMap>(cacheValueMin, 1000, Strategy::async); }},
};

// A cached connection of each cache kind whose session the server ends.
class PgCachedConnectionLoss : public PgConnectionLoss, public ::testing::WithParamInterface<CacheKind> {
protected:
    void SetUp() override {
        PgConnectionLoss::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        db.reset(new CachedDatabase(testDb->openAgain(), GetParam().make()));
        a.reset(db->getCachedConnection("a"));
        ann = storedPerson("Ann");
        bob = storedPerson("Bob");
    }
    void TearDown() override {
        a.reset();
        db.reset();
        PgConnectionLoss::TearDown();
    }

    OidType storedPerson(const std::string& name) {
        DbPtr<Person> p(new Person);
        {
            CachePtr<Person> h = p.bePersistent(a.get());
            h->name = name;
            h->age = 30;
        }
        a->commit();
        return p.getPersId().getOid();
    }

    // The age `c` reads for `id`, or -1 when the read raises.
    static int ageOn(CachedConnection& c, const OidType& id) {
        try {
            return DbPtr<Person>(&c, id).read()->age.get();
        } catch (const ZorvException&) {
            return -1;
        }
    }

    std::unique_ptr<CachedDatabase> db;
    std::unique_ptr<CachedConnection> a;
    OidType ann, bob;
};

// Within a transaction (auto-commit off, or on with a savepoint open) Ann's
// change is written and Bob's is still held at commit when the session ends.
// Commit raises with the server's message, and so does a second one; the
// connection reads neither change back as if stored, the database holds
// neither, and the connection, given back and opened again, works.
TEST_P(PgCachedConnectionLoss, NothingOfTheLostTransactionIsBelievedStored) {
    for (const bool autoCommit : {false, true}) {
        SCOPED_TRACE(autoCommit ? "auto-commit on, a savepoint open" : "auto-commit off");
        const std::string pid = sessionOf(*a->getInner());
        if (autoCommit)
            a->savepoint("work");
        else
            a->setAutoCommit(false);
        DbPtr<Person>(a.get(), ann).write()->age = 99;
        a->savepoint("written"); // writes Ann's change back
        DbPtr<Person>(a.get(), bob).write()->age = 77;
        endSession(pid);

        const std::string commit = thrownMessage([&] { a->commit(); });
        EXPECT_NE(commit.find(terminated), std::string::npos) << commit;
        EXPECT_NE(thrownMessage([&] { a->commit(); }), nothingThrown) << "a second commit on the lost connection";
        EXPECT_NE(ageOn(*a, ann), 99) << "a write of the lost transaction believed stored";
        EXPECT_NE(ageOn(*a, bob), 77) << "a change of the lost transaction still held";
        {
            std::unique_ptr<CachedConnection> fresh(db->getCachedConnection("fresh"));
            EXPECT_EQ(ageOn(*fresh, ann), 30);
            EXPECT_EQ(ageOn(*fresh, bob), 30);
        }

        db->returnConnection(a.get());
        a->open();
        EXPECT_EQ(ageOn(*a, ann), 30);
        DbPtr<Person>(a.get(), bob).write()->age = 31;
        a->commit();
        std::unique_ptr<CachedConnection> fresh(db->getCachedConnection("fresh"));
        EXPECT_EQ(ageOn(*fresh, bob), 31);
        DbPtr<Person>(a.get(), bob).write()->age = 30;
        a->commit();
    }
}

// A commit the server refuses (a deferred constraint trigger that turns
// Ann's age 99 down at commit) ends the transaction as surely as a lost
// session: the connection neither serves the refused change as stored nor
// writes it again later, and goes on working.
TEST_P(PgCachedConnectionLoss, NothingOfATransactionWhoseCommitTheServerRefusedIsBelievedStored) {
    *killer << "CREATE FUNCTION refuse_99() RETURNS trigger LANGUAGE plpgsql AS $body$ BEGIN "
               "IF NEW.age = 99 THEN RAISE EXCEPTION 'no 99'; END IF; RETURN NEW; END $body$";
    *killer << "CREATE CONSTRAINT TRIGGER late AFTER UPDATE ON \"Person\" DEFERRABLE INITIALLY DEFERRED "
               "FOR EACH ROW EXECUTE FUNCTION refuse_99()";
    a->setAutoCommit(false);
    DbPtr<Person>(a.get(), ann).write()->age = 99;
    DbPtr<Person>(a.get(), bob).write()->age = 77;
    const std::string commit = thrownMessage([&] { a->commit(); });
    EXPECT_NE(commit.find("no 99"), std::string::npos) << commit;
    EXPECT_EQ(ageOn(*a, ann), 30) << "a write of the refused transaction believed stored";
    EXPECT_EQ(ageOn(*a, bob), 30) << "a write of the refused transaction believed stored";
    DbPtr<Person>(a.get(), bob).write()->age = 31;
    a->commit();
    std::unique_ptr<CachedConnection> fresh(db->getCachedConnection("fresh"));
    EXPECT_EQ(ageOn(*fresh, ann), 30);
    EXPECT_EQ(ageOn(*fresh, bob), 31);
}

INSTANTIATE_TEST_SUITE_P(EveryCacheKind, PgCachedConnectionLoss, ::testing::ValuesIn(cacheKinds),
                         [](const ::testing::TestParamInfo<CacheKind>& info) { return info.param.name; });

} // namespace
