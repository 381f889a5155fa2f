// The statements of relational classes, the same on every SQL database: the
// builder's texts, with the builder's lock clause on locking selects
// ("db.select.lock", "db.select.nowait"). Texts are built once per strategy
// and kind and kept by the builder (`remember`); they hold no values.
//
// Thread-safe: the builder keeps texts under its own lock.
#pragma once

#include "zorv/feature/orStatementsFeature.h"
#include "zorvsql/sqlBuilder.h"

namespace zorv {

class SqlORStatements : public ORStatementsFeature {
public:
    explicit SqlORStatements(const SqlBuilder& builder) : sql(builder) {}

    const std::string& getViewSelectStatement(const ORMappingStrategy& s, const MetadataHolder& params,
                                       bool flag) const override;
    const std::string& getSelectStatement(const ORMappingStrategy& s, const MetadataHolder& params, bool flag) const override;
    const std::string& getInsertStatement(const ORMappingStrategy& s, const MetadataHolder& params, bool flag) const override;
    const std::string& getUpdateStatement(const ORMappingStrategy& s, const MetadataHolder& params, bool flag) const override;
    const std::string& getUpdateColsStatement(const ORMappingStrategy& s, const ORMappingStrategy::ColumnList& columns,
                                       const MetadataHolder& params, bool flag) const override;
    const std::string& getDeleteStatement(const ORMappingStrategy& s, const MetadataHolder& params, bool flag) const override;
    // The builder's claimingUpdate, kept per update text.
    const std::string& getClaimingUpdateStatement(const std::string& update) const override;
    bool offersClaimingUpdate() const override { return sql.offersClaimingUpdate(); }

private:
    const SqlBuilder& sql;
};

} // namespace zorv
