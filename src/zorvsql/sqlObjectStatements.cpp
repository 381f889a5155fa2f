/*
 * Builds the statements and single-class view of object-mapped classes, whose rows live in the
 * table named by the class's db.type metadata and are found by its key attributes. Insert, update,
 * delete and select are kept by the builder per strategy and kind, with locking selects keyed per
 * lock mode. joined() supplies the FROM clause and columns for both the view select and the
 * single-class view, reading each inherited relational attribute from its ancestor's table.
 * Deletes append the builder's oidRowFirst, and locking loads put OidObject's table first, so both
 * take the OidObject row in the same order.
 */
#include "zorvsql/sqlObjectStatements.h"

#include "zorv/oidObject.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorv/types/objectMappingStrategy.h"
#include "zorvcommon/stringUtil.h"
#include "zorvmeta/type.h"

namespace zorv {

namespace {

// What a kept text is, per strategy.
// A locking select is kept under SELECT + lock mode * LOCKING_KINDS.
enum TextKind { VIEW_SELECT, SELECT, INSERT, UPDATE, DELETE, LOCKING_KINDS };

} // namespace

// Each key attribute becomes its quoted column followed by " = ?", joined with AND, so key values
// must be bound in key attribute order.
std::string SqlObjectStatements::keyWhere(const SqlBuilder& sql, const DbType& t) {
    std::vector<std::string> parts;
    for (const Attribute* k : t.getKeyAttributes()) parts.push_back(sql.quote(SqlBuilder::columnOf(*k)) + " = ?");
    return StringUtil::joinStrings(parts, " AND ");
}

// The class's db.type metadata string is used as the name of its object table.
std::string SqlObjectStatements::objectTypeOf(const DbType& t) {
    return t.getType().getMeta("db.type", true, true).getStringValue();
}

const std::string& SqlObjectStatements::getInsertStatement(const ObjectMappingStrategy& s, const MetadataHolder&,
                                                    bool) const {
    return sql.remember(&s, INSERT, [&] {
        // Key columns come first, then mapped attributes, each with one ? mark, so values bind
        // keys first and then attributes.
        std::vector<std::string> cols, marks;
        for (const Attribute* k : s.getDbType().getKeyAttributes()) {
            cols.push_back(sql.quote(SqlBuilder::columnOf(*k)));
            marks.push_back("?");
        }
        for (const Attribute* a : s.getMappedAttributes()) {
            cols.push_back(sql.quote(SqlBuilder::columnOf(*a)));
            marks.push_back("?");
        }
        return "INSERT INTO " + sql.quote(objectTypeOf(s.getDbType())) + " (" + StringUtil::joinStrings(cols, ", ") +
               ") VALUES (" + StringUtil::joinStrings(marks, ", ") + ")";
    });
}

const std::string& SqlObjectStatements::getUpdateStatement(const ObjectMappingStrategy& s, const MetadataHolder&,
                                                    bool) const {
    return sql.remember(&s, UPDATE, [&] {
        std::vector<std::string> sets;
        // Only mapped attributes are set; the keys are matched in WHERE, so values bind attributes
        // first and then keys.
        for (const Attribute* a : s.getMappedAttributes()) sets.push_back(sql.quote(SqlBuilder::columnOf(*a)) + " = ?");
        return "UPDATE " + sql.quote(objectTypeOf(s.getDbType())) + " SET " + StringUtil::joinStrings(sets, ", ") +
               " WHERE " + keyWhere(sql, s.getDbType());
    });
}

const std::string& SqlObjectStatements::getDeleteStatement(const ObjectMappingStrategy& s, const MetadataHolder&,
                                                    bool) const {
    return sql.remember(&s, DELETE, [&] { return deleteText(s); });
}

std::string SqlObjectStatements::deleteText(const ObjectMappingStrategy& s) const {
    const std::string table = sql.quote(objectTypeOf(s.getDbType()));
    // oidRowFirst receives the already quoted table and appends its part after the key condition.
    return "DELETE FROM " + table + " WHERE " + keyWhere(sql, s.getDbType()) + sql.oidRowFirst(s.getDbType(), table);
}

const std::string& SqlObjectStatements::getSelectStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                                    bool) const {
    const SqlBuilder::LockMode lock = SqlBuilder::lockModeOf(params);
    return sql.remember(&s, SELECT + lock * LOCKING_KINDS, [&] {
        std::vector<std::string> cols;
        for (const Attribute* a : s.getMappedAttributes()) cols.push_back(sql.quote(SqlBuilder::columnOf(*a)));
        // With no mapped attributes the oid column is selected instead, so the select list is
        // never empty.
        if (cols.empty()) cols.push_back(sql.quote(SqlBuilder::columnOf(s.getOidColumn())));
        return "SELECT " + StringUtil::joinStrings(cols, ", ") + " FROM " + sql.quote(objectTypeOf(s.getDbType())) +
               " WHERE " + keyWhere(sql, s.getDbType()) + sql.lockClause(lock);
    });
}

SqlObjectStatements::Joined SqlObjectStatements::joined(const DbType& t, bool idTableFirst) const {
    // The object type, joined with the tables of its relational ancestors
    // (OidObject's at least, the last of them) for the attributes they hold.
    const std::string oidCol = sql.quote(SqlBuilder::columnOf(t.getObjectMappingStrategy().getOidColumn()));
    Joined j;
    const std::vector<DbType*>& tables = t.getAllParents();
    // Ancestor i gets alias r<i> after its position in getAllParents, whatever the join order.
    const auto table = [&](size_t i) { return sql.quote(SqlBuilder::tableOf(*tables[i])) + " r" + std::to_string(i); };
    const auto on = [&](size_t i) { return " ON v." + oidCol + " = r" + std::to_string(i) + "." + oidCol; };
    // Number of ancestor tables joined after the leading table; one fewer when OidObject's table
    // leads.
    size_t joinedTables = tables.size();
    // OidObject's table leads only when asked for and when it is the last ancestor. For ancestors
    // [A, OidObject] with idTableFirst, FROM becomes OidObject r1 JOIN v ON ... JOIN A r0 ON ...;
    // without it, v JOIN A r0 ON ... JOIN OidObject r1 ON ....
    if (idTableFirst && joinedTables > 0 && tables.back()->getType().is<OidObject>()) {
        --joinedTables;
        j.from = table(joinedTables) + " JOIN " + sql.quote(objectTypeOf(t)) + " v" + on(joinedTables);
    } else {
        j.from = sql.quote(objectTypeOf(t)) + " v";
    }
    for (size_t i = 0; i < joinedTables; ++i) j.from += " JOIN " + table(i) + on(i);
    for (const Attribute* a : t.getAllPersistentAttributes()) {
        std::string source = "v";
        // Attributes owned by an object-mapped class are read from v. Others come from the first
        // ancestor table, in parent order, whose mapped columns include the attribute, and stay on
        // v if none does.
        if (DbTypeManager::getDbType(a->getOwner()).getMappingType() != DbType::MAPPING_OBJECT) {
            for (size_t i = 0; i < tables.size() && source == "v"; ++i)
                for (const auto& c : tables[i]->getORMappingStrategy().getMappedAttributes())
                    if (c.first == a) source = "r" + std::to_string(i);
        }
        // Columns line up one to one with getAllPersistentAttributes, which createSingleView
        // relies on when it indexes them.
        j.columns.push_back(source + "." + sql.quote(SqlBuilder::columnOf(*a)));
    }
    return j;
}

const std::string& SqlObjectStatements::getViewSelectStatement(const ObjectMappingStrategy& s,
                                                               const MetadataHolder& params, bool) const {
    const SqlBuilder::LockMode lock = SqlBuilder::lockModeOf(params);
    return sql.remember(&s, VIEW_SELECT + lock * LOCKING_KINDS, [&] {
        // A locking load locks every row it reads, the object's row in
        // OidObject's table first, as the loads of relational classes and
        // every delete (oidRowFirst) take it: taken in another order, two
        // of them could wait for each other.
        const Joined j = joined(s.getDbType(), lock != SqlBuilder::LOCK_NONE);
        return "SELECT " + StringUtil::joinStrings(j.columns, ", ") + " FROM " + j.from + " WHERE v." +
               sql.quote(SqlBuilder::columnOf(s.getOidColumn())) + " = ?" + sql.lockClause(lock);
    });
}

std::vector<std::string> SqlObjectStatements::createSingleView(const DbType& t) const {
    // Like a relational class's: the objects stored exactly as this class,
    // named by view columns, so queries and the polymorphic views of its
    // ancestors treat object types like any other class.
    const Joined j = joined(t);
    std::vector<std::string> cols;
    std::string classNameColumn;
    // className is matched by attribute identity; its joined column limits the view to rows whose
    // class name equals this class's qualified name exactly.
    const Attribute& className = TypeDesc<OidObject>::getType().getAttribute("className");
    const auto& attrs = t.getAllPersistentAttributes();
    for (size_t i = 0; i < attrs.size(); ++i) {
        cols.push_back(j.columns[i] + " AS " + sql.quote(SqlBuilder::viewColumnOf(*attrs[i])));
        if (attrs[i] == &className) classNameColumn = j.columns[i];
    }
    return {"CREATE VIEW " + sql.quote(SqlBuilder::svOf(t)) + " AS SELECT " + StringUtil::joinStrings(cols, ", ") +
            " FROM " + j.from + " WHERE " + classNameColumn + " = " + sql.literal(t.getType().getQualifiedName())};
}

} // namespace zorv
