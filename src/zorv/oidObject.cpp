/*
 * Implements the id-based persistent object. Copying carries the id, stored class name and serial
 * stamp along with the base state. Creation records the class name before the base's creation hook
 * runs. zorvInit supplies default table, column, view-column, length and index metadata for the
 * three attributes, which the meta macros at the end declare and register.
 */
#include "zorv/oidObject.h"

#include "zorvmeta/metaSupport.h"

namespace zorv {

OidObject::OidObject() = default;
OidObject::OidObject(const OidObject& other)
    : DatabaseObject(other), oid(other.oid), className(other.className), serialId(other.serialId) {}
OidObject& OidObject::operator=(const OidObject& other) {
    DatabaseObject::operator=(other);
    oid = other.oid;
    className = other.className;
    serialId = other.serialId;
    return *this;
}
OidObject::~OidObject() = default;

void OidObject::onZorvCreate() {
    className = getType().getQualifiedNameRef();
    DatabaseObject::onZorvCreate();
}

namespace {
void setWhenAbsent(const MetadataHolder& holder, const std::string& key, const Metadata& value) {
    // Any value already present for the key wins, so each entry set through this helper is only a
    // default that can be overridden beforehand.
    if (!holder.hasMeta(key, true, true)) holder[key] = value;
}
} // namespace

void OidObject::zorvInit(Type& t) {
    const Attribute& oidAttr = t.getAttribute("oid");
    const Attribute& classAttr = t.getAttribute("className");
    const Attribute& serialAttr = t.getAttribute("serialId");
    setWhenAbsent(t, "db.table", Metadata("OidObject"));
    setWhenAbsent(oidAttr, "db.column", Metadata("OID"));
    oidAttr["db.primaryKey"].setBoolValue(true); // an object id is always the key
    setWhenAbsent(oidAttr, "db.viewColumn", Metadata("OID"));
    setWhenAbsent(classAttr, "db.column", Metadata("CLASSNAME"));
    setWhenAbsent(classAttr, "db.type.length", Metadata(1000));
    setWhenAbsent(classAttr, "db.viewColumn", Metadata("CLASSNAME"));
    setWhenAbsent(classAttr, "db.index", Metadata("idxcn"));
    setWhenAbsent(serialAttr, "db.column", Metadata("SERIALID"));
    setWhenAbsent(serialAttr, "db.viewColumn", Metadata("SERIALID"));
}

} // namespace zorv

// Registers OidObject with DatabaseObject as its parent, and oid, className and serialId as public
// attributes of the types declared in the header.
META_BLOCK1(zorv::OidObject)
META_PARENT1(zorv::DatabaseObject)
META_ATTR1(oid, zorv::OidType, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(className, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(serialId, zorv::SerialIdType, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(zorv::OidObject)
META_ATTR2(zorv::OidObject, className)
META_ATTR2(zorv::OidObject, oid)
META_ATTR2(zorv::OidObject, serialId)
META_BLOCK3(zorv::OidObject, OidObject, zorv)
META_INIT(zorv::OidObject)
META_BLOCK4
META_REGISTER_TYPE(zorv::OidObject)
