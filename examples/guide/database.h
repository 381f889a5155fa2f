// database.h: what the guide's programs share.
#pragma once

#include <cstdio>
#include <string>

#include "zorvsqlite/zorvSqlite.h"

namespace guide {

// Mismatches seen so far; a program exits non-zero when there are any.
inline int mismatches = 0;
inline void check(bool ok, const std::string& what) {
    if (!ok) ++mismatches;
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
}

// The database named by `where`: a SQLite file or ":memory:", or
// "pg:SCHEMA", the schema SCHEMA on the PostgreSQL server that the libpq
// connection string in $ZORV_PG names. `fresh` empties it first.
zorv::Database* openDatabase(const std::string& where, bool fresh = true);

// Makes what is missing of the schema (tables, views, indexes, ...).
void createSchema(zorv::Database& db);

} // namespace guide
