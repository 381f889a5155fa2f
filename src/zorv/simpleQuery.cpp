#include "zorv/simpleQuery.h"

#include "zorv/feature/mappingStatementsFeature.h"
#include "zorv/types/dbTypeManager.h"
#include "zorvdb/driver.h"

namespace zorv {

SimpleQuery::SimpleQuery() : all(true) {}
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

std::string SimpleQuery::getSql(Driver& driver, const Type& type) const {
    const DbType& dbType = DbTypeManager::getDbType(type);
    const auto& feature = driver.getFeature<MappingStatementsFeature>();
    return feature.getQueryStatement(dbType, parameters(type));
}

std::string SimpleQuery::getObjectsSql(Driver& driver, const Type& type) const {
    const DbType& dbType = DbTypeManager::getDbType(type);
    const auto& feature = driver.getFeature<MappingStatementsFeature>();
    return feature.getQueryObjectsStatement(dbType, parameters(type));
}

} // namespace zorv
