/*
 * Registers the four statement features for lookup by interface in the constructor, where they are
 * only set, and names the dialect "sqlite".
 */
#include "zorvsqlite/sqliteDriver.h"

namespace zorv {

SqliteDriver::SqliteDriver() {
    setFeature<MappingStatementsFeature>(&mappingStatements);
    setFeature<ORStatementsFeature>(&orStatements);
    setFeature<ObjectStatementsFeature>(&objectStatements);
    setFeature<IdSequenceFeature>(&idSequence);
}

SqliteDriver::~SqliteDriver() = default;

std::string SqliteDriver::getName() const { return "sqlite"; }

} // namespace zorv
