/*
 * Answers the driver's statement requests by delegating to the SQL builder, and for object-mapped
 * types also to the object statements. Each single text is fetched through sql.remember, keyed by
 * this object and a TextKind, with a lambda that builds the text. Schema scripts come as a head,
 * three per-type steps and a tail. Create scripts pass through sql.forScript with the caller's
 * parameters, while drop scripts return the builder's texts directly. The MetadataHolder and flag
 * given to the single-text getters are never read.
 */
#include "zorvsqlite/sqliteStatements.h"

#include "zorv/types/dbType.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvsqlite/sqliteSqlBuilder.h"

namespace zorv {

namespace {
// A type takes the object-mapped path only when its mapping is MAPPING_OBJECT; every other mapping
// takes the relational path.
bool isObject(const DbType& t) { return t.getMappingType() == DbType::MAPPING_OBJECT; }

// What a kept text is, per owner.
enum TextKind { SELECT_TYPE, SELECT_SERIAL, NEXT_OID, NEXT_SERIAL, CLAIM_SERIAL };
} // namespace

std::string SqliteMappingStatements::getSelectTypeStatement(const MetadataHolder&, bool) const {
    // The TextKind passed tells this getter's text apart from the other four that use this same
    // owner.
    return sql.remember(this, SELECT_TYPE, [this] { return sql.selectOidColumn("className"); });
}
std::string SqliteMappingStatements::getSelectSerialIdStatement(const MetadataHolder&, bool) const {
    return sql.remember(this, SELECT_SERIAL, [this] { return sql.selectOidColumn("serialId"); });
}
std::string SqliteMappingStatements::getNextOidStatement(const MetadataHolder&, bool) const {
    return sql.remember(this, NEXT_OID, [this] { return sql.nextSequenceValue("oid"); });
}
std::string SqliteMappingStatements::getNextSerialIdStatement(const MetadataHolder&, bool) const {
    return sql.remember(this, NEXT_SERIAL, [this] { return sql.nextSequenceValue("serial"); });
}
std::string SqliteMappingStatements::getClaimSerialIdStatement(const MetadataHolder&, bool) const {
    return sql.remember(this, CLAIM_SERIAL, [this] { return sql.claimSerialId(); });
}
std::vector<std::string> SqliteMappingStatements::getCreateScriptHead(const MetadataHolder& params) const {
    // The sequence table is made in the head, ahead of every type's tables.
    return sql.forScript(sql.createSequences(), params);
}
// SQLite needs nothing after the types are created nor before they are dropped; the sequence table
// goes away in the drop tail.
std::vector<std::string> SqliteMappingStatements::getCreateScriptTail(const MetadataHolder&) const { return {}; }
std::vector<std::string> SqliteMappingStatements::getDropScriptHead(const MetadataHolder&) const { return {}; }
std::vector<std::string> SqliteMappingStatements::getDropScriptTail(const MetadataHolder&) const {
    return sql.dropSequences();
}
// Object-mapped classes: data tables, then their views; relational classes:
// tables, then the single-class views, then the polymorphic views.
std::vector<std::string> SqliteMappingStatements::getCreateTypeScript1(const DbType& t,
                                                                       const MetadataHolder& params) const {
    // Step 1: object-mapped types get their data table, all others their relational table.
    return sql.forScript(isObject(t) ? objects.createDataTable(t) : sql.createTable(t), params);
}
std::vector<std::string> SqliteMappingStatements::getCreateTypeScript2(const DbType& t,
                                                                       const MetadataHolder& params) const {
    // Relational types get only their single-class view in this step.
    if (!isObject(t)) return sql.forScript(sql.createSingleView(t), params);
    // Object-mapped types get the object view first, with the single view appended after it.
    std::vector<std::string> script = objects.createObjectView(t);
    for (std::string& s : objects.createSingleView(t)) script.push_back(std::move(s));
    return sql.forScript(std::move(script), params);
}
std::vector<std::string> SqliteMappingStatements::getCreateTypeScript3(const DbType& t,
                                                                       const MetadataHolder& params) const {
    return sql.forScript(sql.createPolymorphicView(t), params);
}
std::vector<std::string> SqliteMappingStatements::getDropTypeScript1(const DbType& t, const MetadataHolder&) const {
    return isObject(t) ? objects.dropDataTable(t) : sql.dropTable(t);
}
std::vector<std::string> SqliteMappingStatements::getDropTypeScript2(const DbType& t, const MetadataHolder&) const {
    if (!isObject(t)) return sql.dropSingleView(t);
    // The single view is dropped before the object view, the reverse of their order in step 2.
    std::vector<std::string> script = sql.dropSingleView(t);
    for (std::string& s : objects.dropObjectView(t)) script.push_back(std::move(s));
    return script;
}
std::vector<std::string> SqliteMappingStatements::getDropTypeScript3(const DbType& t, const MetadataHolder&) const {
    // Step 3 removes what step 3 of creation made, for either mapping.
    return sql.dropPolymorphicView(t);
}
std::string SqliteMappingStatements::getQueryStatement(const DbType& t, const MetadataHolder& params) const {
    return sql.query(t, params);
}
std::string SqliteMappingStatements::getQueryObjectsStatement(const DbType& t, const MetadataHolder& params) const {
    // The same query as getQueryStatement, with true passed as the builder's third argument.
    return sql.query(t, params, true);
}

} // namespace zorv
