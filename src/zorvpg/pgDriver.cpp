/*
 * Builds the PostgreSQL driver by registering its four statement features, and checks schema name
 * lengths once the type registry has entries, recording a pass in an atomic flag.
 */
#include "zorvpg/pgDriver.h"

#include "zorv/types/dbTypeManager.h"
#include "zorvsql/sqlNameCheck.h"

namespace zorv {

PgDriver::PgDriver() {
    setFeature<MappingStatementsFeature>(&mappingStatements);
    setFeature<ORStatementsFeature>(&orStatements);
    setFeature<ObjectStatementsFeature>(&objectStatements);
    setFeature<IdSequenceFeature>(&idSequence);
}

PgDriver::~PgDriver() = default;

std::string PgDriver::getName() const { return "postgresql"; }

void PgDriver::checkNames() const {
    if (namesChecked.load(std::memory_order_acquire)) return;
    // Before the library starts there are no names yet: checked later.
    if (DbTypeManager::getDbTypesMap().empty()) return;
    SqlNameCheck::check(sql, PgSqlBuilder::longestName, "PostgreSQL");
    // Set only after check returns: a throwing check leaves it false, so the next call checks
    // again.
    namesChecked.store(true, std::memory_order_release);
}

} // namespace zorv
