// The identity of one persistent object: its class (the registry's DbType)
// and either its object id (OidObject classes) or its key values.
//
// It is the key of every cache (ordered by `<`, hashed by
// std::hash<PersIdentification>) and carries out the database work on its
// object through its DbType: identity assignment, insert, update, remove,
// load and the version check. Callers always pass the connection of the
// database library the cache is bound to, never a cached connection.
//
// Order: by class (descriptor identity), then validity (invalid identities
// sort after the valid ones of their class and equal each other), then key
// values or object id by this identity's kind.
//
// Threads: no lock. Order, hash and accessors only read and may run on many
// threads at once. Database operations on one identity object run one at a
// time (the cache entry is busy or locked); the stored class an OID identity
// looks up once is published atomically, so even concurrent first uses are
// safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "zorv/keyValues.h"
#include "zorv/oidObject.h"

namespace zorv {

class Connection;
class Cursor;
class DatabaseObject;
class DbPtrBase;
class DbType;
class Type;

class PersIdentification {
public:
    enum IDType { OID = 0, KEYVALUES = 1 };

    // A placeholder naming nothing (not valid, not usable), of OidObject's class.
    PersIdentification();
    // A pending identity of a new object of `type` (usable, not yet valid).
    explicit PersIdentification(const Type& type);
    PersIdentification(const Type& type, const OidType& oid, bool loadRealType);
    // OID when the key values hold exactly one value "oid" of the object id's
    // type (the stored class is then looked up); KEYVALUES otherwise.
    PersIdentification(const Type& type, const KeyValues& keyValues);
    PersIdentification(const PersIdentification& other);
    PersIdentification& operator=(const PersIdentification& other);
    ~PersIdentification();

    const Type& getType() const;
    const DbType& getDbType() const { return *dbType; }
    const KeyValues& getKeyValues() const { return keyValues; }
    OidType getOid() const { return oid; }
    OidType& getOidRef() { return oid; }
    const OidType& getConstOidRef() const { return oid; }
    IDType getIDType() const { return idType; }
    bool isValid() const { return valid && usable; }
    bool isUsable() const { return usable; }

    int compare(const PersIdentification& other) const;
    bool operator<(const PersIdentification& o) const { return compare(o) < 0; }
    bool operator==(const PersIdentification& o) const { return compare(o) == 0; }
    bool operator!=(const PersIdentification& o) const { return compare(o) != 0; }
    // The identity's hash (class name, then key names and values or "oid"
    // and the id); validity is not looked at.
    size_t hash() const;
    std::string toString() const;

    // Gives a new object its identity: an object id, a serial id and its
    // class name, or its key values.
    void initIdentity(Connection& conn, DatabaseObject& obj) const;
    void insert(Connection& conn, DatabaseObject& obj) const;
    // Draws a new serial id for an OidObject first.
    void update(Connection& conn, DatabaseObject& obj) const;
    void remove(Connection& conn) const;
    // A new object owned by the caller; ZorvNotFoundException when no row
    // holds it.
    DatabaseObject* load(Connection& conn, bool wait, bool lock) const;
    // The object of the cursor's next row, or null.
    DatabaseObject* load(Cursor& cursor) const;
    bool versionMatches(Connection& conn, OidObject& obj) const;

    // The string hash of identities: h = 5h + c over the characters (as
    // signed chars) up to the first NUL, in wrapping size_t arithmetic.
    static size_t stringHash(const std::string& text);

private:
    friend class DbPtrBase;
    void invalidate() { valid = false; }
    void setValid() { valid = true; }
    // A pointer filled from a column names the stored object, whatever class
    // it was declared with: loads then build the stored class.
    void loadStoredClass() {
        loadRealType = idType == OID;
        realDbType.store(nullptr, std::memory_order_release);
    }
    const DbType& getDesiredDbType(Connection& conn) const;
    void requireValid(bool strict) const;

    // initIdentity fills these on a const identity: the identity's value is
    // what the object got, and the cache keys it only afterwards.
    mutable KeyValues keyValues;
    mutable bool valid;
    bool usable;
    IDType idType;
    mutable OidType oid;
    const DbType* dbType;
    bool loadRealType;
    mutable std::atomic<const DbType*> realDbType{nullptr};
};

} // namespace zorv

namespace std {
template <>
struct hash<zorv::PersIdentification> {
    size_t operator()(const zorv::PersIdentification& id) const { return id.hash(); }
};
} // namespace std
