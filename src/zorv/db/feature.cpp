#include "zorv/db/feature.h"

#include "zorv/db/idSequenceFeature.h"
#include "zorv/db/mappingStatementsFeature.h"
#include "zorv/db/objectStatementsFeature.h"
#include "zorv/db/orStatementsFeature.h"

namespace zorv {

Feature::~Feature() = default;

// Function-local statics: a driver built in another unit's static
// initialiser may register its features before this unit is initialised.
const std::string& ObjectStatementsFeature::getName() {
    static const std::string name = "objectStatements";
    return name;
}
const std::string& ORStatementsFeature::getName() {
    static const std::string name = "orStatements";
    return name;
}
const std::string& MappingStatementsFeature::getName() {
    static const std::string name = "mappingStatements";
    return name;
}
std::string MappingStatementsFeature::getQueryObjectsStatement(const DbType&, const MetadataHolder&) const {
    return std::string();
}

const std::string& IdSequenceFeature::getName() {
    static const std::string name = "idSequence";
    return name;
}

} // namespace zorv
