/*
 * Gives the out-of-line parts of the statement features: their names, kept as function-local
 * statics, and the default behaviour of id sequences. nextValues draws an object id and then a
 * serial id through two nextValue calls; drawing values already at hand or while a statement is
 * bound is not offered by default. The sequence block size comes from driver metadata.
 */
#include "zorv/feature/feature.h"

#include "zorv/feature/idSequenceFeature.h"
#include "zorv/feature/mappingStatementsFeature.h"
#include "zorv/feature/objectStatementsFeature.h"
#include "zorv/feature/orStatementsFeature.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvdb/driver.h"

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
// By default no text is offered, as an empty string.
std::string MappingStatementsFeature::getQueryObjectsStatement(const DbType&, const MetadataHolder&) const {
    return std::string();
}

const std::string& IdSequenceFeature::getName() {
    static const std::string name = "idSequence";
    return name;
}

// If the second draw throws, objectId already holds its new value.
void IdSequenceFeature::nextValues(Connection& conn, unsigned long& objectId, unsigned long& serialId) const {
    objectId = nextValue(conn, OBJECT_ID);
    serialId = nextValue(conn, SERIAL_ID);
}

// Returns false and leaves both outputs untouched.
bool IdSequenceFeature::nextValuesAtHand(Connection&, unsigned long&, unsigned long&) const { return false; }

unsigned long IdSequenceFeature::nextValueWhileBinding(Cursor&, Sequence) const {
    ZORV_LOG_THROW(ZorvNotSupportedException("This id sequence draws no values while a statement is bound"));
}

// Without the metadata the size is 100; metadata that is present must be an INT of at least 1, so
// 0 or a text value raises ZorvIncorrectUsageException.
int IdSequenceFeature::blockSize(const Driver& driver) {
    static const char* const key = "db.sequence.blockSize";
    if (!driver.hasMeta(key, true, true)) return 100;
    const Metadata& m = driver.getMeta(key, true, true);
    if (m.getType() != Metadata::INT || m.getIntValue() < 1)
        ZORV_LOG_THROW(ZorvIncorrectUsageException(std::string("Metadata ") + key + " must be an INT of at least 1"));
    return m.getIntValue();
}

} // namespace zorv
