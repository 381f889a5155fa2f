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
// Statements address the view T with the positions the mapping binds. Like
// every id-based class, C also has its single-class view T_SV and its
// polymorphic view T_PV ("db.view.sv", "db.view.pv"), for queries and loads
// through ancestors.
#pragma once

#include "zorv/db/objectStatementsFeature.h"
#include "zorvsql/sqlBuilder.h"

namespace zorv {

class DbType;

class SqliteObjectStatements : public ObjectStatementsFeature {
public:
    explicit SqliteObjectStatements(const SqlBuilder& builder) : sql(builder) {}

    std::string getViewSelectStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                       bool flag) const override;
    std::string getSelectStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                   bool flag) const override;
    std::string getInsertStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                   bool flag) const override;
    std::string getUpdateStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                   bool flag) const override;
    std::string getDeleteStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                   bool flag) const override;

    // Schema groups: data table and the cascade from each parent's data
    // table; the view and its triggers; the single-class view (T_SV); their
    // drops.
    std::vector<std::string> createDataTable(const DbType& type) const;
    std::vector<std::string> createObjectView(const DbType& type) const;
    std::vector<std::string> createSingleView(const DbType& type) const;
    std::vector<std::string> dropDataTable(const DbType& type) const;
    std::vector<std::string> dropObjectView(const DbType& type) const;

private:
    // The object view joined with its relational ancestors' tables, and the
    // source column of each persistent attribute (in the class's order).
    struct Joined {
        std::string from;
        std::vector<std::string> columns;
    };
    Joined joined(const DbType& type) const;

    const SqlBuilder& sql;
};

} // namespace zorv
