// The PostgreSQL dialect: names itself "postgresql" and carries the
// statement features that build SQL for PostgreSQL.
//
// Ownership and threads: each PgDatabase owns one driver for its whole
// lifetime. Features are registered in the constructor and only read
// afterwards, so any thread may look them up without a lock.
#pragma once

#include <string>

#include "zorvdb/driver.h"
#include "zorvpg/pgIdSequence.h"
#include "zorvpg/pgSqlBuilder.h"
#include "zorvsql/sqlORStatements.h"
#include "zorvsql/sqlMappingStatements.h"
#include "zorvpg/pgObjectStatements.h"

namespace zorv {

class PgDriver : public Driver {
public:
    PgDriver();
    ~PgDriver() override;
    PgDriver(const PgDriver&) = delete;
    PgDriver& operator=(const PgDriver&) = delete;

    std::string getName() const override;

private:
    // Statement features over `sql`, declared first so it outlives them.
    PgSqlBuilder sql;
    PgObjectStatements objectStatements{sql};
    SqlMappingStatements mappingStatements{sql, objectStatements};
    SqlORStatements orStatements{sql};
    PgIdSequence idSequence{*this, sql};
};

} // namespace zorv
