/*
 * Defines DatabaseObject's special members and registers the type with the meta system as derived
 * from zorv::Object.
 */
#include "zorv/databaseObject.h"

#include "zorvmeta/metaSupport.h"

namespace zorv {

DatabaseObject::DatabaseObject() = default;
// Copies only the Object base; initializedAfterLoad keeps its false default.
DatabaseObject::DatabaseObject(const DatabaseObject& other) : Object(other) {}
DatabaseObject& DatabaseObject::operator=(const DatabaseObject& other) {
    Object::operator=(other);
    return *this;
}
DatabaseObject::~DatabaseObject() = default;

} // namespace zorv

META_BLOCK1(zorv::DatabaseObject)
META_PARENT1(zorv::Object)
META_BLOCK2(zorv::DatabaseObject)
META_BLOCK3(zorv::DatabaseObject, DatabaseObject, zorv)
META_INIT(zorv::DatabaseObject)
META_BLOCK4
META_REGISTER_TYPE(zorv::DatabaseObject)
