// The identity of one persistent object: its class (the registry's DbType)
// and either its object id (OidObject classes) or its key values.
//
// It is the key of every cache (ordered by `<`, hashed by
// std::hash<PersIdentification>) and carries out the database work on its
// object through its DbType: identity assignment, insert, update, remove,
// load and the version check. Callers always pass the connection of the
// database library the cache is bound to, never a cached connection.
//
// Order: a valid object-id identity names one object in the whole database
// whatever class it was built with, so these order by the id alone, before
// all others. The others order by class (descriptor identity), then validity
// (invalid identities sort after the valid ones of their class and equal
// each other), then key values or object id by this identity's kind. The
// hash agrees (equal identities hash alike; -0.0 keys as 0.0) and formats
// no text. NaN key values are refused: a NaN equals every number. A new
// object's key, and a key a pointer names an object by, must also be
// storable (no text holding a NUL character, which the database would store
// cut short) and the pointer's exactly its class's key.
//
// Threads: no lock. Order, hash and accessors only read and may run on many
// threads at once. Database operations on one identity object run one at a
// time (the cache entry is busy or locked); the stored class an OID identity
// looks up once is published atomically, so even concurrent first uses are
// safe.
//
// Size: an identity is held by every cache entry and every pointer, so an
// object-id identity holds only what it orders, hashes and loads by (the
// class, the id, the flags and the order's short-way fields); what only a
// key-identified identity needs (its key values and their order bytes) is
// held apart, allocated for such identities alone and copied with them:
// 48 bytes on a 64-bit target.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
    // The same, with the class's DbType at hand (no registry lookup).
    PersIdentification(const DbType& dbType, const OidType& oid, bool loadRealType);
    // OID when the key values hold exactly one value "oid" of the object id's
    // type (the stored class is then looked up); KEYVALUES otherwise.
    PersIdentification(const Type& type, const KeyValues& keyValues);
    // Inline, as the destructor: a cache entry copies its identity, and a
    // query makes one per row.
    PersIdentification(const PersIdentification& other);
    PersIdentification& operator=(const PersIdentification& other);
    ~PersIdentification() = default;

    // The object's stored class where the identity knows it (a new object's
    // own class, or the class an object-id identity looked up), else the
    // class it was built with. Selectors route by it.
    const Type& getType() const;
    // Whether getType is the stored class for sure: false only for an
    // object-id identity that looks its class up and has not done so yet.
    bool knowsStoredClass() const {
        return !loadRealType || realDbType.load(std::memory_order_acquire) != nullptr;
    }
    // Looks the stored class up now (one statement, once per identity
    // object); ZorvNotFoundException when no object has the id.
    void learnStoredClass(Connection& conn) const { (void)getDesiredDbType(conn); }
    const DbType& getDbType() const { return *dbType; }
    // Empty key values for an object-id identity.
    const KeyValues& getKeyValues() const { return key ? key->keyValues : noKeyValues(); }
    // The object id: null for a key-identified identity and for a new one
    // before initIdentity.
    OidType getOid() const { return hasOid() ? OidType(fastValue) : OidType(); }
    // The object id as the number it is, without building an OidType: false
    // (and `id` left as it was) where getOid would be null.
    bool getOidValue(unsigned long& id) const {
        if (!hasOid()) return false;
        id = fastValue;
        return true;
    }
    IDType getIDType() const { return static_cast<IDType>(idType); }
    bool isValid() const { return valid && usable; }
    bool isUsable() const { return usable; }

    // Inline for the cases a cache meets nearly every time (two valid object
    // ids; two valid keys of one class and shape): an index confirms every
    // match by it, and the ordered caches' walks sort by it, so those compare
    // integers read from the identities' first bytes alone. The rest goes the
    // long way.
    int compare(const PersIdentification& other) const {
        if (fastGroup == other.fastGroup && fastGroup != nullptr) {
            if (fastValue != other.fastValue) return fastValue < other.fastValue ? -1 : 1;
            if (fastLength <= sizeof fastValue && other.fastLength <= sizeof fastValue)
                return fastLength < other.fastLength ? -1 : (other.fastLength < fastLength ? 1 : 0);
            return compareKeyBytes(other);
        }
        return compareOtherwise(other);
    }
    bool operator<(const PersIdentification& o) const { return compare(o) < 0; }
    bool operator==(const PersIdentification& o) const { return compare(o) == 0; }
    bool operator!=(const PersIdentification& o) const { return compare(o) != 0; }
    // The identity's hash: the id alone for a valid object-id identity;
    // else the class, and for a valid identity the key values' hash
    // (KeyValues::hash, kept since the key was set) or the id's.
    size_t hash() const {
        if (namesByOid()) return oidHash();
        const size_t h = std::hash<const void*>()(dbType);
        if (!isValid()) return h; // all invalid identities of a class are equal
        return h * 31u + (idType == KEYVALUES ? (key ? key->hash : 0) : oidHash());
    }
    // hash() mixed so that its high bits depend on all of it (multiplied by
    // 2^64 / golden ratio), its top 32 bits. Kept beside the order's fields,
    // in the identity's first bytes: a sharded cache picks the shard from
    // its top bits, reading no more of the identity than a compare does.
    std::uint32_t mixedHash() const { return fastMixed; }
    std::string toString() const;

    // Gives a new object its identity: an object id, a serial id and its
    // class name, or its key values.
    void initIdentity(Connection& conn, DatabaseObject& obj) const;
    void insert(Connection& conn, DatabaseObject& obj) const;
    // Writes the changed columns of the tables that hold them (see
    // MappingStrategy::changed); an OidObject first claims a new serial id
    // with a statement guarded by the one it was read with. An object with
    // nothing dirty is not written at all. Leaves the dirty flags to the
    // caller, who clears them once the write succeeded.
    void update(Connection& conn, DatabaseObject& obj) const;
    // update for an object its caller found dirty already (isDirty): it is
    // not asked again.
    void updateChanged(Connection& conn, DatabaseObject& obj) const;
    void remove(Connection& conn) const;
    // A new object owned by the caller; ZorvNotFoundException when no row
    // holds it. An object id is loaded with one statement, through the
    // declared class's view, whose row names the stored class; a second
    // statement (through the stored class's view) only when the real class
    // is wanted and the object is stored as a descendant, or when the
    // declared view has no row (to tell a missing object from one stored
    // outside the declared class; as the delete does, an identity that
    // skipped the lookup asks too where the class has subclasses, is
    // filtered or is an object type, and its message then names the class
    // the object is stored as). A load that does not lock first takes
    // the object a query read for this identity, when one is offered and
    // still current (PrefetchedObject), and then runs no statement.
    DatabaseObject* load(Connection& conn, bool wait, bool lock) const;
    // The object of the cursor's next row, or null.
    DatabaseObject* load(Cursor& cursor) const;
    bool versionMatches(Connection& conn, OidObject& obj) const;

    // The string hash of identities: h = 5h + c over the characters (as
    // signed chars) up to the first NUL, in wrapping size_t arithmetic.
    static size_t stringHash(const std::string& text);

    // The key the statements bind: the key values, or {"oid": id}.
    KeyValues storedKey() const;

private:
    friend class DbPtrBase;
    // The id a row named (not null). Takes effect in the order and hash at
    // the next setValid.
    void setOidFromRow(unsigned long id) {
        fastValue = id;
        oidNull = false;
    }
    void invalidate() {
        valid = false;
        learnFast();
    }
    void setValid() {
        valid = true;
        learnFast();
    }
    // A pointer filled from a column names the stored object, whatever class
    // it was declared with: loads then build the stored class.
    void loadStoredClass() {
        loadRealType = idType == OID;
        realDbType.store(nullptr, std::memory_order_release);
    }
    // For a pointer that names a stored object by key values: refuses
    // (ZorvIncorrectUsageException) key values that hold another set of
    // names than the class's key attributes, a value of another type than
    // its attribute's, or a text holding a NUL character. Any of them would
    // name the object under an identity of its own beside the one its own
    // key makes (a second cache entry), or one no comparison with that
    // identity can tell from it.
    void requireKeyOfItsClass() const;
    const DbType& getDesiredDbType(Connection& conn) const;
    // The class whose statements delete the object: its stored class.
    const DbType& deleterOf(Connection& conn) const;
    // The object of the id, as its stored class, clean (as a load leaves it).
    OidObject* loadByOid(Connection& conn, bool wait, bool lock) const;
    // The object a query offered for this identity (taken over), when it is
    // of the class this load would build (the stored class is learnt from
    // it); else null, the object dropped. `builtAs`: its exact class, when
    // known (it is not asked then). `clean`: it is as a load leaves it, and
    // needs no reset.
    DatabaseObject* usePrefetched(std::unique_ptr<DatabaseObject> offered, const DbType* builtAs, bool clean) const;
    // The stored class, as a query's row named it.
    void setStoredClass(const DbType& stored) {
        if (loadRealType) realDbType.store(&stored, std::memory_order_release);
    }
    // ZorvIncorrectUsageException unless valid (strict: and usable). Inline:
    // every load and write asks.
    void requireValid(bool strict) const {
        if (strict ? !isValid() : !valid) refuseInvalid();
    }
    [[noreturn]] static void refuseInvalid();
    // Sets the key part's shape, bytes, prefix and hash from its key values.
    void learnKey() const;
    // Sets the fast fields and fastMixed from what they derive from
    // (idType, validity, oid, the key part's shape, prefix, bytes and hash,
    // dbType); called whenever one of those changes.
    void learnFast() const;
    // learnFast for a valid object-id identity whose id is not null.
    void learnFastOfId() const {
        fastGroup = &oidGroup;
        fastLength = 0;
        fastMixed = mixed(oidHash());
    }
    // A hash mixed as mixedHash tells.
    static std::uint32_t mixed(size_t hash) {
        return static_cast<std::uint32_t>((static_cast<unsigned long long>(hash) * 0x9E3779B97F4A7C15ull) >> 32);
    }
    // A valid object-id identity: compared and hashed by the id alone.
    bool namesByOid() const { return idType == OID && isValid(); }
    // Whether the identity holds an id (fastValue): an object-id identity
    // whose id is not null.
    bool hasOid() const { return idType == OID && !oidNull; }
    // The id's hash as OidType::hashValue gives it.
    size_t oidHash() const { return hasOid() ? std::hash<unsigned long>()(fastValue) : OidType().hashValue(); }
    // Takes the id (and its nullness) of an object-id identity.
    void setOid(const OidType& id) const {
        oidNull = id.isNull();
        fastValue = oidNull ? 0 : id.get();
    }
    // The ids' order (OidType::compare: null first), without its call.
    int compareOids(const PersIdentification& other) const {
        const bool null = !hasOid(), otherNull = !other.hasOid();
        if (null || otherNull) return null == otherNull ? 0 : (null ? -1 : 1);
        const unsigned long a = fastValue, b = other.fastValue;
        return a < b ? -1 : (b < a ? 1 : 0);
    }
    // Valid keys of one shape (both with their key part): their prefixes,
    // else their whole value bytes. Equal prefixes of keys that both fit in
    // them differ only in zero bytes the longer one adds: the shorter
    // orders first.
    int compareKeyBytes(const PersIdentification& other) const {
        if (key->prefix != other.key->prefix) return key->prefix < other.key->prefix ? -1 : 1;
        const size_t n = key->bytes.size(), m = other.key->bytes.size();
        if (n <= sizeof key->prefix && m <= sizeof key->prefix) return n < m ? -1 : (m < n ? 1 : 0);
        const int c = key->bytes.compare(other.key->bytes);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // compare's cases that are not inline.
    int compareOtherwise(const PersIdentification& other) const;
    // ZorvIncorrectUsageException naming the class and attribute when the
    // object's key members no longer match this identity.
    void checkKeyUnchanged(const DatabaseObject& obj) const;
    // The class that writes obj, once obj's key members are found to match
    // (else ZorvIncorrectUsageException naming the class and attribute,
    // before anything is written). The writes then check that its values
    // are storable: all of them for an insert, the changed ones for an
    // update (DbType::checkWritable, DbType::findChanges).
    DbType& writerOf(Connection& conn, const DatabaseObject& obj) const;
    // What only a key-identified identity holds: its key values and what
    // compare orders them by. Allocated for such identities
    // alone (the constructor from key values, initIdentity of a new object
    // identified by its key); copies of the identity copy it.
    struct KeyPart {
        // initIdentity fills these on a const identity: the identity's value
        // is what the object got, and the cache keys it only afterwards.
        KeyValues keyValues;
        // keyValues.orderKey() scoped by the class: identities of one shape
        // are of one class and compare by their value bytes alone, without
        // a virtual call or a type check per value (a null shape when a
        // value has no order bytes).
        const std::string* shape = nullptr;
        std::string bytes;
        // The first eight bytes of `bytes` as a big-endian number, zeros
        // after a shorter text: where two prefixes differ they order as the
        // whole bytes do, so most compares read no string.
        std::uint64_t prefix = 0;
        // keyValues.hash(), kept with the key.
        size_t hash = 0;
    };
    static const KeyValues& noKeyValues();
    // The key part, made when missing (initIdentity on a new object).
    KeyPart& keyPart() const;
    // --- The short way of compare, first in the object, so a compare reads
    // one line of each identity.
    // fastGroup: &oidGroup for a valid object-id identity whose id is not
    // null (object ids order by the id alone whatever the class); the key's
    // shape, which is its class's own, for a valid key-identified identity
    // that has one; null for every other identity (compare goes the long
    // way). Identities of one group order by fastValue (the id, or the
    // key's prefix), then, where both keys fit in it, by fastLength (the key
    // bytes' length, 0 to 8; fastAbove for a longer key; 0 for an id), else
    // by their whole key bytes: the order compareOtherwise gives them.
    // fastMixed: see mixedHash. Set by learnFast only (or as it would, by
    // the constructor from a known class and an id), but for
    // fastValue of an object-id identity, which is its id whatever its
    // validity (0 while null; see hasOid): the identity keeps the id there
    // alone, so an object-id identity is no larger than what it orders by.
    // The flags fill the bytes between fastLength and fastMixed, so the
    // whole identity is 48 bytes and its first 24 all a compare reads.
    mutable const void* fastGroup = nullptr;
    mutable std::uint64_t fastValue = 0;
    mutable std::uint8_t fastLength = 0;
    // Written on a const identity (initIdentity, while its entry is busy,
    // and a pointer's setValid/invalidate): each a byte of its own, so no
    // write of one touches the memory of another.
    mutable bool valid;
    // The id is null (an object-id identity of a new object, before
    // initIdentity, or of a placeholder); true for a key-identified one.
    mutable bool oidNull = true;
    // Bit-fields of one byte: written only by the thread that makes the
    // identity, assigns it or fills its pointer from a column
    // (loadStoredClass), when no other thread reads it.
    bool usable : 1;
    std::uint8_t idType : 1; // an IDType
    bool loadRealType : 1;
    mutable std::uint32_t fastMixed = 0;
    // fastLength of a key longer than fastValue holds.
    static constexpr std::uint8_t fastAbove = 255;
    // The group of the object ids.
    static const char oidGroup;
    const DbType* dbType;
    // The stored class once known: looked up, named by a query's row, or the
    // class of the new object initIdentity gave this identity. Atomic: read
    // without a lock by threads sharing a cache entry's identity.
    mutable std::atomic<const DbType*> realDbType{nullptr};
    // Null for an object-id identity and for a new key-identified one until
    // initIdentity.
    mutable std::unique_ptr<KeyPart> key;
};

inline PersIdentification::PersIdentification(const PersIdentification& o)
    : fastGroup(o.fastGroup), fastValue(o.fastValue), fastLength(o.fastLength), valid(o.valid), oidNull(o.oidNull),
      usable(o.usable), idType(o.idType), loadRealType(o.loadRealType), fastMixed(o.fastMixed), dbType(o.dbType),
      realDbType(o.realDbType.load(std::memory_order_acquire)), key(o.key ? new KeyPart(*o.key) : nullptr) {}

} // namespace zorv

namespace std {
template <>
struct hash<zorv::PersIdentification> {
    size_t operator()(const zorv::PersIdentification& id) const { return id.hash(); }
};
} // namespace std
