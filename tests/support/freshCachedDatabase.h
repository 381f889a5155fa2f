// A void-cache database over a fresh test database holding the schema of
// every class registered in the process, with a real connection of it
// (named "real"): the base of fixtures that put the application's cached
// connection (`conn`) over that connection or a wrapper of it, such as a
// statement counter (connectCounted).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/testDatabase.h"
#include "zorv/cache/countingConnection.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/metadataInitializer.h"

namespace zorvtest {

class FreshCachedDatabase : public ::testing::Test {
protected:
    // Skips (or fails, under CI) without a database: a derived SetUp checks
    // IsSkipped() and HasFatalFailure() before going on.
    void SetUp() override {
        SKIP_WITHOUT_DATABASE();
        testDb.reset(new TestDatabase());
        zorv::Database* inner = testDb->release();
        db.reset(new zorv::CachedDatabase(inner, new zorv::VoidCache()));
        real.reset(inner->getConnection("real"));
        for (const std::string& st : zorv::ScriptsGenerator::getDbCreateScript(inner->getDriver()))
            real->sqlNonQuery(st);
    }
    void TearDown() override {
        conn.reset();
        real.reset();
        db.reset();
        testDb.reset();
    }
    bool setUpFailed() const { return IsSkipped() || HasFatalFailure(); }

    // Starts the library of a process with classes of its own (from
    // SetUpTestSuite): their metadata comes from `init`.
    static void startWith(zorv::MetadataInitializer& init) {
        zorv::Zorv::init(&init, zorv::LogWriter::WARNING | zorv::LogWriter::ERROR, 0, "");
    }
    // Puts the application's connection over a counter of the statements
    // of `real`.
    void connectCounted() {
        counting = new CountingConnection(*real);
        conn.reset(new zorv::CachedConnection(counting, new zorv::VoidCache(), *db));
    }

    std::unique_ptr<TestDatabase> testDb; // drops the PostgreSQL schema after db is gone
    std::unique_ptr<zorv::CachedDatabase> db;
    std::unique_ptr<zorv::Connection> real;       // under the application's connection
    std::unique_ptr<zorv::CachedConnection> conn; // the application's
    CountingConnection* counting = nullptr;       // owned by conn, when connectCounted made it
};

} // namespace zorvtest
