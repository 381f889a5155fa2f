#include "support/testDatabase.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>

#include "zorvdb/connection.h"
#include "zorvpg/pgDatabase.h"
#include "zorvsqlite/sqliteDatabase.h"

namespace zorvtest {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Runs one statement on the server outside any test schema, on one
// connection kept for the process: connecting costs more than the statement.
void onServer(const std::string& statement) {
    static zorv::PgDatabase server(env("ZORV_PG"));
    static std::unique_ptr<zorv::Connection> c(server.getConnection("test-admin"));
    c->sqlNonQuery(statement);
}

// The connection string `base` with the session's search path set to
// `schema`: a key=value string takes one more pair, a URI one more query
// parameter (a pair appended to a URI would be read as part of it).
std::string withSearchPath(const std::string& base, const std::string& schema) {
    if (base.rfind("postgresql://", 0) == 0 || base.rfind("postgres://", 0) == 0)
        return base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-c%20search_path%3D" + schema;
    return base + " options='-c search_path=" + schema + "'";
}

} // namespace

bool onPostgres() { return env("ZORV_TEST_DB") == "postgresql"; }

bool underCi() { return env("CI") == "true"; }

std::string missingDatabase(bool postgres) {
    if (postgres && env("ZORV_PG").empty())
        return "PostgreSQL half skipped: no server configured (set ZORV_PG to a libpq connection string; "
               "scripts/test.sh starts a throwaway server)";
    return std::string();
}

TestDatabase::TestDatabase(const std::string& path, bool postgres) {
    if (!postgres) {
        sqlitePath = path;
        db.reset(new zorv::SqliteDatabase(sqlitePath));
        description = sqlitePath;
        return;
    }
    // The process id alone can come round again on a long-lived server where
    // an earlier, killed process left its schema: a random part keeps the
    // names apart.
    static const unsigned long processPart = std::random_device{}();
    static std::atomic<unsigned> next{0};
    schema = "zt_" + std::to_string(getpid()) + "_" + std::to_string(processPart) + "_" +
             std::to_string(next.fetch_add(1));
    onServer("CREATE SCHEMA " + schema);
    // Every connection of this database works in the schema only.
    conninfo = withSearchPath(env("ZORV_PG"), schema);
    zorv::PgDatabase* pg = new zorv::PgDatabase(conninfo);
    db.reset(pg);
    description = pg->describe();
}

zorv::Database* TestDatabase::openAgain() const {
    if (schema.empty()) return new zorv::SqliteDatabase(sqlitePath);
    return new zorv::PgDatabase(conninfo);
}

TestDatabase::~TestDatabase() {
    db.reset();
    if (!schema.empty()) {
        try {
            onServer("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
        } catch (...) {
            // A schema left behind goes with the throwaway server.
        }
    }
}

} // namespace zorvtest
