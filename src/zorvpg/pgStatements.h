// The statement features of the PostgreSQL driver, over one SQL builder that
// the driver owns. Relational classes get tables and views as on every SQL
// database; object-mapped classes get inherited tables (PgObjectStatements).
#pragma once

#include "zorv/db/mappingStatementsFeature.h"
#include "zorvpg/pgObjectStatements.h"
#include "zorvsql/sqlBuilder.h"

namespace zorv {

// Holds only references, so the builder and the object statements must outlive it; every override
// is const and stores nothing of its own.
class PgMappingStatements : public MappingStatementsFeature {
public:
    PgMappingStatements(const SqlBuilder& sql, const PgObjectStatements& objects) : sql(sql), objects(objects) {}

    // The five id statements ignore params and flag: their texts are fixed per kind.
    std::string getSelectTypeStatement(const MetadataHolder& params, bool flag) const override;
    std::string getSelectSerialIdStatement(const MetadataHolder& params, bool flag) const override;
    std::string getNextOidStatement(const MetadataHolder& params, bool flag) const override;
    std::string getNextSerialIdStatement(const MetadataHolder& params, bool flag) const override;
    std::string getClaimSerialIdStatement(const MetadataHolder& params, bool flag) const override;
    std::vector<std::string> getCreateScriptHead(const MetadataHolder& params) const override;
    std::vector<std::string> getCreateScriptTail(const MetadataHolder& params) const override;
    std::vector<std::string> getDropScriptHead(const MetadataHolder& params) const override;
    std::vector<std::string> getDropScriptTail(const MetadataHolder& params) const override;
    // Steps 1 to 3 create the table, the single view, then the polymorphic view, which selects
    // from the family's single views, so those must exist when it is created.
    std::vector<std::string> getCreateTypeScript1(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getCreateTypeScript2(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getCreateTypeScript3(const DbType& type, const MetadataHolder& params) const override;
    // Drop steps ignore params and get no IF NOT EXISTS pass; the builder's statements already say
    // IF EXISTS.
    std::vector<std::string> getDropTypeScript1(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getDropTypeScript2(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getDropTypeScript3(const DbType& type, const MetadataHolder& params) const override;
    std::string getQueryStatement(const DbType& type, const MetadataHolder& params) const override;
    std::string getQueryObjectsStatement(const DbType& type, const MetadataHolder& params) const override;

private:
    // Owned by the driver; its kept-text maps change under these const calls, guarded by its own
    // lock.
    const SqlBuilder& sql;
    // Used only for MAPPING_OBJECT types' tables and single views, never their polymorphic views.
    const PgObjectStatements& objects; // the schema of object-mapped classes
};


} // namespace zorv
