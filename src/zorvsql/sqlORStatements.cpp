#include "zorvsql/sqlORStatements.h"

namespace zorv {

namespace {
// What a kept text is, per strategy.
// A locking select is kept under its kind + lock mode * LOCKING_KINDS.
enum TextKind { VIEW_SELECT, SELECT, INSERT, UPDATE, DELETE, LOCKING_KINDS };
} // namespace

std::string SqlORStatements::getViewSelectStatement(const ORMappingStrategy& s, const MetadataHolder& params,
                                                    bool) const {
    const SqlBuilder::LockMode lock = SqlBuilder::lockModeOf(params);
    return sql.remember(&s, VIEW_SELECT + lock * LOCKING_KINDS,
                        [&] { return sql.lockedViewSelect(s.getDbType(), lock); });
}
std::string SqlORStatements::getSelectStatement(const ORMappingStrategy& s, const MetadataHolder& params,
                                                bool) const {
    const SqlBuilder::LockMode lock = SqlBuilder::lockModeOf(params);
    return sql.remember(&s, SELECT + lock * LOCKING_KINDS, [&] { return sql.select(s) + sql.lockClause(lock); });
}
std::string SqlORStatements::getInsertStatement(const ORMappingStrategy& s, const MetadataHolder&, bool) const {
    return sql.remember(&s, INSERT, [&] { return sql.insert(s); });
}
std::string SqlORStatements::getUpdateStatement(const ORMappingStrategy& s, const MetadataHolder&, bool) const {
    return sql.remember(&s, UPDATE, [&] { return sql.update(s, s.getMappedAttributes()); });
}
std::string SqlORStatements::getUpdateColsStatement(const ORMappingStrategy& s,
                                                    const ORMappingStrategy::ColumnList& columns,
                                                    const MetadataHolder&, bool) const {
    return sql.keptUpdate(s, columns);
}
std::string SqlORStatements::getDeleteStatement(const ORMappingStrategy& s, const MetadataHolder&, bool) const {
    return sql.remember(&s, DELETE, [&] { return sql.remove(s); });
}

} // namespace zorv
