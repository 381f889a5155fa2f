/*
 * Implements the base of persistent pointers: constructors that bind a pointer to an identity and
 * a cached connection, the buffer protocol that stores a pointer as its target's object id, and
 * the moves from transient to persistent (bePersistent) and back (dbDelete). Locking goes through
 * the connection's cache in lockEntry, which offers a query's prefetched row to the first lock
 * only. After a lock, propagateConnectionToAttributes gives the loaded object's stored pointer
 * attributes this pointer's connection once, using the object's initializedAfterLoad flag and one
 * process-wide mutex. The pointer type's descriptor is built and registered when the library
 * loads.
 */
#include "zorv/dbPtrBase.h"


#include "zorv/cache/interface/cacheLock.h"
#include "zorv/databaseObject.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/prefetchedObject.h"
#include "zorvcommon/codePlacement.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/mutex.h"
#include "zorvcommon/trace.h"
#include "zorvdb/connection.h"
#include "zorvmeta/typeManager.h"

namespace zorv {

namespace {

// The descriptor of persistent pointers, registered as "zorv::DbPtrBase".
// Zorv::init gives it the inner type of an object id.
class DbPtrBaseTypeDesc : public Type {
public:
    // Registering from the constructor ties registration to the single static instance in
    // dbPtrBaseType, so it happens once, on that function's first call.
    DbPtrBaseTypeDesc() { TypeManager::registerType(this, "zorv::DbPtrBase", &typeid(DbPtrBase)); }
    const std::string getName() const override { return "DbPtrBase"; }
    const std::string getNamespace() const override { return "zorv"; }
    // A pointer is stored as an object id, so it takes the object id type's size.
    int getSizeOf(const void* p) const override { return TypeDesc<OidType>::getType().getSizeOf(p); }
    bool isBuiltIn() const override { return true; }
    // The descriptor builds no instances; pointers come from their typed DbPtr<T> form, whose
    // clone is the only copy path.
    void* newInstance() const override { return nullptr; }
    Object* newObjectInstance() const override { return nullptr; }
    DataTypeClassEnum getDataTypeClass() const override { return ZORV_TYPECLASS_ENHANCED; }
    DataTypeEnum getDataType() const override { return ZORV_TYPE_REF; }
};

// A function-local static is constructed on first call, so a static initialiser in another unit
// that calls this gets a built descriptor whatever the initialisation order.
const Type& dbPtrBaseType() {
    static DbPtrBaseTypeDesc desc;
    return desc;
}

// Built at load time so the registry knows the pointer type before
// ZorvMeta::init resolves the hierarchy.
const Type& dbPtrBaseRegistered = dbPtrBaseType();

// Kept apart from requireConnection so the inline check is only the null comparison.
[[noreturn]] ZORV_SLOW_PATH void refuseNullConnection(const char* operation) {
    ZORV_LOG_THROW(ZorvIncorrectUsageException(std::string(operation) + " needs a connection, not a null one"));
}

// A null connection is the caller's mistake, refused before anything changes.
inline void requireConnection(const CachedConnection* c, const char* operation) {
    if (ZORV_UNLIKELY(c == nullptr)) refuseNullConnection(operation);
}

} // namespace

template <>
const Type& TypeDesc<DbPtrBase>::getType() {
    return dbPtrBaseType();
}

DbPtrBase::DbPtrBase(const Type& type) : persId(type) {}

// The connection is checked first, then the key values against the class's key; nullFlag is
// cleared only after both pass.
DbPtrBase::DbPtrBase(const Type& type, CachedConnection* c, const KeyValues& keyValues)
    : state(PERSISTENT), conn(ConnectionLife::Ticket(c)), persId(type, keyValues) {
    ZORV_FUNC_INVOKED;
    requireConnection(c, "A persistent pointer");
    persId.requireKeyOfItsClass();
    nullFlag = false;
}

// An object id needs no key check; loadRealType goes to the identity, which decides whether the
// stored class is looked up.
DbPtrBase::DbPtrBase(const Type& type, CachedConnection* c, const OidType& oid, bool loadRealType)
    : state(PERSISTENT), conn(ConnectionLife::Ticket(c)), persId(type, oid, loadRealType) {
    ZORV_FUNC_INVOKED;
    requireConnection(c, "A persistent pointer");
    nullFlag = false;
}

DbPtrBase::DbPtrBase(const DbType& dbType, CachedConnection* c, const OidType& oid, bool loadRealType)
    : DbPtrBase(dbType, ConnectionLife::Ticket(c), oid, loadRealType) {}

// The ticket is copied rather than built from a raw connection, and its connection is still
// checked for null.
DbPtrBase::DbPtrBase(const DbType& dbType, const ConnectionLife::Ticket& c, const OidType& oid, bool loadRealType)
    : state(PERSISTENT), conn(c), persId(dbType, oid, loadRealType) {
    requireConnection(c.get(), "A persistent pointer");
    nullFlag = false;
}

// The prefetched row is shared, not copied, so the copy can offer the same read object to its own
// first lock.
DbPtrBase::DbPtrBase(const DbPtrBase& other)
    : EnhancedTypeBase(other), state(other.state), conn(other.conn), persId(other.persId),
      prefetched(other.prefetched) {
    ZORV_FUNC_INVOKED;
}

DbPtrBase::~DbPtrBase() = default;

CachedConnection& DbPtrBase::getConnection() const { return connectionFor("getConnection"); }

// A connection never assigned raises ZorvInvalidStateException; one assigned but since destroyed
// is refused by the ticket's require.
CachedConnection& DbPtrBase::connectionFor(const char* operation) const {
    if (conn.get() == nullptr) ZORV_LOG_THROW(ZorvInvalidStateException("Connection hasn't been assigned yet"));
    return conn.require(operation);
}

std::string DbPtrBase::toString() const {
    if (isNull()) return "null";
    return persId.toString();
}

// compareNulls returns 2 only when neither side is null; any other value decides the order, so
// identities are compared only for two non-null pointers.
int DbPtrBase::compare(const Object& other) const {
    requireSameType(other, "Can't compare DbPtr with type ");
    const auto& o = dynamic_cast<const DbPtrBase&>(other);
    int n = compareNulls(o);
    if (n != 2) return n;
    return persId.compare(o.persId);
}

const Type& DbPtrBase::getType() const { return getTypeInternal(); }
const Type& DbPtrBase::getTypeInternal() const { return TypeDesc<DbPtrBase>::getType(); }

// maxLength is not used because the buffer is one fixed unsigned long; the returned address is
// this pointer's idBuffer and holds the id until the next fill.
void* DbPtrBase::externalizeCopy(unsigned int maxLength) {
    if (state != PERSISTENT)
        ZORV_LOG_THROW(ZorvInvalidStateException("DbPtr has to have an Oid assigned. Call bePersistent first."));
    // A column holds an object id; a target named by key values has none.
    if (persId.getIDType() != PersIdentification::OID)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Only pointers to objects with an object id can be stored: " +
                                                   persId.getType().getQualifiedName()));
    (void)maxLength;
    idBuffer = persId.getOid().get();
    return &idBuffer;
}

void* DbPtrBase::externalizeEmptyBuffer(unsigned int) { return &idBuffer; }

// The identity takes the id from the buffer, then its stored class; the prefetched row and any
// held transient object are dropped because the pointer now names another stored object. The
// connection is not set here: the owner's lock sets it later.
void DbPtrBase::updateFromExternalized() {
    persId.setOidFromRow(idBuffer);
    persId.setValid();
    persId.loadStoredClass();
    prefetched.reset(); // it named another object
    resetNull();
    state = PERSISTENT;
    setDirty(true);
    setObjectPtrNull(true);
}

unsigned int DbPtrBase::getBufferSize() const { return sizeof idBuffer; }
const Type& DbPtrBase::getInnerType() const { return TypeDesc<unsigned long>::getType(); }

// The prefetched row is shared with the source, and the pointer is marked dirty so an owning
// object sees its attribute changed.
void DbPtrBase::replaceWith(const DbPtrBase& source) {
    state = source.state;
    conn = source.conn;
    persId = source.persId;
    prefetched = source.prefetched;
    setNull(source.isNull());
    setDirty(true);
}

// A null row leaves the pointer unchanged; a known stored class is handed to the identity.
void DbPtrBase::useRow(const std::shared_ptr<PrefetchedObject>& row) {
    if (row == nullptr) return;
    if (const DbType* stored = row->getStoredClass()) persId.setStoredClass(*stored);
    prefetched = row;
}

// Example: the first read with a row calls getConstLock(persId, row); the row is moved out of the
// member, so a second read takes the no-row branch. The local copy keeps the row alive until the
// cache call returns.
CacheLock& DbPtrBase::lockEntry(bool rdonly, bool readsOnly) const {
    CachedConnection& c = connectionFor(rdonly ? "read" : "write");
    if (!prefetched) return readsOnly ? c.getConstLock(persId, nullptr) : c.getCacheLock(persId, rdonly);
    // The row's object serves the first lock only: afterwards the cache is
    // the one that knows.
    const std::shared_ptr<PrefetchedObject> row = std::move(prefetched);
    return readsOnly ? c.getConstLock(persId, row.get()) : c.getCacheLock(persId, rdonly, row.get());
}

// The checks run before anything changes: connection, not yet persistent, object held, and no
// other share of it, since the cache takes sole ownership.
CacheLock& DbPtrBase::bePersistent(CachedConnection* c) {
    ZORV_FUNC_INVOKED;
    requireConnection(c, "bePersistent");
    if (isPersistent()) ZORV_LOG_THROW(ZorvInvalidStateException("Object is already persistent"));
    if (isObjectPtrNull()) ZORV_LOG_THROW(ZorvInvalidStateException("Object is not set"));
    if (!isObjectPtrUnique())
        ZORV_LOG_THROW(ZorvInvalidStateException(
            "There are more references to the transient object. Copied DbPtrs, retreived CachePtrs etc. Because "
            "the cache is taking over this object no more references are allowed."));
    try {
        DatabaseObject& object = getObject();
        // From the id's draw to the cache's entry, no other thread's commit or
        // rollback lands: a rollback then drops the entry with the draw.
        WriteUnitGate::Work work(*c->getInner(), true);
        // The identity is built while the gate is held, and the connection is stored only after
        // makePersistent succeeds; on any failure the identity is invalidated and the pointer
        // stays transient, still holding its object.
        persId.initIdentity(*c->getInner(), object);
        CacheLock& lock = c->makePersistent(persId, getObject());
        conn = ConnectionLife::Ticket(c);
        // false releases the object without deleting it, because the cache now holds it.
        setObjectPtrNull(false); // the cache owns the object now
        resetNull();
        state = PERSISTENT;
        return lock;
    } catch (std::exception& e) {
        ZORV_LOG_CAUGHT_AS(std::exception& e);
        persId.invalidate();
        ZORV_LOG_RETHROW(e);
    }
}

// State and nullness change only after the connection's delete returns; if it throws, the pointer
// stays persistent.
void DbPtrBase::dbDelete() {
    ZORV_FUNC_INVOKED;
    if (!isPersistent()) ZORV_LOG_THROW(ZorvIncorrectUsageException("Not a persistent object."));
    connectionFor("dbDelete").dbDelete(persId);
    state = TRANSIENT;
    setNull(true);
}

// The pointer stays persistent and keeps its identity, so its next lock reloads the object.
void DbPtrBase::cacheDelete() const {
    ZORV_FUNC_INVOKED;
    if (!isPersistent()) ZORV_LOG_THROW(ZorvIncorrectUsageException());
    connectionFor("cacheDelete").cacheDelete(persId);
}

void DbPtrBase::deleteObject() {
    ZORV_FUNC_INVOKED;
    // The cache owns a persistent pointer's object: deleting it here would
    // pull it from under the cache.
    if (isPersistent())
        ZORV_LOG_THROW(ZorvIncorrectUsageException("A persistent object is deleted with dbDelete"));
    ZORV_ASSERT(isValid() && !isPersistent());
    // For a typed pointer this drops only its own share of the object; copies keep theirs.
    setObjectPtrNull(true);
    setNull(true);
}

// Returns true at the first attribute of pointer type without the db.transient feature; pointers
// with that feature are never stored and so need no connection.
bool DbPtrBase::holdsStoredPointers(const DatabaseObject& object) {
    const Type& ptrType = TypeDesc<DbPtrBase>::getType();
    for (const Type::NamedSlot& s : object.getType().getAttributeSlotList(object)) {
        const Attribute& a = *s.slot.attribute;
        if (&a.getType() == &ptrType && !a.hasFeature("db.transient")) return true;
    }
    return false;
}

void DbPtrBase::needsNoConnectionWalk(DatabaseObject& object) {
    // This release store pairs with the acquire load that opens propagateConnectionToAttributes.
    object.initializedAfterLoad.store(true, std::memory_order_release);
}

void DbPtrBase::propagateConnectionToAttributes(DatabaseObject& object) const {
    // The acquire load sees the connections a finished walk set before it stored the flag.
    if (object.initializedAfterLoad.load(std::memory_order_acquire)) return;
    // Most classes hold no pointer: nothing to reach, no lock, no map.
    if (!holdsStoredPointers(object)) {
        object.initializedAfterLoad.store(true, std::memory_order_release);
        return;
    }
    // Several readers of one cached object may get here at once; one of them
    // does the work while the others wait for it.
    static Mutex propagation;
    MutexGuard<Mutex> g(propagation);
    // A relaxed recheck is enough under the mutex, which orders it after the other holder's store.
    // The mutex is shared by all objects, so walks on different objects also wait for each other.
    if (object.initializedAfterLoad.load(std::memory_order_relaxed)) return;
    const Type& ptrType = TypeDesc<DbPtrBase>::getType();
    for (const auto& kv : object.getAttributeValues()) {
        const Attribute& a = kv.second.getAttribute();
        if (&a.getType() != &ptrType || a.hasFeature("db.transient")) continue;
        // A value that is not a DbPtrBase gives null and is skipped.
        auto* member = dynamic_cast<DbPtrBase*>(static_cast<EnhancedTypeBase*>(kv.second.getValue()));
        if (member != nullptr) member->setConnection(conn);
    }
    // The flag is set last, so a reader that sees it also sees every assigned connection.
    object.initializedAfterLoad.store(true, std::memory_order_release);
}

// Called by the typed pointer's constructor once it owns a new object.
void DbPtrBase::callOnZorvCreate(DatabaseObject* object) { object->runOnZorvCreate(); }

} // namespace zorv
