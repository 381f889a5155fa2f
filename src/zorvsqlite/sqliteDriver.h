// The SQLite dialect: names itself "sqlite" and carries the statement
// features that build SQL for SQLite.
//
// Ownership and threads: each SqliteDatabase owns one driver for its whole
// lifetime. Features are registered in the constructor and only read
// afterwards, so any thread may look them up without a lock.
#pragma once

#include <string>

#include "zorvdb/driver.h"
#include "zorvsql/sqlORStatements.h"
#include "zorvsqlite/sqliteIdSequence.h"
#include "zorvsqlite/sqliteSqlBuilder.h"
#include "zorvsql/sqlMappingStatements.h"
#include "zorvsqlite/sqliteObjectStatements.h"

namespace zorv {

class SqliteDriver : public Driver {
public:
    SqliteDriver();
    ~SqliteDriver() override;
    SqliteDriver(const SqliteDriver&) = delete;
    SqliteDriver& operator=(const SqliteDriver&) = delete;

    std::string getName() const override;

private:
    // Statement features, registered in the constructor with setFeature so
    // callers borrow them through getFeature<Interface>(). They build their
    // texts with `sql`, declared first so it outlives them.
    SqliteSqlBuilder sql;
    SqliteObjectStatements objectStatements{sql};
    SqlMappingStatements mappingStatements{sql, objectStatements};
    SqlORStatements orStatements{sql};
    SqliteIdSequence idSequence;
};

} // namespace zorv
