// A write the database refused while the transaction stays open (a
// trigger's refusal, a UNIQUE clash) is tried again by commit and updateDirty only:
// statements, queries, savepoints and other objects' loads go on without it
// and without its error, and the retry's error names the object and keeps
// its class. Over every kind of cache, on an SQLite file or a PostgreSQL
// schema, with the statements of the connection counted.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "cachedConnectionFixture.h"
#include "support/loggedLines.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/countingConnection.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"

using namespace zorv;
using app::Person;
using zorvtest::CachedConnections;
using zorvtest::CountingConnection;

namespace {

struct CacheKind {
    const char* name;
    std::function<Cache*()> make;
};

void PrintTo(const CacheKind& kind, std::ostream* os) { *os << kind.name; }

// Room for one object only, so a load of another object evicts whatever is
// idle: a refused write that stayed evictable would be tried again there.
const long roomForOne = 1;

const CacheKind cacheKinds[] = {
    {"Void", [] { return new VoidCache(); }},
    {"ArcLazy", [] { return new ArcCache<ArcCacheMap>(cacheValueMin, roomForOne, Strategy::lazy); }},
    {"ArcAsync", [] { return new ArcCache<ArcCacheHashMap>(cacheValueMin, roomForOne, Strategy::async); }},
    {"ArcSingleThreaded", [] { return new ArcCacheST<ArcCacheMap>(cacheValueMin, roomForOne, Strategy::lazy); }},
    {"LruLazy", [] { return new LruCache<LruCacheMap>(cacheValueMin, roomForOne, Strategy::lazy); }},
    {"LruAsync", [] { return new LruCache<LruCacheHashMap>(cacheValueMin, roomForOne, Strategy::async); }},
    {"LruSingleThreaded", [] { return new LruCacheST<LruCacheMap>(cacheValueMin, roomForOne, Strategy::lazy); }},
};

// Connection c, whose statements are counted, works with the cache kind;
// a and b (void caches) prepare and check the database.
class FailedWrites : public CachedConnections, public ::testing::WithParamInterface<CacheKind> {
protected:
    void SetUp() override {
        CachedConnections::SetUp();
        if (IsSkipped()) return;
        raw.reset(db->getInner().getConnection("raw"));
        ann = storedPerson("Ann");
        bob = storedPerson("Bob");
        plain.reset(db->getInner().getConnection("c"));
        counting = new CountingConnection(*plain);
        c.reset(new CachedConnection(counting, GetParam().make(), *db));
        c->setAutoCommit(false);
    }
    void TearDown() override {
        if (c) c->rollback();
        c.reset();
        plain.reset();
        raw.reset();
        CachedConnections::TearDown();
    }

    // Person rows named 'boom' are refused by a trigger while trap.armed is 1.
    void armTrigger() {
        *raw << "CREATE TABLE trap(armed INTEGER); INSERT INTO trap VALUES(1)";
        zorvtest::createRefusingTrigger(*raw, "refuse", "INSERT", "Person",
                                        "NEW.name = 'boom' AND (SELECT armed FROM trap) = 1", "boom refused");
    }

    // A new person on c whose insert the database refuses; the refusal has
    // been reported once (by its release in a void cache, by updateDirty in
    // the others, whose background write may have met it first).
    OidType refusedPerson(const std::string& name) {
        DbPtr<Person> p(new Person);
        CachePtr<Person> h = p.bePersistent(c.get());
        h->name = name;
        h->age = 5;
        const OidType id = p.getPersId().getOid();
        try {
            h.release();
        } catch (const ZorvException&) {
        }
        EXPECT_THROW(c->updateDirty(), ZorvException);
        return id;
    }

    // Everything an application does next that is not a commit; none of it
    // may fail or run the refused insert again. Bob's change is written by
    // the query's write-back, so the query sees it.
    void goOnWithoutTheRefusedWrite() {
        counting->reset();
        struct Step {
            const char* what;
            std::function<void()> run;
        };
        const Step steps[] = {
            {"a change of another object", [&] { DbPtr<Person>(c.get(), bob).write()->age = 77; }},
            {"a query",
             [&] {
                 Result<Person> r(c.get(), SimpleQuery("$app::Person.age$ = ?").addParam(77));
                 ASSERT_TRUE(r.open()) << "the query misses the application's own change";
                 EXPECT_EQ(r.current().read()->name.get(), "Bob");
                 r.close();
             }},
            {"a load of another object", [&] { EXPECT_EQ(DbPtr<Person>(c.get(), ann).read()->age.get(), 30); }},
            {"a statement", [&] { c->sqlNonQuery("UPDATE \"Person\" SET age = 31 WHERE name = 'Ann'"); }},
            {"a query statement", [&] { c->returnCursor(c->sql("SELECT count(*) FROM \"Person\"")); }},
            {"a savepoint", [&] { c->savepoint("afterRefusal"); }},
            {"a load after the savepoint", [&] { EXPECT_EQ(DbPtr<Person>(c.get(), bob).read()->age.get(), 77); }},
        };
        for (const Step& s : steps) {
            try {
                s.run();
            } catch (const ZorvException& e) {
                ADD_FAILURE() << s.what << " failed: " << e.what();
            }
            EXPECT_EQ(counting->count("INSERT"), 0) << s.what << " ran the refused insert again";
        }
    }

    // Commit's retry fails: the error names the object and has its class.
    void commitFailsNaming(const OidType& id, const std::type_info& type, const std::string& cause) {
        counting->reset();
        try {
            c->commit();
            ADD_FAILURE() << "commit went ahead without the refused write";
        } catch (const ZorvException& e) {
            EXPECT_EQ(typeid(e), type) << e.what();
            const std::string named = "app::Person[oid " + id.toString() + "]: ";
            EXPECT_EQ(std::string(e.what()).rfind(named, 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(cause), std::string::npos) << e.what();
        }
        EXPECT_GT(counting->count("INSERT"), 0) << "commit did not try the refused write again";
    }

    // After the cause is gone, commit stores everything of the transaction.
    void commitStoresEverything(const std::string& refusedName) {
        c->commit();
        EXPECT_EQ(count("Person", "name = '" + refusedName + "'"), 1);
        EXPECT_EQ(count("Person", "name = 'Bob' AND age = 77"), 1);
        EXPECT_EQ(count("Person", "name = 'Ann' AND age = 31"), 1);
        EXPECT_EQ(count("Person", "\"OID\" NOT IN (SELECT \"OID\" FROM \"OidObject\")"), 0);
    }

    std::unique_ptr<Connection> raw;
    std::unique_ptr<Connection> plain;
    CountingConnection* counting = nullptr; // owned by c
    std::unique_ptr<CachedConnection> c;
    OidType ann, bob;
};

} // namespace

TEST_P(FailedWrites, ATriggerRefusalIsLeftToCommitAndStoredOnceTheCauseIsGone) {
    armTrigger();
    const OidType boom = refusedPerson("boom");
    goOnWithoutTheRefusedWrite();
    commitFailsNaming(boom, typeid(ZorvException), "boom refused");
    commitFailsNaming(boom, typeid(ZorvException), "boom refused"); // as often as asked

    c->sqlNonQuery("UPDATE trap SET armed = 0");
    commitStoresEverything("boom");
}

TEST_P(FailedWrites, AUniqueClashStaysADuplicateKeyErrorNamingTheObject) {
    *raw << "CREATE UNIQUE INDEX personName ON \"Person\"(name)";
    storedPerson("Dup");
    const OidType dup = refusedPerson("Dup");
    goOnWithoutTheRefusedWrite();
    commitFailsNaming(dup, typeid(ZorvDuplicateKeyException), zorvtest::onPostgres() ? "unique" : "UNIQUE");

    c->sqlNonQuery("UPDATE \"Person\" SET name = 'Dup (old)' WHERE name = 'Dup'");
    commitStoresEverything("Dup");
}

TEST_P(FailedWrites, ARollbackDropsTheRefusedWrite) {
    armTrigger();
    refusedPerson("boom");
    c->rollback();
    counting->reset();
    c->commit();
    EXPECT_EQ(counting->count("INSERT"), 0);
    EXPECT_EQ(count("Person", "name = 'boom'"), 0);
}

// Abort ends the connection even when the cache cannot write back what it
// holds (auto-commit on): it drops it instead of failing as close does.
TEST_P(FailedWrites, AbortEndsTheConnectionWhenTheCacheCannotWriteBack) {
    armTrigger();
    c->setAutoCommit(true);
    refusedPerson("boom");
    EXPECT_NO_THROW(c->abort());
    EXPECT_FALSE(c->isOpened());
    EXPECT_FALSE(c->getCache().isConnectionSet());
    c->open();
    EXPECT_TRUE(c->getCache().isConnectionSet());
}

// A connection destroyed while its cache holds a write the database refuses
// releases the cache all the same: with auto-commit off the transaction is
// rolled back as a close does, so nothing is written; with it on the write
// is tried once more, its failure logged, and what is left dropped. Either
// way the cache goes unbound, never destroyed while still in use.
TEST_P(FailedWrites, DestroyingTheConnectionReleasesItsCacheThoughAWriteIsRefused) {
    armTrigger();
    for (bool autoCommit : {false, true}) {
        SCOPED_TRACE(autoCommit ? "auto-commit on" : "auto-commit off");
        if (!c) {
            plain.reset(db->getInner().getConnection("c"));
            counting = new CountingConnection(*plain);
            c.reset(new CachedConnection(counting, GetParam().make(), *db));
        }
        c->setAutoCommit(autoCommit);
        refusedPerson("boom");
        const std::string log = zorvtest::logged(LogWriter::ERROR, [&] { EXPECT_NO_THROW(c.reset()); });
        EXPECT_FALSE(zorvtest::contains(log, "still in use")) << log;
        EXPECT_EQ(zorvtest::contains(log, "boom refused"), autoCommit) << log;
        EXPECT_EQ(count("Person", "name = 'boom'"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Caches, FailedWrites, ::testing::ValuesIn(cacheKinds),
                         [](const ::testing::TestParamInfo<CacheKind>& info) { return info.param.name; });
