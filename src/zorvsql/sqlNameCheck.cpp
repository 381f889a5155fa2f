/*
 * Walks every registered class not excluded from the scripts and passes each name the builder
 * would give its schema objects to a checker. The checker throws ZorvMetadataException at the
 * first name longer than the limit. Object-mapped classes are checked for their object store and
 * columns. Relational classes with a table are checked for the table, its columns, indexes and
 * cascade names. Oid-managed classes also have their two views and view columns checked.
 */
#include "zorvsql/sqlNameCheck.h"

#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvmeta/type.h"
#include "zorvsql/sqlBuilder.h"

namespace zorv {

namespace {

class Checker {
public:
    Checker(size_t longest, const std::string& dialect) : longest(longest), dialect(dialect) {}

    void operator()(const std::string& name, const char* key, const std::string& place) const {
        // Length is counted in bytes (std::string size), so with a limit of 63 a 63-byte name
        // passes and a 64-byte name throws.
        if (name.size() <= longest) return;
        ZORV_LOG_THROW(ZorvMetadataException(key, place,
                                             "The name \"" + name + "\" is " + std::to_string(name.size()) +
                                                 " bytes long; " + dialect + " keeps " + std::to_string(longest) +
                                                 " bytes of a name and would cut it short"));
    }

private:
    const size_t longest;
    // A reference: the Checker must not outlive the dialect string given to check, which holds
    // because it lives only inside that call.
    const std::string& dialect;
};

} // namespace

void SqlNameCheck::check(const SqlBuilder& sql, size_t longest, const std::string& dialect) {
    const Checker name(longest, dialect);
    for (const auto& entry : DbTypeManager::getDbTypesMap()) {
        const DbType& t = entry.second;
        if (ScriptsGenerator::isExcluded(t.getType())) continue;
        const std::string place = t.getType().getMetaPlace();
        if (t.getMappingType() == DbType::MAPPING_OBJECT) {
            name(sql.objectStore(t), "db.type", place);
            for (const Attribute* a : t.getPersistentAttributes())
                name(SqlBuilder::columnOf(*a), "db.column", a->getMetaPlace());
        } else if (t.getORMappingStrategy().hasDbTable()) {
            const std::string table = SqlBuilder::tableOf(t);
            name(table, "db.table", place);
            for (const auto& c : t.getORMappingStrategy().getMappedAttributes()) {
                name(SqlBuilder::columnOf(*c.first), "db.column", c.first->getMetaPlace());
                // Only columns sourced from the class's own or inherited attributes are checked
                // for an index name; other column sources never are.
                const bool indexed = c.second == ORMappingStrategy::COLSOURCE_ATTR ||
                                     c.second == ORMappingStrategy::COLSOURCE_INHERITED;
                if (indexed && c.first->hasMeta("db.index", true, true))
                    name(SqlBuilder::indexNameOf(table, *c.first), "db.index", c.first->getMetaPlace());
            }
            for (const DbType* d : SqlBuilder::cascadeTargets(t))
                name(SqlBuilder::cascadeNameOf(SqlBuilder::tableOf(*d), table), "db.table", place);
        }
        if (!t.isOidManaged()) continue;
        name(SqlBuilder::svOf(t), "db.view.sv", place);
        name(SqlBuilder::pvOf(t), "db.view.pv", place);
        // An inherited attribute's view column is its owner's to check,
        // unless the owner is left out.
        for (const Attribute* a : t.getAllPersistentAttributes())
            if (&a->getOwner() == &t.getType() || ScriptsGenerator::isExcluded(a->getOwner()))
                name(SqlBuilder::viewColumnOf(*a), "db.viewColumn", a->getMetaPlace());
    }
}

} // namespace zorv
