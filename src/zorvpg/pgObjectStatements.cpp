/*
 * Builds PostgreSQL's table script for an object-mapped type: a single CREATE TABLE with the
 * type's persistent attributes and its own primary key on the object id, declaring the id column
 * only for a type without parents and naming each parent's table in INHERITS; the drop is one
 * cascading statement.
 */
#include "zorvpg/pgObjectStatements.h"

#include "zorv/types/dbType.h"
#include "zorv/types/objectMappingStrategy.h"
#include "zorvcommon/stringUtil.h"

namespace zorv {

std::vector<std::string> PgObjectStatements::createTypeTables(const DbType& t) const {
    const ObjectMappingStrategy& s = t.getObjectMappingStrategy();
    const std::vector<const ObjectMappingStrategy*> parents = s.getParentStrategies();
    const std::string oidCol = sql.quote(SqlBuilder::columnOf(s.getOidColumn()));
    // The object id column comes from the parents when there are some;
    // primary keys are not inherited, so every table declares its own.
    std::vector<std::string> defs;
    if (parents.empty()) defs.push_back(oidCol + " BIGINT NOT NULL");
    for (const Attribute* a : s.getPersistentAttributes())
        defs.push_back(sql.quote(SqlBuilder::columnOf(*a)) + " " + sql.columnType(*a));
    defs.push_back("PRIMARY KEY (" + oidCol + ")");
    std::string text = "CREATE TABLE " + sql.quote(objectTypeOf(t)) + " (" + StringUtil::joinStrings(defs, ", ") + ")";
    if (!parents.empty()) {
        std::vector<std::string> inherited;
        for (const ObjectMappingStrategy* p : parents) inherited.push_back(sql.quote(objectTypeOf(p->getDbType())));
        // E.g. a type T with attribute a and parents P and Q gives CREATE TABLE T (a ..., PRIMARY
        // KEY (oid)) INHERITS (P, Q), each name quoted.
        text += " INHERITS (" + StringUtil::joinStrings(inherited, ", ") + ")";
    }
    return {text};
}

std::vector<std::string> PgObjectStatements::dropTypeTables(const DbType& t) const {
    return {"DROP TABLE IF EXISTS " + sql.quote(objectTypeOf(t)) + " CASCADE"};
}

} // namespace zorv
