// Object types emulated on SQLite, which has none.
//
// Each object-mapped class C with object type T ("db.type") gets:
// - a data table T_DATA: the object id and the attributes C declares;
// - a view T: the object id and every attribute of C and its object-mapped
//   ancestors (getMappedAttributes), joining their data tables on the id.
//   Rows of subclasses are in their ancestors' data tables too, so an object
//   is also an object of each object-mapped ancestor's type;
// - INSTEAD OF triggers on T that insert, update and delete the rows of the
//   data tables; a delete through any view deletes the roots' rows, and a
//   trigger on each data table deletes the rows of its children's data
//   tables, so deleting through the root removes the whole object.
// The statements themselves, addressing the view T, and the single-class
// view T_SV are the shared ones of SqlObjectStatements, but for the delete:
// SQLite does not count the rows an INSTEAD OF trigger deletes, so where the
// class has one root the delete goes to the root's data table (for the
// objects with a row in T_DATA) and counts; the cascade removes the rest.
// With several roots (then OidObject is mapped to a table of its own, whose
// delete counts) it goes through the view uncounted.
#pragma once

#include "zorvsql/sqlObjectStatements.h"

namespace zorv {

class DbType;

class SqliteObjectStatements : public SqlObjectStatements {
public:
    explicit SqliteObjectStatements(const SqlBuilder& builder) : SqlObjectStatements(builder) {}

    // Schema groups: data table and the cascade from each parent's data
    // table; the view with its triggers, then T_SV; their drops.
    std::vector<std::string> createTypeTables(const DbType& type) const override;
    std::vector<std::string> createTypeViews(const DbType& type) const override;
    std::vector<std::string> dropTypeTables(const DbType& type) const override;
    std::vector<std::string> dropTypeViews(const DbType& type) const override;

    bool deleteCounts(const ObjectMappingStrategy& s) const override;

protected:
    std::string deleteText(const ObjectMappingStrategy& s) const override;

private:
    std::vector<std::string> createObjectView(const DbType& type) const;
    std::vector<std::string> dropObjectView(const DbType& type) const;
};

} // namespace zorv
