// The registry of DbTypes: one per class derived from DatabaseObject (other
// than DatabaseObject itself), built by init at library start, never changed
// afterwards, held in place for the life of the process.
//
// It also runs the statements of no single class: new object ids and serial
// ids, and the serial id and class stored for an object id. New ids come
// from the driver's IdSequenceFeature when it has one (blocks drawn ahead,
// never handed out twice; see the driver), else one statement each.
//
// Threads: filled before the application's threads start, then only read;
// no lock. The statements run on the connection the caller passes.
#pragma once

#include <map>

#include "zorv/oidObject.h"
#include "zorv/types/dbType.h"
#include "zorvmeta/type.h"

namespace zorv {

class Connection;
class IdSequenceFeature;
class Type;

class DbTypeManager {
public:
    using DbTypeMap = std::map<const Type*, DbType>;

    static DbTypeManager& getInstance();

    static void init() { getInstance().initInst(); }
    // ZorvNotFoundException "No DbType for the type <name> found." for a
    // class without an entry.
    // Once the registry is built, its entry is attached to the class's
    // descriptor and found there without a lookup.
    static DbType& getDbType(const Type& type) {
        if (void* known = type.getLayerRecord()) return *static_cast<DbType*>(known);
        return getInstance().getDbTypeInst(type);
    }
    static DbType& getDbTypeWithInit(const Type& type) { return getInstance().getDbTypeWithInitInst(type); }
    static const DbTypeMap& getDbTypesMap() { return getInstance().dbTypes; }
    // ZorvInvalidStateException when the statement yields no id.
    static const OidType getNextOid(Connection& conn) { return getInstance().getNextOidInst(conn); }
    static const SerialIdType getNextSerialId(Connection& conn) { return getInstance().getNextSerialIdInst(conn); }
    // A new object's ids: getNextOid, then getNextSerialId (in one step
    // where the driver hands ids out itself).
    static void getNextIds(Connection& conn, OidType& oid, SerialIdType& serialId) {
        getInstance().getNextIdsInst(conn, oid, serialId);
    }
    // getNextIds when the driver has both ids at hand without a statement
    // (IdSequenceFeature::nextValuesAtHand); else false, taking none.
    static bool getNextIdsAtHand(Connection& conn, OidType& oid, SerialIdType& serialId);
    // ZorvNotFoundException "No such object found. Oid=<id>" without a row.
    static SerialIdType getSerialId(Connection& conn, OidType oid) { return getInstance().getSerialIdInst(conn, oid); }
    static const Type& getType(Connection& conn, OidType oid) { return getInstance().getTypeInst(conn, oid); }
    // Stores `next` as the object's serial id when the stored one is still
    // `expected`; whether it did (false: the row is gone or was written by
    // someone else since).
    static bool claimSerialId(Connection& conn, const OidType& oid, const SerialIdType& expected,
                              const SerialIdType& next) {
        return getInstance().claimSerialIdInst(conn, oid, expected, next);
    }
    // claimSerialId of a new serial id, given to `next` (getNextSerialId):
    // where the driver's id sequence draws while a statement is bound, drawn
    // under the claim's own hold of the connection rather than one of its
    // own.
    static bool claimNextSerialId(Connection& conn, const OidType& oid, const SerialIdType& expected,
                                  SerialIdType& next) {
        return getInstance().claimNextSerialIdInst(conn, oid, expected, next);
    }

    void initInst();
    DbType& getDbTypeInst(const Type& type);
    DbType& getDbTypeWithInitInst(const Type& type);
    const OidType getNextOidInst(Connection& conn);
    const SerialIdType getNextSerialIdInst(Connection& conn);
    void getNextIdsInst(Connection& conn, OidType& oid, SerialIdType& serialId);
    SerialIdType getSerialIdInst(Connection& conn, const OidType& oid);
    const Type& getTypeInst(Connection& conn, const OidType& oid);
    bool claimSerialIdInst(Connection& conn, const OidType& oid, const SerialIdType& expected,
                           const SerialIdType& next);
    bool claimNextSerialIdInst(Connection& conn, const OidType& oid, const SerialIdType& expected,
                               SerialIdType& next);

private:
    DbTypeManager() = default;
    ~DbTypeManager() = default;
    // The driver's own id sequences, or null: then ids come from statements.
    static const IdSequenceFeature* idSequenceOf(Connection& conn);
    // Runs a statement whose one row holds one new id.
    OidType fetchNewId(Connection& conn, const std::string& statement, const char* what);

    DbTypeMap dbTypes;  // entries created in place, keyed by descriptor address
    bool built = false; // a second start of the library keeps the registry
};

} // namespace zorv
