// The PostgreSQL dialect of the SQL builder.
//
// Integers are BIGINT, floating point DOUBLE PRECISION, strings VARCHAR(n)
// with "db.type.length", else TEXT. Object ids and serial ids come from the
// sequences ZORV_OID_SEQ and ZORV_SERIAL_SEQ: they live outside
// transactions, so a rolled-back transaction never hands an id out twice and
// concurrent writers never wait for each other to get one. A locking select
// by key ends in FOR UPDATE, or FOR UPDATE NOWAIT when it must not wait.
// The create script's "if missing" form keeps the sequences' values.
#pragma once

#include "zorvsql/sqlBuilder.h"

namespace zorv {

class PgSqlBuilder : public SqlBuilder {
public:
    std::string columnType(const Attribute& attribute) const override;
    std::string nextSequenceValue(const std::string& sequence) const override;
    std::vector<std::string> createSequences() const override;
    std::vector<std::string> dropSequences() const override;
    std::string lockClause(LockMode mode) const override;

protected:
    // Sequences take IF NOT EXISTS too; a view is created or replaced by the
    // same definition (PostgreSQL has no CREATE VIEW IF NOT EXISTS).
    std::string createIfMissing(const std::string& statement) const override;
    // A trigger function and its trigger; the function is created or
    // replaced, since dropping the table leaves it behind.
    std::vector<std::string> cascadeDelete(const std::string& child, const std::string& parent,
                                           const std::string& match) const override;
};

} // namespace zorv
