// The row statements of the relational mapping. Each receives the calling
// strategy, whose column list (getMappedAttributes) fixes the column order,
// and whose DbType's key set fixes the key order.
//
// Texts are returned by reference to text the feature keeps (they depend on
// the class's metadata alone, fixed once the library has started), so a
// statement costs no copy of its text; a reference stays valid as long as
// the feature, that is its driver.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zorv/feature/feature.h"
#include "zorv/feature/orColumns.h"

namespace zorv {

class MetadataHolder;
class ORMappingStrategy;

class ORStatementsFeature : public Feature {
public:
    // The feature's name on a driver ("db.driver.feature." + name).
    static const std::string& getName();

    // Input 1: the object id; outputs: the class's persistent attributes,
    // own then inherited (DbType::getAllPersistentAttributes). One row.
    // Every load by object id reads through it, locking loads included:
    // params carry "db.select.lock" and "db.select.nowait" as for
    // getSelectStatement.
    virtual const std::string& getViewSelectStatement(const ORMappingStrategy& s, const MetadataHolder& params,
                                               bool flag) const = 0;
    // Inputs: the keys; outputs: every mapped column. "db.select.lock" and
    // "db.select.nowait" ask for a locking / non-waiting select.
    virtual const std::string& getSelectStatement(const ORMappingStrategy& s, const MetadataHolder& params,
                                           bool flag) const = 0;
    // Inputs: every mapped column, in order.
    virtual const std::string& getInsertStatement(const ORMappingStrategy& s, const MetadataHolder& params,
                                           bool flag) const = 0;
    // Inputs: every mapped column but the inherited keys, then the keys.
    virtual const std::string& getUpdateStatement(const ORMappingStrategy& s, const MetadataHolder& params,
                                           bool flag) const = 0;
    // As getUpdateStatement over the given columns only.
    virtual const std::string& getUpdateColsStatement(const ORMappingStrategy& s,
                                               const ORColumns::ColumnList& columns,
                                               const MetadataHolder& params, bool flag) const = 0;
    // Inputs: the keys (or the object id, for id-based classes).
    virtual const std::string& getDeleteStatement(const ORMappingStrategy& s, const MetadataHolder& params,
                                           bool flag) const = 0;
    // `update`, a text getUpdateStatement or getUpdateColsStatement gave, run
    // in one statement with the claim of the object's serial id
    // (MappingStatementsFeature::getClaimSerialIdStatement), whose inputs
    // come first; the table's row changes only when the claim did, and the
    // rows changed are the table's. Empty where the driver runs the claim as
    // a statement of its own (the default). The reference stays valid as
    // long as the driver.
    virtual const std::string& getClaimingUpdateStatement(const std::string& update) const {
        (void)update;
        static const std::string none;
        return none;
    }
    // False where getClaimingUpdateStatement gives no text for any update:
    // a write then asks for none (building the update's column list for it
    // costs about a third of the write's own work).
    virtual bool offersClaimingUpdate() const { return false; }
};

} // namespace zorv
