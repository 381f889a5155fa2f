// Object types on PostgreSQL's own means: each object-mapped class C with
// object type T ("db.type") gets a table T holding the object id and C's
// declared attributes, which INHERITS the tables of C's object-mapped
// parents (their columns, C's rows visible through them). A select or delete
// through an ancestor's table so reaches the objects of every subclass; an
// object's row lives in its own class's table only.
//
// The statements (SqlObjectStatements) address T directly; T_SV and T_PV
// are the shared views.
#pragma once

#include "zorvsql/sqlObjectStatements.h"

namespace zorv {

class PgObjectStatements : public SqlObjectStatements {
public:
    explicit PgObjectStatements(const SqlBuilder& builder) : SqlObjectStatements(builder) {}

    std::vector<std::string> createTypeTables(const DbType& type) const override;
    // T_SV: the tables are the object types themselves.
    std::vector<std::string> createTypeViews(const DbType& type) const override { return createSingleView(type); }
    // Drops T with what still depends on it (subclasses' tables, views).
    std::vector<std::string> dropTypeTables(const DbType& type) const override;
    std::vector<std::string> dropTypeViews(const DbType& type) const override { return sql.dropSingleView(type); }
};

} // namespace zorv
