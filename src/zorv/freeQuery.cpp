/*
 * Builds the select of a free query by substituting the class's references into the from-text and
 * handing it to the driver's mapping statements feature, together with the column prefix and the
 * view-column flag, as named metadata. The feature writes the final statement.
 */
#include "zorv/freeQuery.h"

#include "zorv/feature/mappingStatementsFeature.h"
#include "zorv/types/dbTypeManager.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/stringUtil.h"
#include "zorvcommon/trace.h"
#include "zorvdb/driver.h"

namespace zorv {

FreeQuery::FreeQuery(std::string from, const std::string& prefix, bool useViewColumns)
    : query(std::move(from)), prefix(prefix), useViewColumns(useViewColumns) {
    // The prefix reaches the statement as it is: only an identifier may.
    if (!prefix.empty() && !StringUtil::isPlainIdentifier(prefix))
        ZORV_LOG_THROW(ZorvIncorrectUsageException("A column prefix must be a plain identifier: " + prefix));
}
FreeQuery::FreeQuery(const FreeQuery& other)
    : Query(other), query(other.query), prefix(other.prefix), useViewColumns(other.useViewColumns) {}
FreeQuery::~FreeQuery() = default;

std::string FreeQuery::getSql(Driver& driver, const Type& type) const {
    const std::string from = substituteQuery(query, type, false);
    const DbType& dbType = DbTypeManager::getDbType(type);
    const auto& feature = driver.getFeature<MappingStatementsFeature>();
    MetadataHolder params;
    params["db.query.from"].setStringValue(from);
    // An empty prefix sets no key at all, so the driver sees no prefix rather than an empty one.
    if (!prefix.empty()) params["db.query.colPrefix"].setStringValue(prefix);
    // Unlike the prefix, this flag is always set, false included.
    params["db.query.useViewCols"].setBoolValue(useViewColumns);
    return feature.getQueryStatement(dbType, params);
}

} // namespace zorv
