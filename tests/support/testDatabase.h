// The database a test runs on. Suites over the mapping run once per driver:
// CTest registers each such test program twice, the second time with
// ZORV_TEST_DB=postgresql in its environment and the prefix "pg.".
//
// On PostgreSQL each TestDatabase gets a schema of its own on the server
// named by ZORV_PG (a libpq connection string: scripts/test.sh and .ci/run
// start a throwaway server and set it), dropped with everything in it when
// the object goes; so tests running at once never see each other's tables.
// Without ZORV_PG the PostgreSQL half skips with a message; under CI
// (CI=true) that is a failure instead.
#pragma once

#include <memory>
#include <string>

#include "zorvdb/database.h"

namespace zorvtest {

// Whether this process runs its suites on PostgreSQL.
bool onPostgres();
// Whether the tests run under CI (CI=true), where nothing may be skipped.
bool underCi();

// Why the current test cannot run here (no server configured), or empty.
// Call at the start of SetUp: GTEST_SKIP or FAIL with it (see SKIP_WITHOUT_DATABASE).
// `postgres`: the test needs PostgreSQL whatever the process runs on.
std::string missingDatabase(bool postgres = onPostgres());

class TestDatabase {
public:
    // A fresh database: a SQLite ":memory:" one (or the file `path`),
    // or a new schema on the PostgreSQL server (always when `postgres`).
    explicit TestDatabase(const std::string& path = ":memory:", bool postgres = onPostgres());
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    zorv::Database& get() { return *db; }
    // How the database names itself in its log lines: the SQLite file, or
    // the PostgreSQL database and host.
    const std::string& name() const { return description; }
    // Another database object on the same data (the same file or schema),
    // owned by the caller; as an application process of its own would open it.
    zorv::Database* openAgain() const;
    // Hands the database over (to a CachedDatabase); this object still drops
    // the schema when it goes, so it must outlive the new owner's use.
    zorv::Database* release() { return db.release(); }

private:
    std::unique_ptr<zorv::Database> db;
    std::string sqlitePath; // on SQLite
    std::string conninfo;   // on PostgreSQL
    std::string schema;     // on PostgreSQL
    std::string description;
};

} // namespace zorvtest

// Skips (or, under CI, fails) the current test when its database is missing.
#define SKIP_WITHOUT_DATABASE(...)                                                                                   \
    do {                                                                                                             \
        const std::string zorvMissing = ::zorvtest::missingDatabase(__VA_ARGS__);                                    \
        if (!zorvMissing.empty()) {                                                                                  \
            if (::zorvtest::underCi()) FAIL() << zorvMissing;                                                       \
            GTEST_SKIP() << zorvMissing;                                                                             \
        }                                                                                                            \
    } while (false)
