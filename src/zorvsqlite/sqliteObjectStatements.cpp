#include "zorvsqlite/sqliteObjectStatements.h"

#include <algorithm>

#include "zorv/oidObject.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorv/types/objectMappingStrategy.h"
#include "zorvcommon/stringUtil.h"
#include "zorvmeta/type.h"
#include "zorvsqlite/sqliteSqlBuilder.h"

namespace zorv {

namespace {

std::string objectTypeOf(const DbType& t) { return t.getType().getMeta("db.type", true, true).getStringValue(); }
std::string dataTableOf(const DbType& t) { return objectTypeOf(t) + "_DATA"; }
const ObjectMappingStrategy& strategyOf(const DbType& t) { return t.getObjectMappingStrategy(); }

// What a kept text is, per strategy.
// A locking select is kept under SELECT + lock mode * LOCKING_KINDS.
enum TextKind { VIEW_SELECT, SELECT, INSERT, UPDATE, DELETE, LOCKING_KINDS };

// The data table that holds an attribute: its declaring class's.
std::string dataTableOfAttribute(const Attribute& a) { return dataTableOf(DbTypeManager::getDbType(a.getOwner())); }

} // namespace

std::string SqliteObjectStatements::getInsertStatement(const ObjectMappingStrategy& s, const MetadataHolder&,
                                                       bool) const {
    return sql.remember(&s, INSERT, [&] {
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

namespace {
std::string keyWhere(const SqlBuilder& sql, const DbType& t) {
    std::vector<std::string> parts;
    for (const Attribute* k : t.getKeyAttributes()) parts.push_back(sql.quote(SqlBuilder::columnOf(*k)) + " = ?");
    return StringUtil::joinStrings(parts, " AND ");
}
} // namespace

std::string SqliteObjectStatements::getUpdateStatement(const ObjectMappingStrategy& s, const MetadataHolder&,
                                                       bool) const {
    return sql.remember(&s, UPDATE, [&] {
        std::vector<std::string> sets;
        for (const Attribute* a : s.getMappedAttributes()) sets.push_back(sql.quote(SqlBuilder::columnOf(*a)) + " = ?");
        return "UPDATE " + sql.quote(objectTypeOf(s.getDbType())) + " SET " + StringUtil::joinStrings(sets, ", ") +
               " WHERE " + keyWhere(sql, s.getDbType());
    });
}

std::string SqliteObjectStatements::getDeleteStatement(const ObjectMappingStrategy& s, const MetadataHolder&,
                                                       bool) const {
    return sql.remember(&s, DELETE, [&] {
        return "DELETE FROM " + sql.quote(objectTypeOf(s.getDbType())) + " WHERE " + keyWhere(sql, s.getDbType());
    });
}

std::string SqliteObjectStatements::getSelectStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                                       bool) const {
    const SqliteSqlBuilder::LockMode lock = SqliteSqlBuilder::lockModeOf(params);
    return sql.remember(&s, SELECT + lock * LOCKING_KINDS, [&] {
        std::vector<std::string> cols;
        for (const Attribute* a : s.getMappedAttributes()) cols.push_back(sql.quote(SqlBuilder::columnOf(*a)));
        if (cols.empty()) cols.push_back(sql.quote(SqlBuilder::columnOf(s.getOidColumn())));
        return SqliteSqlBuilder::withLock("SELECT " + StringUtil::joinStrings(cols, ", ") + " FROM " +
                                              sql.quote(objectTypeOf(s.getDbType())) + " WHERE " +
                                              keyWhere(sql, s.getDbType()),
                                          lock);
    });
}

SqliteObjectStatements::Joined SqliteObjectStatements::joined(const DbType& t) const {
    // The object's own view, joined with the tables of its relational
    // ancestors (OidObject's at least) for the attributes they hold.
    const std::string oidCol = sql.quote(SqlBuilder::columnOf(strategyOf(t).getOidColumn()));
    Joined j;
    j.from = sql.quote(objectTypeOf(t)) + " v";
    const std::vector<DbType*>& tables = t.getAllParents();
    for (size_t i = 0; i < tables.size(); ++i) {
        const std::string alias = "r" + std::to_string(i);
        j.from += " JOIN " + sql.quote(SqlBuilder::tableOf(*tables[i])) + " " + alias + " ON v." + oidCol + " = " +
                  alias + "." + oidCol;
    }
    for (const Attribute* a : t.getAllPersistentAttributes()) {
        std::string source = "v";
        if (DbTypeManager::getDbType(a->getOwner()).getMappingType() != DbType::MAPPING_OBJECT) {
            for (size_t i = 0; i < tables.size() && source == "v"; ++i)
                for (const auto& c : tables[i]->getORMappingStrategy().getMappedAttributes())
                    if (c.first == a) source = "r" + std::to_string(i);
        }
        j.columns.push_back(source + "." + sql.quote(SqlBuilder::columnOf(*a)));
    }
    return j;
}

std::string SqliteObjectStatements::getViewSelectStatement(const ObjectMappingStrategy& s, const MetadataHolder&,
                                                           bool) const {
    return sql.remember(&s, VIEW_SELECT, [&] {
        const Joined j = joined(s.getDbType());
        return "SELECT " + StringUtil::joinStrings(j.columns, ", ") + " FROM " + j.from + " WHERE v." +
               sql.quote(SqlBuilder::columnOf(s.getOidColumn())) + " = ?";
    });
}

std::vector<std::string> SqliteObjectStatements::createSingleView(const DbType& t) const {
    // Like a relational class's: the objects stored exactly as this class,
    // named by view columns, so queries and the polymorphic views of its
    // ancestors treat object types like any other class.
    const Joined j = joined(t);
    std::vector<std::string> cols;
    std::string classNameColumn;
    const Attribute& className = TypeDesc<OidObject>::getType().getAttribute("className");
    const auto& attrs = t.getAllPersistentAttributes();
    for (size_t i = 0; i < attrs.size(); ++i) {
        cols.push_back(j.columns[i] + " AS " + sql.quote(SqlBuilder::viewColumnOf(*attrs[i])));
        if (attrs[i] == &className) classNameColumn = j.columns[i];
    }
    return {"CREATE VIEW " + sql.quote(SqlBuilder::svOf(t)) + " AS SELECT " + StringUtil::joinStrings(cols, ", ") +
            " FROM " + j.from + " WHERE " + classNameColumn + " = " + sql.literal(t.getType().getQualifiedName())};
}

std::vector<std::string> SqliteObjectStatements::createDataTable(const DbType& t) const {
    const ObjectMappingStrategy& s = strategyOf(t);
    const std::string oidCol = sql.quote(SqlBuilder::columnOf(s.getOidColumn()));
    std::vector<std::string> defs{oidCol + " BIGINT NOT NULL PRIMARY KEY"};
    for (const Attribute* a : s.getPersistentAttributes())
        defs.push_back(sql.quote(SqlBuilder::columnOf(*a)) + " " + sql.columnType(*a));
    const std::string data = dataTableOf(t);
    std::vector<std::string> script{"CREATE TABLE " + sql.quote(data) + " (" + StringUtil::joinStrings(defs, ", ") +
                                    ")"};
    // Deleting a parent's row deletes this class's part of the object.
    for (const ObjectMappingStrategy* parent : s.getParentStrategies()) {
        const std::string parentData = dataTableOf(parent->getDbType());
        script.push_back("CREATE TRIGGER " + sql.quote(data + "_CASCADE_" + parentData) + " AFTER DELETE ON " +
                         sql.quote(parentData) + " FOR EACH ROW BEGIN DELETE FROM " + sql.quote(data) + " WHERE " +
                         oidCol + " = OLD." + oidCol + "; END");
    }
    return script;
}

std::vector<std::string> SqliteObjectStatements::createObjectView(const DbType& t) const {
    const ObjectMappingStrategy& s = strategyOf(t);
    const std::string oidCol = sql.quote(SqlBuilder::columnOf(s.getOidColumn()));
    const std::string view = objectTypeOf(t);

    // The data tables of the class and of every object-mapped ancestor, also
    // those that declare no attribute: each holds a row of the object, so
    // that the object is one of each ancestor type and a delete through any
    // root cascades down the whole chain.
    std::vector<std::string> tables{dataTableOf(t)};
    std::vector<const ObjectMappingStrategy*> pending = s.getParentStrategies();
    while (!pending.empty()) {
        const ObjectMappingStrategy* p = pending.back();
        pending.pop_back();
        const std::string d = dataTableOf(p->getDbType());
        if (std::find(tables.begin(), tables.end(), d) != tables.end()) continue;
        tables.push_back(d);
        for (const ObjectMappingStrategy* gp : p->getParentStrategies()) pending.push_back(gp);
    }
    auto aliasOf = [&tables](const std::string& table) {
        return "d" + std::to_string(std::find(tables.begin(), tables.end(), table) - tables.begin());
    };
    std::vector<std::string> cols{"d0." + oidCol};
    for (const Attribute* a : s.getMappedAttributes())
        cols.push_back(aliasOf(dataTableOfAttribute(*a)) + "." + sql.quote(SqlBuilder::columnOf(*a)));
    std::string from = sql.quote(tables[0]) + " d0";
    for (size_t i = 1; i < tables.size(); ++i)
        from += " JOIN " + sql.quote(tables[i]) + " d" + std::to_string(i) + " ON d0." + oidCol + " = d" +
                std::to_string(i) + "." + oidCol;
    std::vector<std::string> script{"CREATE VIEW " + sql.quote(view) + " AS SELECT " +
                                    StringUtil::joinStrings(cols, ", ") + " FROM " + from};

    // Writes through the view go to each data table, its own columns only.
    std::string inserts, updates;
    for (const std::string& table : tables) {
        std::vector<std::string> names{oidCol}, values{"NEW." + oidCol}, sets;
        for (const Attribute* a : s.getMappedAttributes()) {
            if (dataTableOfAttribute(*a) != table) continue;
            const std::string c = sql.quote(SqlBuilder::columnOf(*a));
            names.push_back(c);
            values.push_back("NEW." + c);
            sets.push_back(c + " = NEW." + c);
        }
        inserts += "INSERT INTO " + sql.quote(table) + " (" + StringUtil::joinStrings(names, ", ") + ") VALUES (" +
                   StringUtil::joinStrings(values, ", ") + "); ";
        if (!sets.empty())
            updates += "UPDATE " + sql.quote(table) + " SET " + StringUtil::joinStrings(sets, ", ") + " WHERE " +
                       oidCol + " = OLD." + oidCol + "; ";
    }
    // Deleting the roots' rows cascades down every data table of the object.
    std::string deletes;
    for (const DbType* r : s.getRootTypes())
        deletes += "DELETE FROM " + sql.quote(dataTableOf(*r)) + " WHERE " + oidCol + " = OLD." + oidCol + "; ";
    script.push_back("CREATE TRIGGER " + sql.quote(view + "_INSERT") + " INSTEAD OF INSERT ON " + sql.quote(view) +
                     " FOR EACH ROW BEGIN " + inserts + "END");
    if (!updates.empty())
        script.push_back("CREATE TRIGGER " + sql.quote(view + "_UPDATE") + " INSTEAD OF UPDATE ON " +
                         sql.quote(view) + " FOR EACH ROW BEGIN " + updates + "END");
    script.push_back("CREATE TRIGGER " + sql.quote(view + "_DELETE") + " INSTEAD OF DELETE ON " + sql.quote(view) +
                     " FOR EACH ROW BEGIN " + deletes + "END");
    return script;
}

std::vector<std::string> SqliteObjectStatements::dropDataTable(const DbType& t) const {
    return {"DROP TABLE IF EXISTS " + sql.quote(dataTableOf(t))};
}

std::vector<std::string> SqliteObjectStatements::dropObjectView(const DbType& t) const {
    return {"DROP VIEW IF EXISTS " + sql.quote(objectTypeOf(t))};
}

} // namespace zorv
