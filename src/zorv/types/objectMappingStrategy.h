// The mapping of a class stored as a database object type.
//
// Only id-based classes may be object-mapped, and every class derived from
// an object-mapped class must be object-mapped too (both checked at
// start-up). The strategy writes the attributes declared by object-mapped
// classes (`getMappedAttributes`, never the object id); attributes of
// relational ancestors (OidObject's class name and serial id) are written by
// those ancestors' own strategies. An object of a subclass is also an object
// of each object-mapped ancestor's type: the roots are the topmost
// object-mapped classes above and including this one.
//
// Statement positions: insert = keys from 1, then the mapped attributes;
// update = the mapped attributes, then the keys; delete = the keys, or the
// object id as input 1; select = the keys in, the mapped attributes out;
// view select = the object id in, every persistent attribute out.
//
// Every cursor is closed and given back on every path; a load without a row
// raises ZorvNotFoundException. Threads: set up at start-up, then read-only.
#pragma once

#include <set>
#include <vector>

#include "zorv/types/mappingStrategy.h"

namespace zorv {

class Attribute;

class ObjectMappingStrategy : public MappingStrategy {
public:
    explicit ObjectMappingStrategy(DbType* dbType);
    ~ObjectMappingStrategy() override;

    void init() override;
    void postInit() override;
    void loadOne(Connection& conn, DatabaseObject* obj, const KeyValues& keyVals, bool wait, bool lock) override;
    void updateOne(Connection& conn, DatabaseObject& obj, const PersIdentification& id) override;
    bool writesOnUpdate(const DatabaseObject& obj) const override;
    // The rows deleted where the driver's delete counts them (see
    // ObjectStatementsFeature::deleteCounts), else notCounted.
    long deleteOne(Connection& conn, const OidType& oid) override;
    long deleteOne(Connection& conn, const KeyValues& keyVals) override;
    void insertOne(Connection& conn, DatabaseObject& obj) override;
    DbType& getDbType() const override { return *dbType; }
    const Type& getType() const override;

    const std::set<const DbType*>& getRootTypes() const { return roots; }
    const std::vector<const Attribute*>& getMappedAttributes() const { return attributes; }
    const std::vector<const Attribute*>& getPersistentAttributes() const { return persistentAttributes; }
    bool isRoot() const { return root; }
    const Attribute& getOidColumn() const;
    // The object-mapped direct parents' strategies, in declared order.
    std::vector<const ObjectMappingStrategy*> getParentStrategies() const;

private:
    const std::string& findViewSelect(Connection& conn, const MetadataHolder& options) const override;
    DbType* dbType;
    std::vector<const Attribute*> attributes;
    std::vector<const Attribute*> persistentAttributes;
    std::set<const DbType*> roots;
    bool root = true;
};

} // namespace zorv
