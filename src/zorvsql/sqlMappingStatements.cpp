/*
 * Answers the mapping statement feature by sending each request to the SQL builder, or to the
 * object statements when the class is object-mapped. The five fixed statements are built once and
 * kept by the builder under this object's address and a text kind; their metadata and flag
 * arguments are ignored. Create scripts pass through the builder's forScript with the given
 * parameters. Drop scripts are returned as built. Query texts are built on every call.
 */
#include "zorvsql/sqlMappingStatements.h"

#include "zorv/types/dbType.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

namespace {
// True only for classes mapped as object types; every other mapping goes to the builder's
// relational tables and views.
bool isObject(const DbType& t) { return t.getMappingType() == DbType::MAPPING_OBJECT; }

// What a kept text is, per owner.
enum TextKind { SELECT_TYPE, SELECT_SERIAL, NEXT_OID, NEXT_SERIAL, CLAIM_SERIAL };
} // namespace

const std::string& SqlMappingStatements::getSelectTypeStatement(const MetadataHolder&, bool) const {
    // The lambda runs only when nothing is kept yet under this owner and kind; later calls return
    // the kept text by reference without rebuilding it.
    return sql.remember(this, SELECT_TYPE, [this] { return sql.selectOidColumn("className"); });
}
const std::string& SqlMappingStatements::getSelectSerialIdStatement(const MetadataHolder&, bool) const {
    return sql.remember(this, SELECT_SERIAL, [this] { return sql.selectOidColumn("serialId"); });
}
const std::string& SqlMappingStatements::getNextOidStatement(const MetadataHolder&, bool) const {
    return sql.remember(this, NEXT_OID, [this] { return sql.nextSequenceValue("oid"); });
}
const std::string& SqlMappingStatements::getNextSerialIdStatement(const MetadataHolder&, bool) const {
    return sql.remember(this, NEXT_SERIAL, [this] { return sql.nextSequenceValue("serial"); });
}
const std::string& SqlMappingStatements::getClaimSerialIdStatement(const MetadataHolder&, bool) const {
    return sql.remember(this, CLAIM_SERIAL, [this] { return sql.claimSerialId(); });
}
// Sequences are the create script's head and the drop script's tail; the create tail and the drop
// head add nothing.
std::vector<std::string> SqlMappingStatements::getCreateScriptHead(const MetadataHolder& params) const {
    return sql.forScript(sql.createSequences(), params);
}
std::vector<std::string> SqlMappingStatements::getCreateScriptTail(const MetadataHolder&) const { return {}; }
std::vector<std::string> SqlMappingStatements::getDropScriptHead(const MetadataHolder&) const { return {}; }
std::vector<std::string> SqlMappingStatements::getDropScriptTail(const MetadataHolder&) const {
    return sql.dropSequences();
}
// Tables, then the single-class views (with an object-mapped class's own
// views), then the polymorphic views.
std::vector<std::string> SqlMappingStatements::getCreateTypeScript1(const DbType& t,
                                                                    const MetadataHolder& params) const {
    return sql.forScript(isObject(t) ? objects.createTypeTables(t) : sql.createTable(t), params);
}
std::vector<std::string> SqlMappingStatements::getCreateTypeScript2(const DbType& t,
                                                                    const MetadataHolder& params) const {
    return sql.forScript(isObject(t) ? objects.createTypeViews(t) : sql.createSingleView(t), params);
}
std::vector<std::string> SqlMappingStatements::getCreateTypeScript3(const DbType& t,
                                                                    const MetadataHolder& params) const {
    // Polymorphic views come from the builder for both kinds of mapping, an object-mapped class's
    // included.
    return sql.forScript(sql.createPolymorphicView(t), params);
}
// Drop steps skip forScript and ignore the parameters; each mirrors the create step with the same
// number.
std::vector<std::string> SqlMappingStatements::getDropTypeScript1(const DbType& t, const MetadataHolder&) const {
    return isObject(t) ? objects.dropTypeTables(t) : sql.dropTable(t);
}
std::vector<std::string> SqlMappingStatements::getDropTypeScript2(const DbType& t, const MetadataHolder&) const {
    return isObject(t) ? objects.dropTypeViews(t) : sql.dropSingleView(t);
}
std::vector<std::string> SqlMappingStatements::getDropTypeScript3(const DbType& t, const MetadataHolder&) const {
    return sql.dropPolymorphicView(t);
}
// Not kept: the text depends on params and is rebuilt per call; the objects variant differs only
// by passing true to the builder's query.
std::string SqlMappingStatements::getQueryStatement(const DbType& t, const MetadataHolder& params) const {
    return sql.query(t, params);
}
std::string SqlMappingStatements::getQueryObjectsStatement(const DbType& t, const MetadataHolder& params) const {
    return sql.query(t, params, true);
}

} // namespace zorv
