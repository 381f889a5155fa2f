/*
 * Builds the SQLite schema scripts and delete text that emulate object types. Each class gets a
 * data table, plus a trigger from each parent's data table that deletes its row after the parent
 * row is gone. It also gets a view joining its own and every ancestor's data table on the oid,
 * with INSTEAD OF triggers that split writes through the view across those tables. createTypeViews
 * appends the shared single-class view after the object view, and dropTypeViews drops them in the
 * opposite order. deleteText aims at the single root's data table so that SQLite counts the
 * deleted rows.
 */
#include "zorvsqlite/sqliteObjectStatements.h"

#include <algorithm>

#include "zorv/oidObject.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorv/types/objectMappingStrategy.h"
#include "zorvcommon/stringUtil.h"
#include "zorvmeta/type.h"

namespace zorv {

namespace {

std::string objectTypeOf(const DbType& t) { return SqlObjectStatements::objectTypeOf(t); }
// The name is unquoted; callers quote it. Object type "PERSON" gives "PERSON_DATA".
std::string dataTableOf(const DbType& t) { return objectTypeOf(t) + "_DATA"; }
const ObjectMappingStrategy& strategyOf(const DbType& t) { return t.getObjectMappingStrategy(); }

// The data table that holds an attribute: its declaring class's.
std::string dataTableOfAttribute(const Attribute& a) { return dataTableOf(DbTypeManager::getDbType(a.getOwner())); }

} // namespace

std::vector<std::string> SqliteObjectStatements::createTypeTables(const DbType& t) const {
    const ObjectMappingStrategy& s = strategyOf(t);
    const std::string oidCol = sql.quote(SqlBuilder::columnOf(s.getOidColumn()));
    // The oid column comes first and is the primary key, followed by one column per persistent
    // attribute, typed by the builder.
    std::vector<std::string> defs{oidCol + " BIGINT NOT NULL PRIMARY KEY"};
    for (const Attribute* a : s.getPersistentAttributes())
        defs.push_back(sql.quote(SqlBuilder::columnOf(*a)) + " " + sql.columnType(*a));
    const std::string data = dataTableOf(t);
    std::vector<std::string> script{"CREATE TABLE " + sql.quote(data) + " (" + StringUtil::joinStrings(defs, ", ") +
                                    ")"};
    // Deleting a parent's row deletes this class's part of the object.
    for (const ObjectMappingStrategy* parent : s.getParentStrategies()) {
        const std::string parentData = dataTableOf(parent->getDbType());
        // Each trigger hangs on the parent's data table and is named <own table>_CASCADE_<parent
        // table>. For example, PERSON_DATA under ENTITY gets PERSON_DATA_CASCADE_ENTITY_DATA,
        // which deletes the PERSON_DATA row with the same oid. Because each table carries such
        // triggers toward its own children, one delete chains down the hierarchy.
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
    // Walks the ancestors depth-first on an explicit stack. The find check skips an ancestor
    // reached through two parents, so each data table is joined once.
    std::vector<const ObjectMappingStrategy*> pending = s.getParentStrategies();
    while (!pending.empty()) {
        const ObjectMappingStrategy* p = pending.back();
        pending.pop_back();
        const std::string d = dataTableOf(p->getDbType());
        if (std::find(tables.begin(), tables.end(), d) != tables.end()) continue;
        tables.push_back(d);
        for (const ObjectMappingStrategy* gp : p->getParentStrategies()) pending.push_back(gp);
    }
    // An alias is the table's position in `tables`: the class's own table is d0, the next ancestor
    // found is d1, and so on. Each attribute column is read through the alias of its declaring
    // class's data table.
    auto aliasOf = [&tables](const std::string& table) {
        return "d" + std::to_string(std::find(tables.begin(), tables.end(), table) - tables.begin());
    };
    std::vector<std::string> cols{"d0." + oidCol};
    for (const Attribute* a : s.getMappedAttributes())
        cols.push_back(aliasOf(dataTableOfAttribute(*a)) + "." + sql.quote(SqlBuilder::columnOf(*a)));
    std::string from = sql.quote(tables[0]) + " d0";
    // These are inner joins on the oid, so an object shows in the view only when every data table
    // holds its row. That is why the insert trigger writes a row to every table.
    for (size_t i = 1; i < tables.size(); ++i)
        from += " JOIN " + sql.quote(tables[i]) + " d" + std::to_string(i) + " ON d0." + oidCol + " = d" +
                std::to_string(i) + "." + oidCol;
    std::vector<std::string> script{"CREATE VIEW " + sql.quote(view) + " AS SELECT " +
                                    StringUtil::joinStrings(cols, ", ") + " FROM " + from};

    // Writes through the view go to each data table, its own columns only.
    std::string inserts, updates;
    for (const std::string& table : tables) {
        // Each table gets an insert of the oid plus the columns it declares. A table that declares
        // none still gets its oid-only row.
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
        // A table without columns of its own needs no update. If no table has any, no update
        // trigger is created at all.
        if (!sets.empty())
            updates += "UPDATE " + sql.quote(table) + " SET " + StringUtil::joinStrings(sets, ", ") + " WHERE " +
                       oidCol + " = OLD." + oidCol + "; ";
    }
    // Deleting the roots' rows cascades down every data table of the object.
    std::string deletes;
    // Only the root data tables' rows are deleted here; the cascade triggers from createTypeTables
    // remove the rest.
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

bool SqliteObjectStatements::deleteCounts(const ObjectMappingStrategy& s) const {
    // Exactly one root means the delete can go to a real table, whose deleted rows SQLite counts.
    // Zero or several roots fall back to the shared, uncounted delete through the view.
    return s.getRootTypes().size() == 1;
}

std::string SqliteObjectStatements::deleteText(const ObjectMappingStrategy& s) const {
    if (!deleteCounts(s)) return SqlObjectStatements::deleteText(s);
    const DbType& t = s.getDbType();
    const DbType& root = **s.getRootTypes().begin();
    const std::string where = " WHERE " + keyWhere(sql, t);
    // A class that is its own root deletes straight from its data table under the key condition.
    if (&root == &t) return "DELETE FROM " + sql.quote(dataTableOf(t)) + where;
    const std::string oidCol = sql.quote(SqlBuilder::columnOf(s.getOidColumn()));
    // Otherwise the root's rows are deleted for the oids the key condition selects in the class's
    // own data table, and the cascade removes the rows below the root.
    return "DELETE FROM " + sql.quote(dataTableOf(root)) + " WHERE " + oidCol + " IN (SELECT " + oidCol + " FROM " +
           sql.quote(dataTableOf(t)) + where + ")";
}

std::vector<std::string> SqliteObjectStatements::dropTypeTables(const DbType& t) const {
    // IF EXISTS makes dropping a table that is already gone a no-op.
    return {"DROP TABLE IF EXISTS " + sql.quote(dataTableOf(t))};
}

std::vector<std::string> SqliteObjectStatements::dropObjectView(const DbType& t) const {
    // SQLite drops the view's INSTEAD OF triggers together with the view.
    return {"DROP VIEW IF EXISTS " + sql.quote(objectTypeOf(t))};
}

std::vector<std::string> SqliteObjectStatements::createTypeViews(const DbType& t) const {
    std::vector<std::string> script = createObjectView(t);
    for (std::string& s : createSingleView(t)) script.push_back(std::move(s));
    return script;
}

std::vector<std::string> SqliteObjectStatements::dropTypeViews(const DbType& t) const {
    // The single-class view is dropped before the object view, the reverse of createTypeViews.
    std::vector<std::string> script = sql.dropSingleView(t);
    for (std::string& s : dropObjectView(t)) script.push_back(std::move(s));
    return script;
}

} // namespace zorv
