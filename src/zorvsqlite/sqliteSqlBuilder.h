// The SQLite dialect of the SQL builder.
//
// Integers are declared BIGINT, never INTEGER: a single-column INTEGER
// primary key would become SQLite's rowid, which turns an inserted NULL into
// a new id instead of refusing it. Object ids and serial ids come from the
// table ZORV_SEQUENCE, advanced with UPDATE ... RETURNING.
#pragma once

#include "zorvsql/sqlBuilder.h"

namespace zorv {

class SqliteSqlBuilder : public SqlBuilder {
public:
    std::string columnType(const Attribute& attribute) const override;
    std::string nextSequenceValue(const std::string& sequence) const override;
    std::vector<std::string> createSequences() const override;
    std::vector<std::string> dropSequences() const override;
};

} // namespace zorv
