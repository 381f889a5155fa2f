/*
 * Answers the driver's statement and script calls through the shared SqlBuilder, turning to
 * PgObjectStatements only for a type whose mapping is MAPPING_OBJECT, and then only for its table
 * and single view. The five id statements depend on their kind alone, so each is handed to the
 * builder's remember as a lambda, keyed by this object and a TextKind. Create scripts pass through
 * forScript, which adds IF NOT EXISTS when the params carry ScriptsGenerator::ifMissingKey; drop
 * scripts are returned as built.
 */
#include "zorvpg/pgStatements.h"

#include "zorv/types/dbType.h"

namespace zorv {

namespace {
bool isObject(const DbType& t) { return t.getMappingType() == DbType::MAPPING_OBJECT; }

// What a kept text is, per owner.
enum TextKind { SELECT_TYPE, SELECT_SERIAL, NEXT_OID, NEXT_SERIAL, CLAIM_SERIAL };
} // namespace

std::string PgMappingStatements::getSelectTypeStatement(const MetadataHolder&, bool) const {
    // Params and flag are unused: the text is the same on every call, which is what makes keeping
    // one copy per kind sound.
    return sql.remember(this, SELECT_TYPE, [this] { return sql.selectOidColumn("className"); });
}
std::string PgMappingStatements::getSelectSerialIdStatement(const MetadataHolder&, bool) const {
    return sql.remember(this, SELECT_SERIAL, [this] { return sql.selectOidColumn("serialId"); });
}
std::string PgMappingStatements::getNextOidStatement(const MetadataHolder&, bool) const {
    return sql.remember(this, NEXT_OID, [this] { return sql.nextSequenceValue("oid"); });
}
std::string PgMappingStatements::getNextSerialIdStatement(const MetadataHolder&, bool) const {
    return sql.remember(this, NEXT_SERIAL, [this] { return sql.nextSequenceValue("serial"); });
}
std::string PgMappingStatements::getClaimSerialIdStatement(const MetadataHolder&, bool) const {
    return sql.remember(this, CLAIM_SERIAL, [this] { return sql.claimSerialId(); });
}
std::vector<std::string> PgMappingStatements::getCreateScriptHead(const MetadataHolder& params) const {
    return sql.forScript(sql.createSequences(), params);
}
std::vector<std::string> PgMappingStatements::getCreateScriptTail(const MetadataHolder&) const { return {}; }
std::vector<std::string> PgMappingStatements::getDropScriptHead(const MetadataHolder&) const { return {}; }
std::vector<std::string> PgMappingStatements::getDropScriptTail(const MetadataHolder&) const {
    return sql.dropSequences();
}
// Tables (object types' inheriting their parents'), then the single-class
// views, then the polymorphic views.
std::vector<std::string> PgMappingStatements::getCreateTypeScript1(const DbType& t, const MetadataHolder& params) const {
    return sql.forScript(isObject(t) ? objects.createTable(t) : sql.createTable(t), params);
}
std::vector<std::string> PgMappingStatements::getCreateTypeScript2(const DbType& t, const MetadataHolder& params) const {
    return sql.forScript(isObject(t) ? objects.createSingleView(t) : sql.createSingleView(t), params);
}
std::vector<std::string> PgMappingStatements::getCreateTypeScript3(const DbType& t, const MetadataHolder& params) const {
    // Object types also get the builder's polymorphic view, a UNION ALL over the single views of
    // the family's members; it is empty unless the type is oid-managed and not excluded from
    // scripts.
    return sql.forScript(sql.createPolymorphicView(t), params);
}
std::vector<std::string> PgMappingStatements::getDropTypeScript1(const DbType& t, const MetadataHolder&) const {
    return isObject(t) ? objects.dropTable(t) : sql.dropTable(t);
}
std::vector<std::string> PgMappingStatements::getDropTypeScript2(const DbType& t, const MetadataHolder&) const {
    return sql.dropSingleView(t);
}
std::vector<std::string> PgMappingStatements::getDropTypeScript3(const DbType& t, const MetadataHolder&) const {
    return sql.dropPolymorphicView(t);
}
std::string PgMappingStatements::getQueryStatement(const DbType& t, const MetadataHolder& params) const {
    return sql.query(t, params);
}
std::string PgMappingStatements::getQueryObjectsStatement(const DbType& t, const MetadataHolder& params) const {
    // True adds the row attributes after the key to the selected keys; with db.query.from set, the
    // builder throws ZorvNotSupportedException instead.
    return sql.query(t, params, true);
}

} // namespace zorv
