// A transaction ended by a statement (COMMIT, ROLLBACK, END, in any
// spelling, through sqlNonQuery or a cursor) rather than by commit() or
// rollback(): the caches drop what they held of it, and when the connection
// had opened it, commit() and every other statement refuse until
// rollback(), so nothing is reported kept that the statement undid. A
// transaction the application began itself with BEGIN stays its own to end.
// Over lazy ARC and LRU caches (which hold changes until a write-back), on
// an SQLite file or a PostgreSQL schema.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "cachedConnectionFixture.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvdb/cursor.h"
#include "zorvdb/cursorGuard.h"

using namespace zorv;
using app::Person;

namespace {

struct CacheKind {
    const char* name;
    std::function<Cache*()> make;
};

void PrintTo(const CacheKind& kind, std::ostream* os) { *os << kind.name; }

const CacheKind lazyCaches[] = {
    {"ArcLazy", [] { return new ArcCache<ArcCacheMap>(cacheValueMin, 1000, Strategy::lazy); }},
    {"LruLazy", [] { return new LruCache<LruCacheHashMap>(cacheValueMin, 1000, Strategy::lazy); }},
};

const std::string endedByStatement = "The transaction was ended by a statement: ";

class TransactionStatements : public zorvtest::CachedConnections, public ::testing::WithParamInterface<CacheKind> {
protected:
    Cache* prototypeCache() override { return GetParam().make(); }

    // Ann, committed at age 30, then changed to 99 in a's cache (held there
    // until written back).
    OidType annChangedInTheCache() {
        const OidType ann = storedPerson("Ann");
        DbPtr<Person>(a.get(), ann).write()->age = 99;
        return ann;
    }
    int ageOnA(const OidType& id) { return DbPtr<Person>(a.get(), id).read()->age.get(); }
    long committedWithAge(int age) { return count("Person", "age = " + std::to_string(age)); }
};

// The connection's own transaction (opened before its first write) ended
// by the application's statement, whatever the spelling or the way in, also
// by a script that opens another transaction right after the end (the
// session is in a transaction again when the text is done) or a COMMIT AND
// CHAIN. A BEGIN inside it ends nothing (SQLite refuses it, PostgreSQL warns
// and goes on), nor does a rollback to a savepoint: commit() stores the
// cache's change as usual.
TEST_P(TransactionStatements, EndingTheConnectionsTransactionByAStatementIsRefusedAtCommit) {
    struct Case {
        const char* statement;
        bool throughCursor;
        int committedAge; // what the statement left stored of Ann
        bool ends;
        bool postgresOnly;
    };
    const Case cases[] = {
        {"ROLLBACK", false, 30, true, false},
        {"COMMIT", false, 99, true, false},
        {"END", false, 99, true, false},
        {"commit transaction", false, 99, true, false},
        {"\n  /* the application's own */ rollback  ", false, 30, true, false},
        {"ROLLBACK; SELECT 1", false, 30, true, false},
        {"ROLLBACK", true, 30, true, false},
        {"COMMIT", true, 99, true, false},
        {"BEGIN", false, 99, false, false},
        {"COMMIT; BEGIN", false, 99, true, false},
        {"ROLLBACK; BEGIN; SELECT 1", false, 30, true, false},
        {"/* ; */ END; -- then\n BEGIN TRANSACTION", false, 99, true, false},
        {"COMMIT; BEGIN", true, 99, true, true},
        {"ROLLBACK; BEGIN", true, 30, true, true},
        {"COMMIT AND CHAIN", false, 99, true, true},
        {"rollback work and chain", true, 30, true, true},
        {"SAVEPOINT s; ROLLBACK TO s; ROLLBACK TRANSACTION TO SAVEPOINT s; RELEASE s", false, 99, false, false},
        {"SAVEPOINT s; ROLLBACK WORK TO s; RELEASE s", false, 99, false, true},
        {"SAVEPOINT s; /* nothing */ ; ROLLBACK TO s", false, 99, false, false},
        {"SAVEPOINT s; /* x */ rollback transaction /* y */ to s", true, 99, false, true},
    };
    for (const Case& c : cases) {
        if (c.postgresOnly && !zorvtest::onPostgres()) continue;
        SCOPED_TRACE(std::string(c.statement) + (c.throughCursor ? " (cursor)" : ""));
        *a << "DELETE FROM \"Person\"";
        a->commit();
        const OidType ann = annChangedInTheCache();
        try {
            if (c.throughCursor) {
                CursorGuard cur(*a, c.statement); // the cache writes Ann back first
                cur->execute();
            } else {
                a->sqlNonQuery(c.statement); // the cache writes Ann back first
            }
        } catch (const ZorvException& e) {
            // SQLite: "cannot start a transaction within a transaction"
            EXPECT_FALSE(c.ends) << e.getMessage();
        }
        if (!c.ends) {
            try {
                a->commit();
            } catch (const ZorvException& e) {
                ADD_FAILURE() << "taken for an end of the transaction: " << e.getMessage();
                a->rollback();
                continue;
            }
            EXPECT_EQ(committedWithAge(99), 1);
            EXPECT_EQ(ageOnA(ann), 99);
            continue;
        }
        EXPECT_EQ(committedWithAge(c.committedAge), 1);
        try {
            a->commit();
            ADD_FAILURE() << "commit reported a transaction a statement ended";
        } catch (const ZorvException& e) {
            EXPECT_EQ(e.getMessage().rfind(endedByStatement, 0), 0u) << e.getMessage();
        }
        EXPECT_THROW(a->sqlNonQuery("DELETE FROM \"Person\" WHERE 1 = 0"), ZorvException);
        EXPECT_THROW(ageOnA(ann), ZorvException) << "the cache showed a value of the ended transaction";
        a->rollback();
        EXPECT_EQ(ageOnA(ann), c.committedAge) << "the cache kept a value the database does not hold";
        a->commit();
        EXPECT_EQ(committedWithAge(c.committedAge), 1);
    }
}

// A transaction the application began itself (no transaction open) is its
// own to end: commit() goes on afterwards; the caches still drop what they
// wrote into it.
TEST_P(TransactionStatements, TheApplicationsOwnTransactionIsItsOwnToEnd) {
    const OidType ann = storedPerson("Ann");
    a->sqlNonQuery("BEGIN");
    DbPtr<Person>(a.get(), ann).write()->age = 99;
    a->sqlNonQuery("ROLLBACK"); // writes Ann back first, then undoes it
    EXPECT_NO_THROW(a->commit());
    EXPECT_EQ(ageOnA(ann), 30) << "the cache kept a value the database does not hold";
    EXPECT_EQ(committedWithAge(99), 0);
    // That read opened the connection's transaction (on PostgreSQL; on
    // SQLite a read transaction, which a BEGIN ends first): ended here, so
    // that the BEGIN below opens the application's.
    a->commit();

    a->sqlNonQuery("BEGIN");
    DbPtr<Person>(a.get(), ann).write()->age = 41;
    a->sqlNonQuery("COMMIT");
    EXPECT_NO_THROW(a->commit());
    EXPECT_EQ(ageOnA(ann), 41);
    EXPECT_EQ(committedWithAge(41), 1);
}

INSTANTIATE_TEST_SUITE_P(LazyCaches, TransactionStatements, ::testing::ValuesIn(lazyCaches),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
