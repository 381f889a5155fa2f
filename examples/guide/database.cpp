// database.cpp: opening SQLite or PostgreSQL from code.
#include "database.h"

#include <cstdlib>
#include <memory>

#include "zorvpg/zorvPg.h"

zorv::Database* guide::openDatabase(const std::string& where, bool fresh) {
    if (where.compare(0, 3, "pg:") != 0) {
        if (fresh && where != ":memory:") std::remove(where.c_str());
        return new zorv::SqliteDatabase(where); // a file, made when missing
    }
    const char* server = std::getenv("ZORV_PG"); // "host=... dbname=... user=..."
    if (server == nullptr) { // the tests skip (77), but not under CI
        std::fprintf(stderr, "ZORV_PG names no PostgreSQL server\n");
        const char* ci = std::getenv("CI");
        std::exit(ci != nullptr && std::string(ci) == "true" ? 1 : 77);
    }
    const std::string schema = where.substr(3);
    // libpq's "options" sets the server's search_path on every connection:
    // the tables, views and sequences go to (and are found in) that schema.
    auto* pg = new zorv::PgDatabase(std::string(server) + " options='-c search_path=" + schema + "'");
    std::unique_ptr<zorv::Connection> conn(pg->getConnection("setup"));
    if (fresh) conn->sqlNonQuery("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE");
    conn->sqlNonQuery("CREATE SCHEMA IF NOT EXISTS \"" + schema + "\"");
    return pg;
}

void guide::createSchema(zorv::Database& db) {
    std::unique_ptr<zorv::Connection> conn(db.getConnection("schema"));
    for (const std::string& statement : zorv::ScriptsGenerator::getDbCreateIfMissingScript(db.getDriver()))
        conn->sqlNonQuery(statement);
}
