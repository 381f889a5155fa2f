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
    // The driver reads a text up to its first NUL: the statement would look
    // for the shorter text instead.
    if (value.holdsNul())
        ZORV_LOG_THROW(
            ZorvIncorrectUsageException("A query value holds a NUL character, which the database cannot compare"));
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

namespace {

// Metadata keys whose values the schema scripts create as quoted,
// case-kept names; substitution writes them the same way. Other keys (an
// alias such as "db.query.skip") are the application's text, written as is.
bool namesSchemaObject(const std::string& key) {
    return key == "db.table" || key == "db.view.sv" || key == "db.view.pv" || key == "db.type" ||
           key == "db.column" || key == "db.viewColumn";
}

std::string quoted(const std::string& name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

// The value of `key` on `holder`, quoted when it names a schema object.
std::string nameUnder(const MetadataHolder& holder, const std::string& key) {
    const std::string value = holder.getMeta(key, true, true).toString();
    return namesSchemaObject(key) ? quoted(value) : value;
}

} // namespace

std::string Query::substituteReference(const std::string& reference, const Type& queried, bool useSV) const {
    if (reference.empty()) return "$";
    std::string className, classMeta, attrName, attrMeta;
    TypeManager::parseType(reference, className, classMeta, attrName, attrMeta);
    if (!TypeManager::hasType(className)) return reference;
    const Type& referenced = TypeManager::getType(className);

    std::string head;
    bool viewColumns = true;
    if (!classMeta.empty() && queried.hasMeta(classMeta, true, true)) {
        head = nameUnder(queried, classMeta);
    } else if (classMeta == "db.query.skip") {
        head.clear();
    } else if (referenced.isTypeOf<OidObject>()) {
        if (useSV && referenced.hasMeta("db.view.sv", true, true))
            head = nameUnder(referenced, "db.view.sv");
        else if (referenced.hasMeta("db.view.pv", true, true))
            head = nameUnder(referenced, "db.view.pv");
        else
            head = reference;
    } else if (referenced.isTypeOf<DatabaseObject>()) {
        head = nameUnder(referenced, "db.table");
        viewColumns = false;
    } else {
        return reference;
    }
    if (attrName.empty()) return head;

    std::string column = attrName;
    if (referenced.hasAttributeAll(attrName)) {
        const Attribute& a = referenced.getAttributeAll(attrName);
        if (!attrMeta.empty())
            column = nameUnder(a, attrMeta);
        else if (!viewColumns && a.hasMeta("db.column", true, true))
            column = nameUnder(a, "db.column");
        else if (viewColumns && a.hasMeta("db.viewColumn", true, true))
            column = nameUnder(a, "db.viewColumn");
    }
    return head + "." + column;
}

} // namespace zorv
