// The mapping statement feature of every SQL driver, over the SQL builder
// and the object statements (the schema of object-mapped classes) that the
// driver owns. Relational classes get tables and views as the builder makes
// them; object-mapped classes get what the driver's object statements make.
// Texts are built from the classes' metadata (which no longer changes after
// start-up) and hold no values; the fixed ones are kept by the builder.
//
// Thread-safe: holds nothing but the two references.
#pragma once

#include "zorv/feature/mappingStatementsFeature.h"
#include "zorvsql/sqlBuilder.h"
#include "zorvsql/sqlObjectStatements.h"

namespace zorv {

class SqlMappingStatements : public MappingStatementsFeature {
public:
    SqlMappingStatements(const SqlBuilder& builder, const SqlObjectStatements& objectStatements)
        : sql(builder), objects(objectStatements) {}

    const std::string& getSelectTypeStatement(const MetadataHolder& params, bool flag) const override;
    const std::string& getSelectSerialIdStatement(const MetadataHolder& params, bool flag) const override;
    const std::string& getNextOidStatement(const MetadataHolder& params, bool flag) const override;
    const std::string& getNextSerialIdStatement(const MetadataHolder& params, bool flag) const override;
    const std::string& getClaimSerialIdStatement(const MetadataHolder& params, bool flag) const override;
    std::vector<std::string> getCreateScriptHead(const MetadataHolder& params) const override;
    std::vector<std::string> getCreateScriptTail(const MetadataHolder& params) const override;
    std::vector<std::string> getDropScriptHead(const MetadataHolder& params) const override;
    std::vector<std::string> getDropScriptTail(const MetadataHolder& params) const override;
    std::vector<std::string> getCreateTypeScript1(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getCreateTypeScript2(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getCreateTypeScript3(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getDropTypeScript1(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getDropTypeScript2(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getDropTypeScript3(const DbType& type, const MetadataHolder& params) const override;
    std::string getQueryStatement(const DbType& type, const MetadataHolder& params) const override;
    std::string getQueryObjectsStatement(const DbType& type, const MetadataHolder& params) const override;

private:
    const SqlBuilder& sql;
    const SqlObjectStatements& objects; // the schema of object-mapped classes
};

} // namespace zorv
