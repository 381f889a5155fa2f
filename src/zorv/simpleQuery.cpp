/*
 * Turns a condition and an optional order into the parameters a driver's MappingStatementsFeature
 * builds a select from, either keys alone or whole rows, and keeps each built text in the
 * feature's QueryTexts, so a repeated query of the same class, kind and shape skips rebuilding it.
 */
#include "zorv/simpleQuery.h"

#include "zorv/feature/mappingStatementsFeature.h"
#include "zorv/types/dbTypeManager.h"
#include "zorvdb/driver.h"
#include "zorvmeta/typeManager.h"

namespace zorv {

SimpleQuery::SimpleQuery() : all(true) {}
// `all` reads the member `query`, already moved into because it is declared first, not the
// moved-from argument.
SimpleQuery::SimpleQuery(std::string condition, std::string sort)
    : query(std::move(condition)), all(query.empty()), sort(std::move(sort)) {}
SimpleQuery::SimpleQuery(const SimpleQuery& other)
    : Query(other), query(other.query), all(other.all), sort(other.sort) {}
SimpleQuery::~SimpleQuery() = default;

MetadataHolder SimpleQuery::parameters(const Type& type) const {
    MetadataHolder params;
    if (all)
        params["db.query.predef.all"].setBoolValue(true);
    else
        params["db.query.where"].setStringValue(substituteQuery(query, type, false));
    if (!sort.empty()) params["db.query.orderBy"].setStringValue(substituteQuery(sort, type, false));
    return params;
}

// For example, condition "a" with sort "b" gives "1:ab", while condition "ab" with no sort gives
// "2:ab".
std::string SimpleQuery::shapeOf(const std::string& condition, const std::string& sort) {
    // The condition's length first: either text may hold any character, so
    // no separator alone could tell where the condition ends.
    std::string shape = std::to_string(condition.size());
    shape += ':';
    shape += condition;
    shape += sort;
    return shape;
}

std::string SimpleQuery::statement(Driver& driver, const Type& type, bool objects) const {
    const DbType& dbType = DbTypeManager::getDbType(type);
    const auto& feature = driver.getFeature<MappingStatementsFeature>();
    const std::string shape = shapeOf(query, sort);
    // The registration count is part of the lookup, so a text kept before further types were
    // registered is not found again.
    const unsigned long generation = TypeManager::registrations();
    QueryTexts& kept = feature.getQueryTexts();
    std::string text;
    // A kept text returns before parameters() substitutes anything.
    if (kept.find(dbType, objects, shape, generation, text)) return text;
    text = objects ? feature.getQueryObjectsStatement(dbType, parameters(type))
                   : feature.getQueryStatement(dbType, parameters(type));
    kept.keep(dbType, objects, shape, generation, text);
    return text;
}

std::string SimpleQuery::getSql(Driver& driver, const Type& type) const { return statement(driver, type, false); }

std::string SimpleQuery::getObjectsSql(Driver& driver, const Type& type) const {
    return statement(driver, type, true);
}

} // namespace zorv
