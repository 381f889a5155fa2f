// The statements of object-mapped classes that every SQL dialect shares; a
// driver adds the schema that makes each object type a table or view named
// by "db.type" holding the object id and every object-mapped attribute
// (getMappedAttributes), where an object of a subclass is also found
// through each object-mapped ancestor's type.
//
// Statements address that table or view with the positions the mapping
// binds. Like every id-based class, an object-mapped class also has its
// single-class view (createSingleView, "db.view.sv") and its polymorphic
// view ("db.view.pv"), for queries and loads through ancestors.
//
// Thread-safe: texts are kept by the builder (`remember`).
#pragma once

#include <string>
#include <vector>

#include "zorv/feature/objectStatementsFeature.h"
#include "zorvsql/sqlBuilder.h"

namespace zorv {

class DbType;

class SqlObjectStatements : public ObjectStatementsFeature {
public:
    explicit SqlObjectStatements(const SqlBuilder& builder) : sql(builder) {}

    // "db.select.lock" / "db.select.nowait" as the builder's lockClause, for
    // both selects.
    const std::string& getViewSelectStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                       bool flag) const override;
    const std::string& getSelectStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                   bool flag) const override;
    const std::string& getInsertStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                   bool flag) const override;
    const std::string& getUpdateStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                   bool flag) const override;
    const std::string& getDeleteStatement(const ObjectMappingStrategy& s, const MetadataHolder& params,
                                   bool flag) const override;

    // The single-class view (T_SV): the objects stored exactly as this class.
    std::vector<std::string> createSingleView(const DbType& type) const;

    // The driver's schema of one object-mapped class, in the steps of the
    // create and drop scripts: its tables (step 1), then its views, the
    // single-class view included (step 2).
    virtual std::vector<std::string> createTypeTables(const DbType& type) const = 0;
    virtual std::vector<std::string> createTypeViews(const DbType& type) const = 0;
    virtual std::vector<std::string> dropTypeTables(const DbType& type) const = 0;
    virtual std::vector<std::string> dropTypeViews(const DbType& type) const = 0;

    // The object type's name ("db.type").
    static std::string objectTypeOf(const DbType& type);

protected:
    // The text getDeleteStatement keeps: a delete through the object type.
    virtual std::string deleteText(const ObjectMappingStrategy& s) const;
    // "k1 = ? AND k2 = ?" over the class's key columns.
    static std::string keyWhere(const SqlBuilder& sql, const DbType& type);

    // The object type joined with its relational ancestors' tables, and the
    // source column of each persistent attribute (in the class's order).
    // `idTableFirst`: OidObject's table, when joined, comes first in FROM.
    struct Joined {
        std::string from;
        std::vector<std::string> columns;
    };
    Joined joined(const DbType& type, bool idTableFirst = false) const;

    const SqlBuilder& sql;
};

} // namespace zorv
