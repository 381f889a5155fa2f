#include "zorvpg/pgDriver.h"

namespace zorv {

PgDriver::PgDriver() {
    setFeature<MappingStatementsFeature>(&mappingStatements);
    setFeature<ORStatementsFeature>(&orStatements);
    setFeature<ObjectStatementsFeature>(&objectStatements);
    setFeature<IdSequenceFeature>(&idSequence);
}

PgDriver::~PgDriver() = default;

std::string PgDriver::getName() const { return "postgresql"; }

} // namespace zorv
