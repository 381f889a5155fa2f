#include "zorv/query.h"

#include "zorv/databaseObject.h"
#include "zorv/oidObject.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/stringUtil.h"
#include "zorvcommon/trace.h"
#include "zorvmeta/type.h"
#include "zorvmeta/typeManager.h"

namespace zorv {

const std::string Query::TYPE_DELIMITER = "$";

std::string Query::getObjectsSql(Driver&, const Type&) const { return std::string(); }

Query::~Query() = default;

Query::Query(const Query& other) {
    for (const auto& p : other.params) params.emplace_back(static_cast<EnhancedTypeBase*>(p->clone()));
}

Query& Query::addParam(const EnhancedTypeBase& value) {
    std::unique_ptr<EnhancedTypeBase> copy(static_cast<EnhancedTypeBase*>(value.clone()));
    if (!copy) ZORV_LOG_THROW(ZorvIncorrectUsageException("A query value cannot be copied"));
    params.push_back(std::move(copy));
    return *this;
}

std::string Query::substituteQuery(std::string query, const Type& type, bool useSV) const {
    ZORV_DEBUGLOG(query + "$");
    std::vector<std::string> pieces;
    StringUtil::splitString(query, "$", pieces, false);
    ZORV_DEBUGLOG(StringUtil::joinStrings(pieces, "@"));
    // Even pieces (counted from 1) are references, except a last piece: its
    // dollar sign had no partner.
    for (size_t i = 1; i + 1 < pieces.size(); i += 2) pieces[i] = substituteReference(pieces[i], type, useSV);
    return StringUtil::joinStrings(pieces, "");
}

std::string Query::substituteReference(const std::string& reference, const Type& queried, bool useSV) const {
    if (reference.empty()) return "$";
    std::string className, classMeta, attrName, attrMeta;
    TypeManager::parseType(reference, className, classMeta, attrName, attrMeta);
    if (!TypeManager::hasType(className)) return reference;
    const Type& referenced = TypeManager::getType(className);
    const auto text = [](const MetadataHolder& h, const char* key) { return h.getMeta(key, true, true).getStringValue(); };

    std::string head;
    bool viewColumns = true;
    if (!classMeta.empty() && queried.hasMeta(classMeta, true, true)) {
        head = queried.getMeta(classMeta, true, true).toString();
    } else if (classMeta == "db.query.skip") {
        head.clear();
    } else if (referenced.isTypeOf<OidObject>()) {
        if (useSV && referenced.hasMeta("db.view.sv", true, true))
            head = text(referenced, "db.view.sv");
        else if (referenced.hasMeta("db.view.pv", true, true))
            head = text(referenced, "db.view.pv");
        else
            head = reference;
    } else if (referenced.isTypeOf<DatabaseObject>()) {
        head = text(referenced, "db.table");
        viewColumns = false;
    } else {
        return reference;
    }
    if (attrName.empty()) return head;

    std::string column = attrName;
    if (referenced.hasAttributeAll(attrName)) {
        const Attribute& a = referenced.getAttributeAll(attrName);
        if (!attrMeta.empty())
            column = a.getMeta(attrMeta, true, true).toString();
        else if (!viewColumns && a.hasMeta("db.column", true, true))
            column = text(a, "db.column");
        else if (viewColumns && a.hasMeta("db.viewColumn", true, true))
            column = text(a, "db.viewColumn");
    }
    return head + "." + column;
}

} // namespace zorv
