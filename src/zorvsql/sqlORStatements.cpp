/*
 * Serves the relational statements of each mapping strategy from texts the builder keeps, keyed by
 * the strategy's address and a text kind. Both selects read the lock mode from the parameters,
 * keep each mode under its own key, and carry the builder's lock clause. Insert, update and delete
 * are kept once per strategy. Column-list updates are kept by the builder's keptUpdate.
 */
#include "zorvsql/sqlORStatements.h"

namespace zorv {

namespace {
// What a kept text is, per strategy.
// A locking select is kept under its kind + lock mode * LOCKING_KINDS.
enum TextKind { VIEW_SELECT, SELECT, INSERT, UPDATE, DELETE, LOCKING_KINDS };
// A claiming update is kept per update text (kept texts never move).
constexpr int claimingUpdateKind = -1;
} // namespace

const std::string& SqlORStatements::getViewSelectStatement(const ORMappingStrategy& s, const MetadataHolder& params,
                                                    bool) const {
    // With five kinds, a SELECT (1) under lock mode value 2 is kept as kind 11, and VIEW_SELECT
    // (0) under mode value 1 as kind 5; mode value 0 leaves the plain kind numbers.
    const SqlBuilder::LockMode lock = SqlBuilder::lockModeOf(params);
    return sql.remember(&s, VIEW_SELECT + lock * LOCKING_KINDS,
                        [&] { return sql.lockedViewSelect(s.getDbType(), lock); });
}
const std::string& SqlORStatements::getSelectStatement(const ORMappingStrategy& s, const MetadataHolder& params,
                                                bool) const {
    const SqlBuilder::LockMode lock = SqlBuilder::lockModeOf(params);
    return sql.remember(&s, SELECT + lock * LOCKING_KINDS, [&] { return sql.select(s) + sql.lockClause(lock); });
}
const std::string& SqlORStatements::getInsertStatement(const ORMappingStrategy& s, const MetadataHolder&, bool) const {
    return sql.remember(&s, INSERT, [&] { return sql.insert(s); });
}
const std::string& SqlORStatements::getUpdateStatement(const ORMappingStrategy& s, const MetadataHolder&, bool) const {
    return sql.remember(&s, UPDATE, [&] { return sql.update(s, s.getMappedAttributes()); });
}
const std::string& SqlORStatements::getUpdateColsStatement(const ORMappingStrategy& s,
                                                    const ORMappingStrategy::ColumnList& columns,
                                                    const MetadataHolder&, bool) const {
    // Kept by the builder's keptUpdate for each column list rather than through remember here.
    return sql.keptUpdate(s, columns);
}
const std::string& SqlORStatements::getClaimingUpdateStatement(const std::string& update) const {
    // The key is the address of `update`, so it must be a kept text: an equal text at another
    // address would be built and kept again.
    return sql.remember(&update, claimingUpdateKind, [&] { return sql.claimingUpdate(update); });
}
const std::string& SqlORStatements::getDeleteStatement(const ORMappingStrategy& s, const MetadataHolder&, bool) const {
    return sql.remember(&s, DELETE, [&] { return sql.remove(s); });
}

} // namespace zorv
