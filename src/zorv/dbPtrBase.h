// The base of persistent pointers.
//
// A pointer names an object in the database: its identity, the cached
// connection through which it is reached, and whether it is persistent yet.
// The typed pointer templates derive from it and hold the object itself.
//
// A pointer is itself an enhanced value: as an attribute of a persistent
// object it is stored as its target's object id. The buffer protocol goes
// through the pointer's own id buffer (the identity holds the bare id);
// filling it from a row sets the identity's id and makes the pointer
// persistent (its connection comes later, from the owner's pointer).
//
// States: TRANSIENT (null, or holding a new object) -> PERSISTENT
// (bePersistent, built from a key or object id, or filled from a row);
// dbDelete goes back to TRANSIENT and null.
//
// Threads: a pointer belongs to one thread; it takes no lock.
#pragma once

#include <memory>

#include "zorv/db/connectionLife.h"
#include "zorv/persIdentification.h"
#include "zorvmeta/enhancedTypeBase.h"

namespace zorv {

class CacheLock;
class CachedConnection;
class DatabaseObject;
class PrefetchedObject;

class DbPtrBase : public EnhancedTypeBase {
public:
    enum DbPtrState { TRANSIENT = 0, PERSISTENT = 1 };

    explicit DbPtrBase(const Type& type);
    // A null conn raises ZorvIncorrectUsageException (in both forms below),
    // and so do key values that are not exactly the class's key, or hold a
    // text with a NUL character (PersIdentification::requireKeyOfItsClass).
    DbPtrBase(const Type& type, CachedConnection* conn, const KeyValues& keyValues);
    DbPtrBase(const Type& type, CachedConnection* conn, const OidType& oid, bool loadRealType);
    // The same, for a class whose DbType the caller holds (a query's rows).
    DbPtrBase(const DbType& dbType, CachedConnection* conn, const OidType& oid, bool loadRealType);
    // The same with the connection's ticket the caller holds (and found
    // alive), copied rather than taken anew.
    DbPtrBase(const DbType& dbType, const ConnectionLife::Ticket& conn, const OidType& oid, bool loadRealType);
    DbPtrBase(const DbPtrBase& other);
    ~DbPtrBase() override;

    explicit operator bool() const { return isValid(); }
    // A connection is assigned or an object is held.
    bool isValid() const { return conn.get() != nullptr || !isObjectPtrNull(); }
    bool isPersistent() const { return state == PERSISTENT; }
    DbPtrState getState() const { return state; }
    // ZorvInvalidStateException "Connection hasn't been assigned yet";
    // ZorvIncorrectUsageException once the connection was destroyed (as
    // every operation through it below raises then).
    CachedConnection& getConnection() const;
    const PersIdentification& getPersId() const { return persId; }

    // Hands the transient object to c's cache; returns its entry, locked for
    // writing until rmLock. A null c raises ZorvIncorrectUsageException.
    CacheLock& bePersistent(CachedConnection* c);
    // Deletes the object from the database and the cache.
    void dbDelete();
    // Drops the object from the cache only; a later access loads it again.
    void cacheDelete() const;

    std::string toString() const override;
    int compare(const Object& other) const override;
    size_t hashValue() const override { return isNull() ? nullHash : persId.hash(); }
    // Pointers are copied by their typed form (DbPtr<T>::clone).
    Object* clone() const override = 0;
    const Type& getType() const override;
    const Type& getTypeInternal() const override;

    void* externalizeCopy(unsigned int maxLength) override;
    void* externalizeEmptyBuffer(unsigned int maxLength) override;
    void updateFromExternalized() override;
    unsigned int getBufferSize() const override;
    const Type& getInnerType() const override;

protected:
    void setConnection(const ConnectionLife::Ticket& c) { conn = c; }
    // The ticket of the connection, for a handle taken through this pointer.
    const ConnectionLife::Ticket& getTicket() const { return conn; }
    virtual void replaceWith(const DbPtrBase& source);
    // Deletes a transient object the pointer holds.
    virtual void deleteObject();
    // Gives the object's pointer attributes this pointer's connection, once.
    void propagateConnectionToAttributes(DatabaseObject& object) const;
    static void callOnZorvCreate(DatabaseObject* object);

    virtual bool isObjectPtrNull() const = 0;
    virtual bool isObjectPtrUnique() = 0;
    virtual DatabaseObject& getObject() = 0;
    virtual void setObjectPtrNull(bool deleteObject) = 0;

    PersIdentification& getPersIdRef() { return persId; }
    // Locks the target's cache entry through the connection, offering the
    // object a query read for it to the first such lock (see
    // PrefetchedObject). `readsOnly`: a shared lock whose holder hands the
    // object out as a const one (Cache::getConstLock).
    CacheLock& lockEntry(bool rdonly, bool readsOnly) const;

private:
    friend class ResultBase; // hands the pointers of its rows what it read
    friend class DbType;     // marks the objects it loads, asking once per class
    DbPtrBase& operator=(const DbPtrBase&) = delete;
    // What a query's row holds for this pointer's target: its stored class
    // (the identity learns it) and maybe the object itself.
    void useRow(const std::shared_ptr<PrefetchedObject>& row);
    // Whether objects of the class of `object` hold stored pointer
    // attributes (read from the class's shared attribute table).
    static bool holdsStoredPointers(const DatabaseObject& object);
    // For an object of a class that holds no stored pointer: its first lock
    // has no attribute to give a connection, so it need not look (a query
    // asks holdsStoredPointers once for all its rows instead of per row).
    static void needsNoConnectionWalk(DatabaseObject& object);

    // getConnection for `operation`.
    CachedConnection& connectionFor(const char* operation) const;

    DbPtrState state = TRANSIENT;
    ConnectionLife::Ticket conn; // the connection (not owned), checked at each use
    PersIdentification persId;
    // The buffer of the buffer protocol: the id a statement binds or a row
    // fills, as OidType's own buffer holds it.
    unsigned long idBuffer = 0;
    // The object a query read for the target, until the first lock; shared
    // with copies of this pointer, taken at most once.
    mutable std::shared_ptr<PrefetchedObject> prefetched;
};

} // namespace zorv
