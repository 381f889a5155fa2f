/*
 * Implements the object-type mapping. Every statement text comes from the driver's
 * ObjectStatementsFeature, and this code only binds the values and runs the statement. init checks
 * that the class is managed by object id and gathers its roots from its object-mapped parents,
 * which it initialises on demand. postInit checks that every child is object-mapped and fills the
 * attribute lists that the insert, update and select bind. An insert binds the keys, then the
 * mapped attributes. An update binds the mapped attributes, then the key. A load binds the keys as
 * inputs and the mapped attributes as outputs, both numbered from 1.
 */
#include "zorv/types/objectMappingStrategy.h"

#include <memory>

#include "zorv/databaseObject.h"
#include "zorv/feature/objectStatementsFeature.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvdb/connection.h"
#include "zorvdb/cursorGuard.h"
#include "zorvdb/driver.h"
#include "zorvmeta/type.h"

namespace zorv {

namespace {

// The feature is fetched from the connection's driver on each call, because the strategy keeps no
// driver of its own.
const ObjectStatementsFeature& featureOf(Connection& conn) {
    return conn.getDriver().getFeature<ObjectStatementsFeature>();
}

// Binds the members of attrs, in order, from position first.
void bindAttributes(Cursor& cur, int first, DatabaseObject& obj, const std::vector<const Attribute*>& attrs,
                    void (*bind)(Cursor&, int, DatabaseObject&, const Attribute&)) {
    // first advances once per attribute, so the order of attrs is the order of the statement's
    // positions.
    for (const Attribute* a : attrs) bind(cur, first++, obj, *a);
}

} // namespace

ObjectMappingStrategy::ObjectMappingStrategy(DbType* dbType) : dbType(dbType) {}
ObjectMappingStrategy::~ObjectMappingStrategy() = default;

const Type& ObjectMappingStrategy::getType() const { return dbType->getType(); }

const Attribute& ObjectMappingStrategy::getOidColumn() const { return getType().getAttributeAll("oid"); }

void ObjectMappingStrategy::init() {
    const Type& t = getType();
    if (!dbType->isOidManaged())
        ZORV_LOG_THROW(ZorvMetadataException("db.mapping.type", t.getQualifiedName(),
                                             "Object must be descendant of the OidObject class"));
    root = true;
    // Only parents derived from OidObject and mapped as objects count. Any other parent leaves
    // root as it is.
    for (const Type* parent : t.getParents()) {
        if (!parent->isTypeOf<OidObject>()) continue;
        // The parent is taken with its init, so its roots are already gathered when they are
        // copied below.
        DbType& p = DbTypeManager::getDbTypeWithInit(*parent);
        if (p.getMappingType() != DbType::MAPPING_OBJECT) continue;
        root = false;
        // The static_cast holds because the mapping type was just checked to be MAPPING_OBJECT.
        const auto& parentRoots = static_cast<ObjectMappingStrategy&>(p.getMappingStrategy()).roots;
        roots.insert(parentRoots.begin(), parentRoots.end());
    }
    // A class with no object-mapped parent is its own single root. For example, if C derives from
    // object-mapped B, and B's roots are {A}, then C's roots are {A} and C is not a root.
    if (root) roots.insert(dbType);
}

std::vector<const ObjectMappingStrategy*> ObjectMappingStrategy::getParentStrategies() const {
    std::vector<const ObjectMappingStrategy*> out;
    for (const Type* parent : getType().getParents()) {
        if (!parent->isTypeOf<OidObject>()) continue;
        const DbType& p = DbTypeManager::getDbType(*parent);
        if (p.getMappingType() == DbType::MAPPING_OBJECT)
            out.push_back(&static_cast<const ObjectMappingStrategy&>(p.getMappingStrategy()));
    }
    return out;
}

void ObjectMappingStrategy::postInit() {
    const std::vector<const Type*> children = getType().getChildren();
    // Every child's mapping is read here, so each child's DbType has to exist by the time postInit
    // runs.
    for (const Type* child : children)
        if (DbTypeManager::getDbType(*child).getMappingType() != DbType::MAPPING_OBJECT)
            ZORV_LOG_THROW(ZorvMetadataException("db.mapping.type", child->getQualifiedName(),
                                                 "Descendants of 'object-mapping' types must have also object "
                                                 "mapping"));
    const Attribute* oid = &getOidColumn();
    // attributes keeps every attribute from getAllPersistentAttributes whose owning class is
    // object-mapped, except the object id. Attributes of relational ancestors stay with those
    // ancestors' strategies.
    for (const Attribute* a : dbType->getAllPersistentAttributes())
        if (a != oid && DbTypeManager::getDbType(a->getOwner()).getMappingType() == DbType::MAPPING_OBJECT)
            attributes.push_back(a);
    for (const Attribute* a : dbType->getPersistentAttributes())
        if (a != oid) persistentAttributes.push_back(a);
}

void ObjectMappingStrategy::insertOne(Connection& conn, DatabaseObject& obj) {
    ZORV_FUNC_INVOKED;
    const std::string& text = featureOf(conn).getInsertStatement(*this, MetadataHolder::emptyMeta, true);
    ZORV_DEBUGLOG(text);
    conn.executeOne(text, [&](Cursor& cur) {
        mapKeyAttributes(&cur, 1, obj);
        // The mapped attributes follow the keys. For example, with two key attributes the keys
        // take inputs 1 and 2, and the first mapped attribute takes input 3.
        const int first = 1 + static_cast<int>(dbType->getKeyAttributes().size());
        bindAttributes(cur, first, obj, attributes, &MappingStrategy::bindIn);
    });
    ZORV_FUNC_ENDED;
}

bool ObjectMappingStrategy::writesOnUpdate(const DatabaseObject& obj) const {
    // The object type's statement writes all its attributes: it runs only
    // when one of them changed (none: nothing of its own to write).
    for (const Attribute* a : attributes)
        if (changed(obj, *a)) return true;
    return false;
}

void ObjectMappingStrategy::updateOne(Connection& conn, DatabaseObject& obj, const PersIdentification& id) {
    // When no mapped attribute changed, no statement is sent at all.
    if (!writesOnUpdate(obj)) return;
    conn.executeOne(featureOf(conn).getUpdateStatement(*this, MetadataHolder::emptyMeta, true), [&](Cursor& cur) {
        bindAttributes(cur, 1, obj, attributes, &MappingStrategy::bindIn);
        // In an update the key follows the attributes. With three mapped attributes, the key
        // starts at input 4.
        mapKeyAttributes(&cur, 1 + static_cast<int>(attributes.size()), id);
    });
}

long ObjectMappingStrategy::deleteOne(Connection& conn, const KeyValues& keyVals) {
    ZORV_FUNC_INVOKED;
    const ObjectStatementsFeature& f = featureOf(conn);
    const long rows = executeByKey(conn, f.getDeleteStatement(*this, MetadataHolder::emptyMeta, true), keyVals);
    ZORV_FUNC_ENDED;
    // The delete runs in both cases. Its count is returned only where the feature says the count
    // is meaningful; otherwise notCounted lets DbType decide whether the object was there.
    return f.deleteCounts(*this) ? rows : notCounted;
}

long ObjectMappingStrategy::deleteOne(Connection& conn, const OidType& oid) {
    ZORV_FUNC_INVOKED;
    const ObjectStatementsFeature& f = featureOf(conn);
    const long rows = executeByKey(conn, f.getDeleteStatement(*this, MetadataHolder::emptyMeta, true), oid);
    ZORV_FUNC_ENDED;
    return f.deleteCounts(*this) ? rows : notCounted;
}

void ObjectMappingStrategy::loadOne(Connection& conn, DatabaseObject* obj, const KeyValues& keyVals, bool wait,
                                    bool lock) {
    CursorGuard cur(conn, featureOf(conn).getSelectStatement(*this, selectOptions(wait, lock), true));
    // Inputs and outputs are numbered separately: the keys start at input 1, and the mapped
    // attributes start at output 1.
    mapKeyAttributes(cur.get(), 1, keyVals);
    bindAttributes(*cur, 1, *obj, attributes, &MappingStrategy::bindOut);
    cur->execute();
    const bool found = cur->fetchNext();
    // The cursor is finished before the not-found throw, so that throw leaves no cursor open.
    cur.finish();
    if (!found) throwNotFound(keyVals);
}

const std::string& ObjectMappingStrategy::findViewSelect(Connection& conn, const MetadataHolder& options) const {
    return featureOf(conn).getViewSelectStatement(*this, options, true);
}

} // namespace zorv
