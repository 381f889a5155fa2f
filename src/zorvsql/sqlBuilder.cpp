#include "zorvsql/sqlBuilder.h"

#include <cstdint>

#include "zorv/oidObject.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/stringUtil.h"
#include "zorvcommon/trace.h"
#include "zorvmeta/type.h"
#include "zorvmeta/typeManager.h"

namespace zorv {

namespace {

std::string metaText(const MetadataHolder& h, const char* key) { return h.getMeta(key, true, true).getStringValue(); }

// The tables that hold a class's rows: its own (when it has one), then its
// relational ancestors', in that order.
std::vector<const DbType*> tablesOf(const DbType& type) {
    std::vector<const DbType*> tables;
    if (type.getMappingType() != DbType::MAPPING_FILTERED) tables.push_back(&type);
    for (const DbType* p : type.getAllParents()) tables.push_back(p);
    return tables;
}

// Which of those tables stores an attribute's value (keys are in all of them;
// the first one serves).
size_t tableIndexOf(const std::vector<const DbType*>& tables, const Attribute* a) {
    for (size_t i = 0; i < tables.size(); ++i)
        for (const auto& c : tables[i]->getORMappingStrategy().getMappedAttributes())
            if (c.first == a) return i;
    ZORV_LOG_THROW(ZorvMetadataException("db.column", a->getMetaPlace(), "No table stores the attribute"));
}

} // namespace

SqlBuilder::~SqlBuilder() = default;

std::string SqlBuilder::columnType(const Attribute& a) const {
    const Type& t = a.getType();
    const Type* inner = t.hasMeta("zorv.enhancedType.innerType", true, true)
                            ? static_cast<const Type*>(t.getMeta("zorv.enhancedType.innerType").getPointerValue())
                            : nullptr;
    switch ((inner != nullptr ? *inner : t).getDataType()) {
    case Type::ZORV_TYPE_FLOAT:
    case Type::ZORV_TYPE_DOUBLE:
    case Type::ZORV_TYPE_LONGDOUBLE:
    case Type::ZORV_TYPE_EFLOAT:
    case Type::ZORV_TYPE_EDOUBLE:
    case Type::ZORV_TYPE_ELDOUBLE:
        return floatingColumnType();
    case Type::ZORV_TYPE_STRING:
    case Type::ZORV_TYPE_WSTRING:
    case Type::ZORV_TYPE_ESTRING:
    case Type::ZORV_TYPE_EWSTRING:
        if (a.hasMeta("db.type.length", true, true))
            return "VARCHAR(" + std::to_string(a.getMeta("db.type.length").getIntValue()) + ")";
        return "TEXT";
    default:
        return "BIGINT";
    }
}

const std::string* SqlBuilder::findKept(const void* owner, int kind) const {
    // The slots first, without a lock: an empty slot ends the search.
    const size_t home = slotOf(owner, kind);
    for (size_t i = 0; i < keptSlotCount; ++i) {
        const KeptSlot& slot = keptSlots[(home + i) & (keptSlotCount - 1)];
        const std::string* text = slot.text.load(std::memory_order_acquire);
        if (text == nullptr) break;
        if (slot.owner.load(std::memory_order_relaxed) == owner && slot.kind.load(std::memory_order_relaxed) == kind)
            return text;
    }
    // Not there (yet, or the slots were full): the map knows every kept text.
    ReadGuard<RWLock> g(textsLock);
    auto it = texts.find(std::make_pair(owner, kind));
    return it != texts.end() ? &it->second : nullptr;
}

const std::string& SqlBuilder::keep(const void* owner, int kind, std::string text) const {
    WriteGuard<RWLock> g(textsLock);
    const auto kept = texts.emplace(std::make_pair(owner, kind), std::move(text));
    const std::string& result = kept.first->second;
    // Half the slots at most, so that searches stay short.
    if (kept.second && keptSlotsUsed < keptSlotCount / 2) {
        size_t i = slotOf(owner, kind);
        while (keptSlots[i].text.load(std::memory_order_relaxed) != nullptr) i = (i + 1) & (keptSlotCount - 1);
        keptSlots[i].owner.store(owner, std::memory_order_relaxed);
        keptSlots[i].kind.store(kind, std::memory_order_relaxed);
        keptSlots[i].text.store(&result, std::memory_order_release); // published last
        ++keptSlotsUsed;
    }
    return result;
}

std::string SqlBuilder::quote(const std::string& identifier) const {
    std::string q = "\"";
    for (char c : identifier) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

std::string SqlBuilder::literal(const std::string& text) const {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'') q += '\'';
        q += c;
    }
    return q + "'";
}

SqlBuilder::LockMode SqlBuilder::lockModeOf(const MetadataHolder& params) {
    // A load that locks nothing, the common case, is told by its bag alone.
    static const MetadataHolder* const unlocked = &MappingStrategy::selectOptions(true, false);
    if (&params == unlocked) return LOCK_NONE;
    bool wait = true, lock = false;
    // The mapping's own bags, known without a lookup by key.
    if (MappingStrategy::decodeSelectOptions(params, wait, lock)) return !lock ? LOCK_NONE : wait ? LOCK_WAIT : LOCK_NOWAIT;
    if (!params.hasFeature("db.select.lock")) return LOCK_NONE;
    return params.hasFeature("db.select.nowait") ? LOCK_NOWAIT : LOCK_WAIT;
}

std::string SqlBuilder::tableOf(const DbType& t) { return metaText(t.getType(), "db.table"); }
std::string SqlBuilder::columnOf(const Attribute& a) { return metaText(a, "db.column"); }
std::string SqlBuilder::viewColumnOf(const Attribute& a) { return metaText(a, "db.viewColumn"); }
std::string SqlBuilder::indexNameOf(const std::string& table, const Attribute& a) {
    return table + "_" + metaText(a, "db.index");
}
std::string SqlBuilder::svOf(const DbType& t) { return metaText(t.getType(), "db.view.sv"); }
std::string SqlBuilder::pvOf(const DbType& t) { return metaText(t.getType(), "db.view.pv"); }

bool SqlBuilder::hasViews(const DbType& t) { return t.isOidManaged() && !ScriptsGenerator::isExcluded(t.getType()); }

std::string SqlBuilder::keyCondition(const DbType& type, const std::string& alias) const {
    std::vector<std::string> parts;
    for (const Attribute* k : type.getKeyAttributes())
        parts.push_back((alias.empty() ? "" : alias + ".") + quote(columnOf(*k)) + " = ?");
    return StringUtil::joinStrings(parts, " AND ");
}

std::string SqlBuilder::insert(const ORMappingStrategy& s) const {
    std::vector<std::string> cols, marks;
    for (const auto& c : s.getMappedAttributes()) {
        cols.push_back(quote(columnOf(*c.first)));
        marks.push_back("?");
    }
    return "INSERT INTO " + quote(tableOf(s.getDbType())) + " (" + StringUtil::joinStrings(cols, ", ") +
           ") VALUES (" + StringUtil::joinStrings(marks, ", ") + ")";
}

std::string SqlBuilder::update(const ORMappingStrategy& s, const ORMappingStrategy::ColumnList& columns) const {
    std::vector<std::string> sets;
    for (const auto& c : columns)
        if (c.second != ORMappingStrategy::COLSOURCE_INHERITEDPK) sets.push_back(quote(columnOf(*c.first)) + " = ?");
    return "UPDATE " + quote(tableOf(s.getDbType())) + " SET " + StringUtil::joinStrings(sets, ", ") + " WHERE " +
           keyCondition(s.getDbType());
}

const std::string& SqlBuilder::keptUpdate(const ORMappingStrategy& s, const ORMappingStrategy::ColumnList& columns) const {
    // The set as a mask over the strategy's column list; a list too long for
    // the mask, or columns not taken from it in its order, are not kept.
    const ORMappingStrategy::ColumnList& all = s.getMappedAttributes();
    constexpr size_t maskBits = 64;
    unsigned long long mask = 0;
    size_t next = 0;
    for (size_t i = 0; i < all.size() && next < columns.size() && i < maskBits; ++i)
        if (all[i] == columns[next]) {
            mask |= 1ull << i;
            ++next;
        }
    if (next != columns.size()) {
        std::string text = update(s, columns);
        WriteGuard<RWLock> g(textsLock);
        return *otherUpdateTexts.insert(std::move(text)).first;
    }
    const auto key = std::make_pair(static_cast<const void*>(&s), mask);
    {
        ReadGuard<RWLock> g(textsLock);
        auto it = updateTexts.find(key);
        if (it != updateTexts.end()) return it->second;
    }
    std::string text = update(s, columns);
    WriteGuard<RWLock> g(textsLock);
    return updateTexts.emplace(key, std::move(text)).first->second;
}

std::string SqlBuilder::remove(const ORMappingStrategy& s) const {
    const std::string table = quote(tableOf(s.getDbType()));
    return "DELETE FROM " + table + " WHERE " + keyCondition(s.getDbType()) + oidRowFirst(s.getDbType(), table);
}

std::string SqlBuilder::select(const ORMappingStrategy& s) const {
    std::vector<std::string> cols;
    for (const auto& c : s.getMappedAttributes()) cols.push_back(quote(columnOf(*c.first)));
    return "SELECT " + StringUtil::joinStrings(cols, ", ") + " FROM " + quote(tableOf(s.getDbType())) + " WHERE " +
           keyCondition(s.getDbType());
}

std::string SqlBuilder::viewSelect(const DbType& type, const char* id) const {
    std::vector<std::string> cols;
    for (const Attribute* a : type.getAllPersistentAttributes()) cols.push_back(quote(viewColumnOf(*a)));
    const Attribute& oid = TypeDesc<OidObject>::getType().getAttribute("oid");
    return "SELECT " + StringUtil::joinStrings(cols, ", ") + " FROM " + quote(pvOf(type)) + " WHERE " +
           quote(viewColumnOf(oid)) + " = " + id;
}

std::string SqlBuilder::lockedViewSelect(const DbType& type, LockMode mode) const {
    return viewSelect(type) + lockClause(mode);
}

std::string SqlBuilder::selectOidColumn(const std::string& attribute) const {
    const Type& t = TypeDesc<OidObject>::getType();
    return "SELECT " + quote(columnOf(t.getAttribute(attribute))) + " FROM " + quote(oidStore()) +
           " WHERE " + quote(columnOf(t.getAttribute("oid"))) + " = ?";
}

std::string SqlBuilder::claimSerialId() const {
    const Type& t = TypeDesc<OidObject>::getType();
    const std::string serial = quote(columnOf(t.getAttribute("serialId")));
    return "UPDATE " + quote(oidStore()) + " SET " + serial + " = ? WHERE " +
           quote(columnOf(t.getAttribute("oid"))) + " = ? AND " + sameValue(serial);
}

std::string SqlBuilder::oidStore() const {
    const DbType& oidObject = DbTypeManager::getDbType(TypeDesc<OidObject>::getType());
    if (oidObject.getMappingType() == DbType::MAPPING_OBJECT) return objectStore(oidObject);
    return tableOf(oidObject);
}

std::string SqlBuilder::objectStore(const DbType& type) const {
    return metaText(type.getType(), "db.type");
}

std::string SqlBuilder::sameValue(const std::string& column) const { return column + " IS NOT DISTINCT FROM ?"; }

std::string SqlBuilder::query(const DbType& type, const MetadataHolder& params, bool objects) const {
    const bool transient = type.getType().hasFeature("db.transient");
    const bool idBased = type.isOidManaged();
    std::vector<const Attribute*> selected;
    if (transient) {
        selected = type.getAllPersistentAttributes();
    } else {
        selected.assign(type.getKeyAttributes().begin(), type.getKeyAttributes().end());
        if (objects) {
            if (params.hasMeta("db.query.from", true, true))
                ZORV_LOG_THROW(ZorvNotSupportedException("Only simple queries read whole objects"));
            const auto& rest = type.getRowAttributesAfterKey();
            selected.insert(selected.end(), rest.begin(), rest.end());
        }
    }
    // Which of the joined tables a column comes from: the keys (in every
    // table) from the first; stored attributes from the table that holds them.
    const size_t keyCount = type.getKeyAttributes().size();

    if (params.hasMeta("db.query.from", true, true)) {
        // A free from-text: the columns by their view or table names.
        const bool viewCols = params.hasFeature("db.query.useViewCols");
        const std::string prefix = params.getString("db.query.colPrefix", "");
        std::vector<std::string> cols;
        for (const Attribute* a : selected)
            cols.push_back((prefix.empty() ? "" : prefix + ".") + quote(viewCols ? viewColumnOf(*a) : columnOf(*a)));
        return "SELECT " + StringUtil::joinStrings(cols, ", ") + " FROM " +
               params.getMeta("db.query.from", true, true).getStringValue();
    }

    // A simple query: id-based classes through their polymorphic view (all
    // subclasses included); key-based ones through their tables joined on
    // the key, named as the references name them.
    std::vector<std::string> cols;
    std::string from;
    if (idBased) {
        from = quote(pvOf(type));
        for (const Attribute* a : selected) cols.push_back(quote(pvOf(type)) + "." + quote(viewColumnOf(*a)));
    } else {
        const std::vector<const DbType*> tables = tablesOf(type);
        if (tables.empty())
            ZORV_LOG_THROW(ZorvNotSupportedException("Simple queries need a table or view of " +
                                                     type.getType().getQualifiedName()));
        const std::string first = quote(tableOf(*tables[0]));
        from = first;
        for (size_t i = 1; i < tables.size(); ++i) {
            std::vector<std::string> on;
            for (const Attribute* k : type.getKeyAttributes())
                on.push_back(first + "." + quote(columnOf(*k)) + " = " + quote(tableOf(*tables[i])) + "." +
                             quote(columnOf(*k)));
            from += " JOIN " + quote(tableOf(*tables[i])) + " ON " + StringUtil::joinStrings(on, " AND ");
        }
        for (size_t i = 0; i < selected.size(); ++i) {
            const Attribute* a = selected[i];
            const size_t t = transient || i >= keyCount ? tableIndexOf(tables, a) : 0;
            cols.push_back(quote(tableOf(*tables[t])) + "." + quote(columnOf(*a)));
        }
    }
    std::string text = "SELECT " + StringUtil::joinStrings(cols, ", ") + " FROM " + from;
    if (!params.hasFeature("db.query.predef.all"))
        text += " WHERE " + params.getMeta("db.query.where", true, true).getStringValue();
    if (params.hasMeta("db.query.orderBy", true, true))
        text += " ORDER BY " + params.getMeta("db.query.orderBy", true, true).getStringValue();
    return text;
}

std::vector<std::string> SqlBuilder::cascadeDelete(const std::string& child, const std::string& parent,
                                                   const std::string& match) const {
    return {"CREATE TRIGGER " + quote(cascadeNameOf(child, parent)) + " AFTER DELETE ON " + quote(parent) +
            " FOR EACH ROW BEGIN DELETE FROM " + quote(child) + " WHERE " + match + "; END"};
}

std::vector<std::string> SqlBuilder::forScript(std::vector<std::string> script, const MetadataHolder& params) const {
    if (params.hasFeature(ScriptsGenerator::ifMissingKey))
        for (std::string& statement : script) statement = createIfMissing(statement);
    return script;
}

std::string SqlBuilder::createIfMissing(const std::string& statement) const {
    for (const char* head : {"CREATE TABLE ", "CREATE INDEX ", "CREATE UNIQUE INDEX ", "CREATE VIEW ", "CREATE TRIGGER "}) {
        const std::string h(head);
        if (statement.compare(0, h.size(), h) == 0) return h + "IF NOT EXISTS " + statement.substr(h.size());
    }
    return statement;
}

std::vector<std::string> SqlBuilder::createTable(const DbType& type) const {
    const auto& s = type.getORMappingStrategy();
    if (!s.hasDbTable()) return {};
    std::vector<std::string> defs, keys;
    const bool oidKey = type.isOidManaged() && type.getKeyAttributes().size() == 1;
    for (const auto& c : s.getMappedAttributes()) {
        const bool key = type.getKeyAttributes().count(c.first) != 0;
        defs.push_back(quote(columnOf(*c.first)) + " " + (key && oidKey ? oidKeyColumnType(*c.first) : columnType(*c.first)) +
                       (key ? " NOT NULL" : ""));
    }
    for (const Attribute* k : type.getKeyAttributes()) keys.push_back(quote(columnOf(*k)));
    if (!keys.empty()) defs.push_back("PRIMARY KEY (" + StringUtil::joinStrings(keys, ", ") + ")");
    const std::string table = tableOf(type);
    std::vector<std::string> script{"CREATE TABLE " + quote(table) + " (" + StringUtil::joinStrings(defs, ", ") + ")"};
    // A key-identified object may be deleted through a base class that does
    // not know its stored class: the rows of the classes that extend this
    // table's rows go with it, in the same statement.
    for (const DbType* d : cascadeTargets(type)) {
        std::vector<std::string> match;
        for (const Attribute* k : type.getKeyAttributes())
            match.push_back(quote(columnOf(*k)) + " = OLD." + quote(columnOf(*k)));
        for (std::string& s : cascadeDelete(tableOf(*d), table, StringUtil::joinStrings(match, " AND ")))
            script.push_back(std::move(s));
    }
    for (const auto& c : s.getMappedAttributes()) {
        if (c.second != ORMappingStrategy::COLSOURCE_ATTR && c.second != ORMappingStrategy::COLSOURCE_INHERITED)
            continue;
        if (!c.first->hasMeta("db.index", true, true)) continue;
        script.push_back("CREATE INDEX " + quote(indexNameOf(table, *c.first)) + " ON " +
                         quote(table) + " (" + quote(columnOf(*c.first)) + ")");
    }
    return script;
}

std::vector<const DbType*> SqlBuilder::polymorphicMembers(const DbType& type) {
    std::vector<const Type*> family;
    TypeManager::topologicalSort(type.getType(), family);
    std::vector<const DbType*> members;
    for (const Type* t : family) {
        const DbType& d = DbTypeManager::getDbType(*t);
        if (hasViews(d)) members.push_back(&d);
    }
    return members;
}

bool SqlBuilder::holdsOnlyItsOwnRows(const DbType& type) {
    return type.getMappingType() != DbType::MAPPING_FILTERED && type.getType().getChildren().empty();
}

std::vector<std::string> SqlBuilder::createSingleView(const DbType& type) const {
    if (!hasViews(type)) return {};
    const std::vector<const DbType*> tables = tablesOf(type);
    std::vector<std::string> cols;
    for (const Attribute* a : type.getAllPersistentAttributes())
        cols.push_back("t" + std::to_string(tableIndexOf(tables, a)) + "." + quote(columnOf(*a)) + " AS " +
                       quote(viewColumnOf(*a)));
    // A class whose own table holds nothing but its own rows needs no class
    // filter: every row of that table is an object stored as the class. It is
    // joined as a hand-written join of its tables would be: its own table
    // drives, or the ancestor's table whose columns a query's condition
    // narrows (an index there serves a query over the class; without one
    // that table is read whole, as the hand-written join would read it).
    // Only the object-id table, which holds every class's rows, never
    // drives: its key in the join is written so that the planner uses no
    // index for it. Where the tables mix classes the filter is needed and
    // stays indexable: a query over a rare class takes the class-name index.
    // (A filter on a class that fills the table would send a planner without
    // statistics to that index, to visit every row twice.)
    const Attribute& className = TypeDesc<OidObject>::getType().getAttribute("className");
    const size_t classTable = tableIndexOf(tables, &className);
    const bool ownRowsOnly = holdsOnlyItsOwnRows(type);
    std::string from = quote(tableOf(*tables[0])) + " t0";
    for (size_t i = 1; i < tables.size(); ++i) {
        std::vector<std::string> on;
        for (const Attribute* k : type.getKeyAttributes()) {
            const std::string own = "t0." + quote(columnOf(*k));
            on.push_back((ownRowsOnly && i == classTable ? unindexed(own) : own) + " = t" + std::to_string(i) + "." +
                         quote(columnOf(*k)));
        }
        from += " JOIN " + quote(tableOf(*tables[i])) + " t" + std::to_string(i) + " ON " +
                StringUtil::joinStrings(on, " AND ");
    }
    // Only the rows stored exactly as this class.
    if (!ownRowsOnly)
        from += " WHERE t" + std::to_string(classTable) + "." + quote(columnOf(className)) + " = " +
                literal(type.getType().getQualifiedName());
    return {"CREATE VIEW " + quote(svOf(type)) + " AS SELECT " + StringUtil::joinStrings(cols, ", ") + " FROM " +
            from};
}

std::vector<std::string> SqlBuilder::createPolymorphicView(const DbType& type) const {
    if (!hasViews(type)) return {};
    std::vector<std::string> cols;
    for (const Attribute* a : type.getAllPersistentAttributes()) cols.push_back(quote(viewColumnOf(*a)));
    const std::string colList = StringUtil::joinStrings(cols, ", ");
    std::vector<std::string> selects;
    for (const DbType* d : polymorphicMembers(type)) selects.push_back("SELECT " + colList + " FROM " + quote(svOf(*d)));
    return {"CREATE VIEW " + quote(pvOf(type)) + " AS " + StringUtil::joinStrings(selects, " UNION ALL ")};
}

std::vector<std::string> SqlBuilder::dropTable(const DbType& type) const {
    if (!type.getORMappingStrategy().hasDbTable()) return {};
    std::vector<std::string> script{"DROP TABLE IF EXISTS " + quote(tableOf(type))};
    // After the table, which takes the cascades' triggers with it.
    for (const DbType* d : cascadeTargets(type))
        for (std::string& s : dropCascadeDelete(tableOf(*d), tableOf(type))) script.push_back(std::move(s));
    return script;
}

std::vector<const DbType*> SqlBuilder::cascadeTargets(const DbType& type) {
    std::vector<const DbType*> targets;
    if (type.isOidManaged()) return targets;
    for (const DbType* d : type.getVerticalDescendants())
        if (!ScriptsGenerator::isExcluded(d->getType()) && d->getORMappingStrategy().hasDbTable())
            targets.push_back(d);
    return targets;
}

std::vector<std::string> SqlBuilder::dropSingleView(const DbType& type) const {
    if (!hasViews(type)) return {};
    return {"DROP VIEW IF EXISTS " + quote(svOf(type))};
}

std::vector<std::string> SqlBuilder::dropPolymorphicView(const DbType& type) const {
    if (!hasViews(type)) return {};
    return {"DROP VIEW IF EXISTS " + quote(pvOf(type))};
}

} // namespace zorv
