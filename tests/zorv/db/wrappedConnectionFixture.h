// A cached connection (void cache, auto-commit off) on a fresh test database
// with the shared fixture's schema, going through a wrapper of the real
// connection (named "real") that a subclass supplies: a statement counter,
// a recorder.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/mappingFixture.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/types/scriptsGenerator.h"

namespace zorvtest {

class WrappedConnection : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startLibrary(); }

    void SetUp() override {
        SKIP_WITHOUT_DATABASE();
        testDb.reset(new TestDatabase());
        zorv::Database* inner = testDb->release();
        db.reset(new zorv::CachedDatabase(inner, new zorv::VoidCache()));
        real.reset(inner->getConnection("real"));
        runScript(*real, zorv::ScriptsGenerator::getDbCreateScript(inner->getDriver()));
        useCache(new zorv::VoidCache());
    }
    void TearDown() override {
        conn.reset();
        real.reset();
        db.reset();
        testDb.reset();
    }

    // The wrapper the cached connection goes through (it takes it over).
    virtual zorv::Connection* wrap(zorv::Connection& realConnection) = 0;

    // From now on the connection keeps its objects in `cache` (owned), over
    // a new wrapper.
    void useCache(zorv::Cache* cache) {
        conn.reset();
        conn.reset(new zorv::CachedConnection(wrap(*real), cache, *db));
        conn->setAutoCommit(false);
    }

    std::unique_ptr<TestDatabase> testDb; // drops the PostgreSQL schema after db is gone
    std::unique_ptr<zorv::CachedDatabase> db;
    std::unique_ptr<zorv::Connection> real;
    std::unique_ptr<zorv::CachedConnection> conn;
};

} // namespace zorvtest
