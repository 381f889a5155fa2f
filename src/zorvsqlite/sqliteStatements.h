// The statement features of the SQLite driver, over one SQL builder that the
// driver owns. Texts are built per call from the classes' metadata (which no
// longer changes after start-up); they hold no values.
#pragma once

#include "zorv/db/mappingStatementsFeature.h"
#include "zorvsql/sqlBuilder.h"
#include "zorvsqlite/sqliteObjectStatements.h"

namespace zorv {

// Holds nothing but two references; each const override builds its answer from the builder and
// object statements given at construction.
class SqliteMappingStatements : public MappingStatementsFeature {
public:
    // Both arguments are kept by reference, so each must outlive this object.
    SqliteMappingStatements(const SqlBuilder& builder, const SqliteObjectStatements& objectStatements)
        : sql(builder), objects(objectStatements) {}

    // The MetadataHolder and bool belong to the feature's signature; the SQLite versions of these
    // five getters ignore both.
    std::string getSelectTypeStatement(const MetadataHolder& params, bool flag) const override;
    std::string getSelectSerialIdStatement(const MetadataHolder& params, bool flag) const override;
    std::string getNextOidStatement(const MetadataHolder& params, bool flag) const override;
    std::string getNextSerialIdStatement(const MetadataHolder& params, bool flag) const override;
    std::string getClaimSerialIdStatement(const MetadataHolder& params, bool flag) const override;
    // Head and tail wrap the per-type scripts of the whole schema.
    std::vector<std::string> getCreateScriptHead(const MetadataHolder& params) const override;
    std::vector<std::string> getCreateScriptTail(const MetadataHolder& params) const override;
    std::vector<std::string> getDropScriptHead(const MetadataHolder& params) const override;
    std::vector<std::string> getDropScriptTail(const MetadataHolder& params) const override;
    // Step 1 makes tables, step 2 single-class and object views, step 3 polymorphic views; each
    // drop step removes what the create step of the same number made.
    std::vector<std::string> getCreateTypeScript1(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getCreateTypeScript2(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getCreateTypeScript3(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getDropTypeScript1(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getDropTypeScript2(const DbType& type, const MetadataHolder& params) const override;
    std::vector<std::string> getDropTypeScript3(const DbType& type, const MetadataHolder& params) const override;
    // The plain query and the objects variant differ only in the flag passed to the builder's
    // query.
    std::string getQueryStatement(const DbType& type, const MetadataHolder& params) const override;
    std::string getQueryObjectsStatement(const DbType& type, const MetadataHolder& params) const override;

private:
    // Typed as the generic SqlBuilder, so the dialect is whatever builder the driver passes in.
    const SqlBuilder& sql;
    const SqliteObjectStatements& objects; // the schema of object-mapped classes
};


} // namespace zorv
