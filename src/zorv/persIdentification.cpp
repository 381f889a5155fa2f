#include "zorv/persIdentification.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "zorv/databaseObject.h"
#include "zorv/prefetchedObject.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorv/types/mappingStrategy.h"
#include "zorvcommon/codePlacement.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvdb/connection.h"
#include "zorvmeta/attribute.h"
#include "zorvmeta/attributeValue.h"
#include "zorvmeta/type.h"
#include "zorvmeta/typeManager.h"

namespace zorv {

namespace {
// Key values naming only "oid" with an object id make an object-id identity.
bool isOidKey(const KeyValues& kv) {
    return kv.size() == 1 && kv.contains("oid") && kv.get("oid").getType().is<OidType>();
}

// A NaN equals every number: as a key it would name every object at once.
void refuseNaNKey(const Type& type, const KeyValues& kv) {
    if (const std::string* name = kv.findNaN())
        ZORV_LOG_THROW(ZorvIncorrectUsageException("The key value " + type.getQualifiedName() + "." + *name +
                                                   " is NaN, which names no object"));
}

// A text with a NUL character reaches the database cut short at it: as a
// key it would name the object of the shorter text, under an identity of
// its own.
void refuseNulKey(const Type& type, const KeyValues& kv) {
    if (const std::string* name = kv.findNul())
        ZORV_LOG_THROW(ZorvIncorrectUsageException("The key value " + type.getQualifiedName() + "." + *name +
                                                   " holds a NUL character, which the database cannot store"));
}

[[noreturn]] void refuseForeignKey(const DbType& dbType, const std::string& what) {
    ZORV_LOG_THROW(ZorvIncorrectUsageException("The key values of " + dbType.getType().getQualifiedName() + " " + what));
}

[[noreturn]] void refuseMovedKey(const DatabaseObject& obj, const std::string& attribute) {
    ZORV_LOG_THROW(ZorvIncorrectUsageException(
        obj.getType().getQualifiedName() + "." + attribute +
        " no longer matches the object's identity: a key attribute must not change once the object is persistent"));
}

// The database type of the class object `oid` is stored as. An object
// stored outside the identity's hierarchy is no object of the declared
// class: not found, as through a class without its row, naming the class it
// is stored as.
const DbType& storedClass(const OidType& oid, const Type& declared, const Type& stored) {
    if (!stored.isTypeOf(declared))
        ZORV_LOG_THROW(ZorvNotFoundException("Object " + oid.toString() + " is stored as " +
                                             stored.getQualifiedName() + ", not as a " + declared.getQualifiedName()));
    return DbTypeManager::getDbType(stored);
}

// Whether an identity of `declared` that skipped the class lookup may name
// an object stored as another class that its statements cannot tell from
// one of its own (a class with subclasses; a filtered class or an object
// type, whose rows lie among other classes'): its delete looks the stored
// class up, and a failed load names it.
bool mayHoldOtherClasses(const DbType& declared) {
    return !declared.getType().getChildren().empty() || !declared.deleteTellsItsObjects();
}
} // namespace

const char PersIdentification::oidGroup = 0;

// Held by every cache entry and every pointer: the order fields and the
// flags fill the first 24 bytes, the class, the stored class and the key
// part the other 24.
#if defined(__x86_64__)
static_assert(sizeof(PersIdentification) == 48, "an identity is 48 bytes");
#endif

PersIdentification::PersIdentification()
    : valid(false), usable(false), idType(OID), loadRealType(false),
      dbType(&DbTypeManager::getDbType(TypeDesc<OidObject>::getType())) {
    learnFast();
}

PersIdentification::PersIdentification(const Type& type)
    : valid(false), usable(true), idType(type.isTypeOf<OidObject>() ? OID : KEYVALUES), loadRealType(false),
      dbType(&DbTypeManager::getDbType(type)) {
    learnFast();
}

PersIdentification::PersIdentification(const Type& type, const OidType& id, bool loadRealType)
    : PersIdentification(DbTypeManager::getDbType(type), id, loadRealType) {}

PersIdentification::PersIdentification(const DbType& known, const OidType& id, bool loadRealType)
    : valid(true), usable(true), idType(OID), loadRealType(loadRealType), dbType(&known) {
    setOid(id);
    // Without learnFast's branches for the usual case: every row of a query
    // makes one of these.
    if (oidNull)
        learnFast(); // a null id orders before all others: the long way
    else
        learnFastOfId();
}

PersIdentification::PersIdentification(const Type& type, const KeyValues& kv)
    : valid(true), usable(true), idType(KEYVALUES), loadRealType(false), dbType(&DbTypeManager::getDbType(type)) {
    ZORV_FUNC_INVOKED;
    refuseNaNKey(type, kv);
    if (isOidKey(kv)) {
        idType = OID;
        setOid(static_cast<const OidType&>(kv.get("oid")));
        loadRealType = true;
    } else {
        key.reset(new KeyPart());
        key->keyValues = kv;
        learnKey();
    }
    learnFast();
    ZORV_FUNC_ENDED;
}

PersIdentification& PersIdentification::operator=(const PersIdentification& o) {
    if (this == &o) return *this;
    // The copy first: a failing one leaves this identity as it was.
    std::unique_ptr<KeyPart> copied(o.key ? new KeyPart(*o.key) : nullptr);
    fastGroup = o.fastGroup;
    fastValue = o.fastValue;
    fastLength = o.fastLength;
    fastMixed = o.fastMixed;
    dbType = o.dbType;
    idType = o.idType;
    oidNull = o.oidNull;
    key = std::move(copied);
    valid = o.valid;
    loadRealType = o.loadRealType;
    realDbType.store(o.realDbType.load(std::memory_order_acquire), std::memory_order_release);
    usable = o.usable;
    return *this;
}

const Type& PersIdentification::getType() const {
    const DbType* real = realDbType.load(std::memory_order_acquire);
    return (real != nullptr ? real : dbType)->getType();
}

int PersIdentification::compareOtherwise(const PersIdentification& other) const {
    // An object id names one object in the whole database, whatever class a
    // pointer declares: such identities order by the id alone, before all
    // others, so every pointer to one object finds one entry.
    const bool byOid = namesByOid(), otherByOid = other.namesByOid();
    if (byOid != otherByOid) return byOid ? -1 : 1;
    if (byOid) return compareOids(other);
    if (*dbType < *other.dbType) return -1;
    if (*dbType != *other.dbType) return 1;
    if (!isValid()) return other.isValid() ? 1 : 0;
    if (!other.isValid()) return -1;
    if (idType == KEYVALUES) {
        const std::string* shape = key ? key->shape : nullptr;
        if (shape == nullptr || other.key == nullptr || shape != other.key->shape)
            return getKeyValues().compare(other.getKeyValues());
        return compareKeyBytes(other);
    }
    return compareOids(other);
}

size_t PersIdentification::stringHash(const std::string& text) {
    size_t h = 0;
    for (char c : text) {
        if (c == '\0') break;
        h = 5 * h + static_cast<size_t>(static_cast<long>(static_cast<signed char>(c)));
    }
    return h;
}

std::string PersIdentification::toString() const {
    std::string s = getType().getQualifiedName();
    if (!isValid()) return s + "[invalid]";
    return s + (idType == OID ? "[oid " + getOid().toString() + "]" : "[" + getKeyValues().toString() + "]");
}

const KeyValues& PersIdentification::noKeyValues() {
    // Never destroyed: identities held by objects that outlive this one
    // (statics destroyed at exit) may still be asked.
    static const KeyValues& none = *new KeyValues();
    return none;
}

PersIdentification::KeyPart& PersIdentification::keyPart() const {
    if (!key) key.reset(new KeyPart());
    return *key;
}

void PersIdentification::learnKey() const {
    KeyPart& k = *key;
    const std::string* shape = nullptr;
    std::string bytes;
    if (k.keyValues.orderKey(shape, bytes, dbType)) {
        k.shape = shape;
        k.bytes = std::move(bytes);
    } else {
        k.shape = nullptr;
        k.bytes.clear();
    }
    k.prefix = 0;
    for (size_t i = 0; i < sizeof k.prefix; ++i)
        k.prefix = k.prefix << 8 | (i < k.bytes.size() ? static_cast<unsigned char>(k.bytes[i]) : 0u);
    k.hash = k.keyValues.hash();
}

void PersIdentification::learnFast() const {
    if (namesByOid() && !oidNull) return learnFastOfId();
    fastGroup = nullptr;
    if (idType != OID) fastValue = 0; // an object-id identity's fastValue is its id
    fastLength = 0;
    fastMixed = mixed(hash());
    if (!isValid()) return;
    if (idType == OID) return; // a null id orders before all others: the long way
    if (key && key->shape != nullptr) {
        fastGroup = key->shape;
        fastValue = key->prefix;
        const size_t n = key->bytes.size();
        fastLength = n <= sizeof fastValue ? static_cast<std::uint8_t>(n) : fastAbove;
    }
}

ZORV_SLOW_PATH void PersIdentification::refuseInvalid() { ZORV_LOG_THROW(ZorvIncorrectUsageException()); }

const DbType& PersIdentification::getDesiredDbType(Connection& conn) const {
    if (!loadRealType) return *dbType;
    const DbType* real = realDbType.load(std::memory_order_acquire);
    if (real == nullptr) {
        const OidType oid = getOid();
        real = &storedClass(oid, dbType->getType(), DbTypeManager::getType(conn, oid));
        realDbType.store(real, std::memory_order_release);
    }
    return *real;
}

// An identity that skipped the class lookup names only the declared class.
// Its delete must still take the object's rows in its subclasses' tables (a
// class with subclasses), and must not take the rows another class's object
// shares with the declared class (a class whose delete alone cannot tell
// such an object from its own): those look the stored class up here, and an
// object not stored as the class is refused before anything is deleted.
const DbType& PersIdentification::deleterOf(Connection& conn) const {
    if (const DbType* known = realDbType.load(std::memory_order_acquire)) return *known;
    if (loadRealType || !mayHoldOtherClasses(*dbType)) return getDesiredDbType(conn);
    const OidType oid = getOid();
    return storedClass(oid, dbType->getType(), DbTypeManager::getType(conn, oid));
}

void PersIdentification::initIdentity(Connection& conn, DatabaseObject& obj) const {
    ZORV_FUNC_INVOKED;
    if (obj.isOidObject()) {
        auto& o = static_cast<OidObject&>(obj);
        OidType oid;
        SerialIdType serialId;
        if (!DbTypeManager::getNextIdsAtHand(conn, oid, serialId)) {
            // No other thread's failing write may undo the draws with its
            // own; ids already at hand need no statement.
            WriteUnitGate::Turn turn(conn);
            DbTypeManager::getNextIds(conn, oid, serialId);
        }
        setOid(oid);
        o.oid = oid;
        o.serialId = serialId;
        // Stored as its own class: a delete through this identity need not
        // look the class up.
        realDbType.store(dbType, std::memory_order_release);
        // Most often named already when the object was made.
        const std::string& className = getType().getQualifiedNameRef();
        if (o.className.get() != className || o.className.isNull()) o.className = className;
    } else {
        KeyValues kv = dbType->getKeyValuesForObject(obj);
        refuseNaNKey(getType(), kv);
        refuseNulKey(getType(), kv);
        keyPart().keyValues = std::move(kv);
        learnKey();
    }
    valid = true;
    learnFast();
    ZORV_FUNC_ENDED;
}

// Key values name an object only when they hold exactly its class's key
// attributes, each with a value of the attribute's own type: another name
// makes an identity of its own for the same object (a second cache entry),
// and a value of another type fails every comparison with the identity the
// object's own key makes (its write, and each lookup of the right key).
void PersIdentification::requireKeyOfItsClass() const {
    if (idType != KEYVALUES) return;
    const KeyValues& keyValues = getKeyValues();
    refuseNulKey(getType(), keyValues);
    const DbType::KeyAttributes& keys = dbType->getKeyAttributes();
    for (const Attribute* a : keys) {
        if (!keyValues.contains(a->getNameRef())) refuseForeignKey(*dbType, "lack its key attribute " + a->getName());
        const Type& given = keyValues.get(a->getNameRef()).getType();
        if (&given != &a->getType())
            refuseForeignKey(*dbType, "hold a " + given.getQualifiedName() + " as " + a->getName() + ", not a " +
                                          a->getType().getQualifiedName());
    }
    if (static_cast<size_t>(keyValues.size()) == keys.size()) return;
    for (const auto& named : keyValues)
        if (std::none_of(keys.begin(), keys.end(), [&](const Attribute* a) { return a->getNameRef() == named.first; }))
            refuseForeignKey(*dbType, "name " + named.first + ", which is no key attribute of it");
}

void PersIdentification::checkKeyUnchanged(const DatabaseObject& obj) const {
    if (obj.isOidObject()) {
        // As OidType::compare tells them apart, without building the id.
        const OidType& oid = static_cast<const OidObject&>(obj).oid;
        if (oid.isNull() == hasOid() || (hasOid() && oid.get() != fastValue)) refuseMovedKey(obj, "oid");
        return;
    }
    const KeyValues& keyValues = getKeyValues();
    for (const Attribute* a : dbType->getKeyAttributes()) {
        if (!keyValues.contains(a->getNameRef())) refuseMovedKey(obj, a->getName());
        AttributeValue v = obj.getAttributeValue(*a);
        const auto* member = static_cast<const EnhancedTypeBase*>(v.getValue());
        if (member->compare(keyValues.get(a->getNameRef())) != 0) refuseMovedKey(obj, a->getName());
    }
}

KeyValues PersIdentification::storedKey() const {
    if (idType == KEYVALUES) return getKeyValues();
    KeyValues key;
    key.add("oid", getOid());
    return key;
}

DbType& PersIdentification::writerOf(Connection& conn, const DatabaseObject& obj) const {
    ZORV_FUNC_INVOKED;
    checkKeyUnchanged(obj);
    return const_cast<DbType&>(obj.isOidObject() ? getDesiredDbType(conn) : *dbType);
}

// Each write below is one unit: its statements (one per table, the serial
// id's claim) take effect together or not at all, and no other thread's
// commit, rollback or statement lands between them. Where the writer can
// undo its statements itself, the connection may leave them unbracketed
// (a savepoint costs about as much as the write); a failure is then undone
// here.
void PersIdentification::insert(Connection& conn, DatabaseObject& obj) const {
    // The rows are fresh: deleting them undoes the tables written before a
    // failure.
    WriteUnitGate::Unit unit(conn, true);
    DbType& writer = writerOf(conn, obj);
    writer.checkWritable(obj);
    size_t written = 0;
    try {
        writer.insertObject(conn, obj, written);
    } catch (...) {
        if (unit.undoneByWriter() && written > 0) unit.undo([&] { writer.deleteInserted(conn, obj, written); });
        throw;
    }
    unit.done();
}

void PersIdentification::update(Connection& conn, DatabaseObject& obj) const {
    ZORV_FUNC_INVOKED;
    requireValid(false);
    if (!obj.isDirty()) return; // nothing changed: no statement, the serial id stays
    updateChanged(conn, obj);
}

namespace {
// Gives obj the serial id its write claimed, stored by the claim: clean, so
// no table's update writes it again. The member is exactly a SerialIdType,
// which takes a value without the calls of an assignment.
void stamp(OidObject& obj, const SerialIdType& claimed) {
    obj.serialId.assignFromDriver(claimed.get());
    obj.serialId.EnhancedTypeBase::setDirty(false);
}
} // namespace

void PersIdentification::updateChanged(Connection& conn, DatabaseObject& obj) const {
    requireValid(false);
    DbType& target = writerOf(conn, obj);
    // The serial id's claim is undone by claiming the old value back, and a
    // table's update that fails undoes itself: with at most one table to
    // update, the writer can undo the write. Tables and columns without a
    // change are not visited again; only changed values are checked, the
    // rest being stored as they are.
    DbType::Changes changed;
    target.findChanges(obj, changed);
    const int tables = DbType::tablesIn(changed.tables);
    WriteUnitGate::Unit unit(conn, tables <= 1);
    if (!obj.isOidObject()) {
        target.updateObject(conn, obj, *this, changed);
        unit.done();
        return;
    }
    const OidType oid = getOid();
    auto& o = static_cast<OidObject&>(obj);
    SerialIdType next;
    const auto stale = [&] {
        ZORV_LOG_THROW(ZorvInvalidStateException("The object was changed by another connection. Oid=" +
                                                 oid.toString()));
    };
    // One table to write: where the driver can, the claim below and that
    // table's update are one statement (one round trip fewer), which changes
    // nothing unless the claim holds.
    bool drawn = false;
    if (tables == 1 && DbType::offersClaimingUpdate(conn)) {
        next = DbTypeManager::getNextSerialId(conn);
        drawn = true;
        const long rows = target.updateObjectClaiming(conn, obj, *this, oid, o.serialId, next, changed);
        if (rows != MappingStrategy::claimNotOffered) {
            if (rows == 0) stale();
            // Stamped once the write stays: a unit whose end fails (its own
            // transaction's commit) is undone, and the object keeps the
            // serial id it was read with.
            unit.done();
            stamp(o, next);
            return;
        }
    }
    // One guarded statement both proves that nobody wrote the object since
    // this writer read (or last wrote) it and stamps the new version; a
    // stale writer changes nothing. The new serial id is drawn with it
    // where the driver can.
    if (!(drawn ? DbTypeManager::claimSerialId(conn, oid, o.serialId, next)
                : DbTypeManager::claimNextSerialId(conn, oid, o.serialId, next))) {
        DbTypeManager::getSerialId(conn, oid); // ZorvNotFoundException when the row is gone
        stale();
    }
    const SerialIdType before(o.serialId);
    stamp(o, next);
    try {
        target.updateObject(conn, obj, *this, changed);
        unit.done();
    } catch (...) {
        o.serialId = before; // the object keeps the stamp it was read with
        if (unit.undoneByWriter())
            unit.undo([&] {
                if (!DbTypeManager::claimSerialId(conn, oid, next, before))
                    ZORV_LOG_THROW(ZorvInvalidStateException("The serial id claimed for the write is gone. Oid=" +
                                                             oid.toString()));
            });
        throw;
    }
}

void PersIdentification::remove(Connection& conn) const {
    ZORV_FUNC_INVOKED;
    requireValid(false);
    WriteUnitGate::Unit unit(conn);
    if (idType == KEYVALUES)
        const_cast<DbType*>(dbType)->deleteDatabaseObject(conn, getKeyValues());
    else
        const_cast<DbType&>(deleterOf(conn)).deleteOidObject(conn, getOid());
    unit.done();
}

DatabaseObject* PersIdentification::load(Connection& conn, bool wait, bool lock) const {
    requireValid(true);
    ZORV_FUNC_INVOKED;
    if (!lock) {
        const DbType* builtAs = nullptr;
        bool clean = false;
        if (DatabaseObject* offered = PrefetchedObject::takeOffered(*this, conn, builtAs, clean))
            if (DatabaseObject* read = usePrefetched(std::unique_ptr<DatabaseObject>(offered), builtAs, clean)) {
                ZORV_FUNC_ENDED;
                return read;
            }
    }
    DatabaseObject* obj;
    if (idType == KEYVALUES) {
        obj = const_cast<DbType*>(dbType)->loadDatabaseObject(conn, getKeyValues(), wait, lock);
        obj->resetDirty();
    } else {
        obj = loadByOid(conn, wait, lock); // clean already
    }
    ZORV_FUNC_ENDED;
    return obj;
}

DatabaseObject* PersIdentification::usePrefetched(std::unique_ptr<DatabaseObject> obj, const DbType* builtAs,
                                                  bool clean) const {
    // The query built an object of its own class from a row stored as that
    // class; it serves only a load that would build the same class.
    const Type& built = builtAs != nullptr ? builtAs->getType() : obj->getType();
    if (idType == OID && loadRealType) {
        const DbType* known = realDbType.load(std::memory_order_acquire);
        if (known != nullptr ? &known->getType() != &built : !built.isTypeOf(dbType->getType())) return nullptr;
        if (known == nullptr) realDbType.store(&DbTypeManager::getDbType(built), std::memory_order_release);
    } else if (&dbType->getType() != &built) {
        return nullptr;
    }
    if (!clean) obj->resetDirty();
    return obj.release();
}

OidObject* PersIdentification::loadByOid(Connection& conn, bool wait, bool lock) const {
    // The class to read: the declared one, or the stored one once known.
    const DbType* known = loadRealType ? realDbType.load(std::memory_order_acquire) : dbType;
    const OidType oid = getOid();
    DbType& first = const_cast<DbType&>(known != nullptr ? *known : *dbType);
    std::unique_ptr<OidObject> o;
    try {
        o.reset(first.loadOidObject(conn, oid, wait, lock));
    } catch (const ZorvNotFoundException& missing) {
        // No row in the declared class's view: the lookup of the stored
        // class tells a missing object from one stored as another class.
        if (known == nullptr) (void)getDesiredDbType(conn);
        if (!loadRealType && mayHoldOtherClasses(*dbType)) {
            const Type& stored = DbTypeManager::getType(conn, oid);
            if (!stored.isTypeOf(dbType->getType()))
                ZORV_LOG_THROW(ZorvNotFoundException(std::string(missing.what()) + ": stored as " +
                                                     stored.getQualifiedName() + ", not as a " +
                                                     dbType->getType().getQualifiedName()));
        }
        throw;
    }
    // Whether the object's class name is known to be its class's already.
    bool named = false;
    if (known == nullptr) {
        // The row named the stored class: most often the one just read,
        // known without asking the registry.
        const std::string& storedName = o->className.get();
        named = storedName == dbType->getType().getQualifiedNameRef();
        known = named ? dbType : &storedClass(oid, dbType->getType(), TypeManager::getType(storedName));
        realDbType.store(known, std::memory_order_release);
        // A descendant has columns the declared class's view lacks.
        if (known != &first) o.reset(const_cast<DbType*>(known)->loadOidObject(conn, oid, wait, lock));
    }
    // The row's id is the one asked for (its key): assigned only if not.
    // The object is loaded clean; what is set here is part of the load.
    if (o->oid.isNull() != oid.isNull() || o->oid.get() != oid.get()) {
        o->oid = oid;
        o->oid.resetDirty();
    }
    if (!named) {
        const std::string& className = known->getType().getQualifiedNameRef();
        if (o->className.get() != className) {
            o->className = className;
            o->className.resetDirty();
        }
    }
    return o.release();
}

DatabaseObject* PersIdentification::load(Cursor& cursor) const {
    ZORV_FUNC_INVOKED;
    DatabaseObject* obj = const_cast<DbType*>(dbType)->loadDatabaseObject(cursor);
    if (obj != nullptr) obj->resetDirty();
    ZORV_FUNC_ENDED;
    return obj;
}

bool PersIdentification::versionMatches(Connection& conn, OidObject& obj) const {
    ZORV_FUNC_INVOKED;
    ZORV_ASSERT(obj.oid == getOid());
    SerialIdType stored = DbTypeManager::getSerialId(conn, obj.oid);
    const bool matches = obj.serialId.compare(stored) == 0;
    ZORV_FUNC_ENDED;
    return matches;
}

} // namespace zorv
