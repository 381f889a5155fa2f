/*
 * Binds key values and ids into cursors for one mapped class's statements, and loads objects of
 * object-id-managed classes by object id. The mapKeyAttributes overloads bind from an object, from
 * KeyValues, from an object id or from a PersIdentification, and the last one picks between the
 * others. Bound keys follow the DbType's key-attribute order from the given position. The four
 * (wait, lock) select options are built once: selectOptions hands one out and decodeSelectOptions
 * recognises it by address. viewLoadAll keeps the driver's select text in viewSelects, per driver
 * serial and option slot, before running it.
 */
#include "zorv/types/mappingStrategy.h"

#include <limits>
#include <memory>

#include "zorv/databaseObject.h"
#include "zorv/keyValues.h"
#include "zorv/persIdentification.h"
#include "zorv/types/dbType.h"
#include "zorvcommon/trace.h"
#include "zorvdb/cursor.h"
#include "zorvdb/cursorGuard.h"
#include "zorvdb/connection.h"
#include "zorvdb/driver.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvmeta/enhancedTypeBase.h"
#include "zorvmeta/type.h"

namespace zorv {

MappingStrategy::~MappingStrategy() = default;

// Keys take consecutive positions: with startIndex 1 and two key attributes, they bind at 1 and 2.
void MappingStrategy::mapKeyAttributes(Cursor* cur, int startIndex, DatabaseObject& obj) const {
    int pos = startIndex;
    for (const Attribute* a : getDbType().getKeyAttributes()) {
        AttributeValue v = obj.getAttributeValue(*a);
        cur->addInParam(pos++, v.getValue(), v.getAttribute().getType(), *a);
    }
}

void MappingStrategy::mapKeyAttributes(Cursor* cur, int startIndex, const KeyValues& keyVals) const {
    int pos = startIndex;
    for (const Attribute* a : getDbType().getKeyAttributes()) {
        const std::string& name = a->getNameRef();
        EnhancedTypeBase& value = keyVals.get(name);
        ZORV_DEBUGLOG("BindIn [" + name + "] " + value.toString());
        cur->addEnhancedInParam(pos++, value, getType().getAttributeAll(name));
    }
}

void MappingStrategy::mapKeyAttributes(Cursor* cur, int startIndex, const OidType& oid) const {
    bindId(*cur, startIndex, oid);
}

// A non-null id up to LONG_MAX binds as a plain integer, while a null or larger id binds through
// the OidType descriptor. With a 64-bit long, the id 2^63 takes the second branch.
void MappingStrategy::bindId(Cursor& cur, int pos, const ENumber<unsigned long>& id) {
    if (!id.isNull() && id.get() <= static_cast<unsigned long>(std::numeric_limits<long>::max()))
        cur.addIntegerInParam(pos, static_cast<long>(id.get()));
    else
        cur.addInParam(pos, &id, TypeDesc<OidType>::getType(), MetadataHolder::emptyMeta);
}

void MappingStrategy::mapKeyAttributes(Cursor* cur, int startIndex, const PersIdentification& id) const {
    // Key values built for an object id would cost a map, a clone and two
    // lookups by name per write.
    // The cursor copies the value as it binds it: the id may be a temporary.
    if (id.getIDType() == PersIdentification::OID && getDbType().isOidManaged()) {
        // An id in the INTEGER range goes in as the number it is (bindId).
        unsigned long raw = 0;
        // When getOidValue fails or the value is above LONG_MAX, the whole oid binds through
        // bindId instead.
        if (id.getOidValue(raw) && raw <= static_cast<unsigned long>(std::numeric_limits<long>::max()))
            cur->addIntegerInParam(startIndex, static_cast<long>(raw));
        else
            mapKeyAttributes(cur, startIndex, id.getOid());
    } else {
        // Ids that are not object ids, and classes that are not oid-managed, bind their stored key
        // values.
        mapKeyAttributes(cur, startIndex, id.storedKey());
    }
}

void MappingStrategy::bindIn(Cursor& cur, int pos, DatabaseObject& obj, const Attribute& a) {
    AttributeValue v = obj.getAttributeValue(a);
    cur.addInParam(pos, v.getValue(), a.getType(), a);
}

void MappingStrategy::bindOut(Cursor& cur, int pos, DatabaseObject& obj, const Attribute& a) {
    AttributeValue v = obj.getAttributeValue(a);
    cur.addOutParam(pos, v.getValue(), a.getType(), a);
}

bool MappingStrategy::changed(const DatabaseObject& obj, const Attribute& a) {
    // A dirty-marked object counts every attribute as changed, and so does a non-enhanced
    // attribute. Only enhanced values are checked against their own dirty flag.
    if (obj.isMarkedDirty() || a.getType().getDataTypeClass() != Type::ZORV_TYPECLASS_ENHANCED) return true;
    AttributeValue v = obj.getAttributeValue(a);
    return static_cast<const EnhancedTypeBase*>(v.getValue())->isDirty();
}

namespace {
MetadataHolder buildSelectOptions(bool wait, bool lock) {
    MetadataHolder params;
    if (lock) params.setFeature("db.select.lock");
    if (!wait) params.setFeature("db.select.nowait");
    return params;
}

// Built once: a bag per select cost allocations on every load. Indexed by
// (wait ? 0 : 2) + (lock ? 1 : 0).
const MetadataHolder* allSelectOptions() {
    // Built once under static initialization. Example index: wait=false and lock=true gives 2 + 1
    // = 3, which holds "db.select.lock" and "db.select.nowait".
    static const MetadataHolder options[4] = {buildSelectOptions(true, false), buildSelectOptions(true, true),
                                              buildSelectOptions(false, false), buildSelectOptions(false, true)};
    return options;
}
} // namespace

const MetadataHolder& MappingStrategy::selectOptions(bool wait, bool lock) {
    return allSelectOptions()[(wait ? 0 : 2) + (lock ? 1 : 0)];
}

// Matches by address only: an equal holder built elsewhere gives false and leaves wait and lock
// untouched. Example: i=3 gives wait=false and lock=true.
bool MappingStrategy::decodeSelectOptions(const MetadataHolder& params, bool& wait, bool& lock) {
    const MetadataHolder* options = allSelectOptions();
    for (int i = 0; i < 4; ++i) {
        if (&params != &options[i]) continue;
        wait = i < 2;
        lock = (i & 1) != 0;
        return true;
    }
    return false;
}

long MappingStrategy::executeByKey(Connection& conn, const std::string& text, const KeyValues& keyVals) const {
    // Keys bind from position 1, and the changed-row count from executeOne is returned.
    return conn.executeOne(text, [&](Cursor& cur) { mapKeyAttributes(&cur, 1, keyVals); });
}

long MappingStrategy::executeByKey(Connection& conn, const std::string& text, const OidType& oid) const {
    return conn.executeOne(text, [&](Cursor& cur) { mapKeyAttributes(&cur, 1, oid); });
}

OidObject* MappingStrategy::viewLoadAll(Connection& conn, const OidType& oid, bool wait, bool lock) {
    const unsigned long long driver = conn.getDriver().getSerial();
    // The same index as selectOptions, so each option pair has its own kept text.
    const size_t slot = (wait ? 0 : 2) + (lock ? 1 : 0);
    const std::string* text = viewSelects.find(driver, slot);
    // On a miss, the driver's text is fetched and kept. If another thread is writing the slot, the
    // text is used without being kept.
    if (text == nullptr) text = &keepViewSelect(conn, driver, slot, wait, lock);
    // Owned here until the load succeeds, so every throw below frees the new object.
    std::unique_ptr<Object> created(getType().newObjectInstance());
    // The class is one of OidObject's (its database type learnt so once): no
    // type test per load.
    auto* obj = created != nullptr && getDbType().isOidManaged() ? static_cast<OidObject*>(created.get()) : nullptr;
    // Either the class gives no instance or it is not oid-managed.
    if (obj == nullptr)
        ZORV_LOG_THROW(ZorvNotSupportedException("Objects of " + getType().getQualifiedName() +
                                                 " cannot be loaded by object id"));
    bool clean = false;
    const bool found = conn.selectOne(Connection::KeptText{*text}, [&](Cursor& cur) {
        bindId(cur, 1, oid);
        clean = getDbType().bindLoadedRow(cur, 1, *obj);
    });
    if (!found) ZORV_LOG_THROW(ZorvNotFoundException("No such object found. Oid=" + oid.toString()));
    if (!clean) obj->resetDirty();
    getDbType().markLoaded(*obj);
    // Ownership passes to the caller only after markLoaded has run.
    created.release();
    return obj;
}

const std::string& MappingStrategy::keepViewSelect(Connection& conn, unsigned long long driver, size_t slot, bool wait,
                                                   bool lock) {
    // The reference lives in the driver, and it is kept under the driver's serial so that later
    // loads on the same driver skip findViewSelect.
    const std::string& text = findViewSelect(conn, selectOptions(wait, lock));
    viewSelects.keep(driver, slot, text);
    return text;
}

void MappingStrategy::throwNotFound(const OidType& oid) const {
    ZORV_LOG_THROW(ZorvNotFoundException("No such object found. Oid=" + oid.toString()));
}

void MappingStrategy::throwNotFound(const KeyValues& keyVals) const {
    // A key made of "oid" alone gives the same message as the object-id overload.
    if (keyVals.size() == 1 && keyVals.contains("oid"))
        ZORV_LOG_THROW(ZorvNotFoundException("No such object found. Oid=" + keyVals.get("oid").toString()));
    // The text keeps its trailing ", ", so "a=1, b=2, " becomes "a=1, b=2".
    std::string key = keyVals.toString();
    if (key.size() >= 2) key.resize(key.size() - 2); // the last ", "
    ZORV_LOG_THROW(ZorvNotFoundException("No such object found. " + getType().getQualifiedName() + " " + key));
}

} // namespace zorv
