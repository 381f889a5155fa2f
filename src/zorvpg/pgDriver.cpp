#include "zorvpg/pgDriver.h"

namespace zorv {

PgDriver::PgDriver() {
    setFeature<MappingStatementsFeature>(&mappingStatements);
    setFeature<ORStatementsFeature>(&orStatements);
    setFeature<ObjectStatementsFeature>(&objectStatements);
}

PgDriver::~PgDriver() = default;

std::string PgDriver::getName() const { return "postgresql"; }

} // namespace zorv
