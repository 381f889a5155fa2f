// Two cached connections over a void-cache prototype (or the one a subclass
// gives) on an SQLite file or a PostgreSQL schema (testDatabase.h), with the
// schema of the shared fixture, auto-commit off.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include "support/mappingFixture.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/types/scriptsGenerator.h"

namespace zorvtest {

class CachedConnections : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startLibrary(); }

    void SetUp() override {
        SKIP_WITHOUT_DATABASE(onPostgresHere());
        // Suite, test and process in the name: runs side by side on one machine
        // (another build's suite, a sanitizer run) must never share a file.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        std::replace(name.begin(), name.end(), '/', '_'); // parameterised tests
        path = ::testing::TempDir() + "zorv_cached_" + name + "_" + std::to_string(::getpid()) + ".db";
        for (const char* s : {"", "-wal", "-shm"}) std::remove((path + s).c_str());
        testDb.reset(new TestDatabase(path, onPostgresHere()));
        {
            std::unique_ptr<zorv::Connection> schema(testDb->get().getConnection("schema"));
            runScript(*schema, zorv::ScriptsGenerator::getDbCreateScript(testDb->get().getDriver()));
        }
        db.reset(new zorv::CachedDatabase(testDb->release(), prototypeCache()));
        a.reset(db->getCachedConnection("a"));
        b.reset(db->getCachedConnection("b"));
        a->setAutoCommit(false);
        b->setAutoCommit(false);
    }
    void TearDown() override {
        a.reset();
        b.reset();
        db.reset();
        testDb.reset();
        for (const char* s : {"", "-wal", "-shm"}) std::remove((path + s).c_str());
    }

    // The cache each connection's cache is cloned from.
    virtual zorv::Cache* prototypeCache() { return new zorv::VoidCache(); }
    // Whether the connections are PostgreSQL's: the process's database, or
    // always in a subclass for that server alone.
    virtual bool onPostgresHere() const { return onPostgres(); }

    // A committed person on connection a.
    zorv::OidType storedPerson(const std::string& name) {
        zorv::DbPtr<app::Person> p(new app::Person);
        {
            zorv::CachePtr<app::Person> h = p.bePersistent(a.get());
            h->name = name;
            h->age = 30;
        }
        a->commit();
        return p.getPersId().getOid();
    }

    // Rows of a table (its name as the schema writes it), those matching
    // `where` when given.
    long count(const std::string& table, const std::string& where = std::string()) {
        std::unique_ptr<zorv::Connection> raw(db->getInner().getConnection("count"));
        return queryCount(*raw, "SELECT count(*) FROM \"" + table + "\"" + (where.empty() ? "" : " WHERE " + where));
    }

    std::string path;
    std::unique_ptr<TestDatabase> testDb; // drops the PostgreSQL schema after db is gone
    std::unique_ptr<zorv::CachedDatabase> db;
    std::unique_ptr<zorv::CachedConnection> a, b;
};

} // namespace zorvtest
