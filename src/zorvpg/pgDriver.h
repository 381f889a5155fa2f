// The PostgreSQL dialect: names itself "postgresql" and carries the
// statement features that build SQL for PostgreSQL.
//
// Ownership and threads: each PgDatabase owns one driver for its whole
// lifetime. Features are registered in the constructor and only read
// afterwards, so any thread may look them up without a lock.
//
// Names: the server keeps 63 bytes of a name. `checkNames` refuses a name
// the schema scripts would give longer than that (SqlNameCheck:
// ZorvMetadataException naming the key and the class), once the mapping
// registry is built; its database calls it when made and before each
// connection opens, so that no script or statement runs with such a name.
// Once the names passed, later calls return at once.
#pragma once

#include <atomic>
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
    void checkNames() const;

private:
    mutable std::atomic<bool> namesChecked{false}; // set once the names passed
    // Statement features over `sql`, declared first so it outlives them.
    PgSqlBuilder sql;
    PgObjectStatements objectStatements{sql};
    SqlMappingStatements mappingStatements{sql, objectStatements};
    SqlORStatements orStatements{sql};
    PgIdSequence idSequence{*this, sql};
};

} // namespace zorv
