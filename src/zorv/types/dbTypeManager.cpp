/*
 * Keeps the registry of DbTypes and runs the id statements that belong to no single class.
 * initInst takes every registered class derived from DatabaseObject, other than DatabaseObject
 * itself, and creates an entry in place for each. It runs init on all entries, then postInit on
 * all, and only then attaches each entry to its class descriptor. The id methods use the driver's
 * IdSequenceFeature when it has one. Otherwise they run a MappingStatementsFeature statement
 * through a CursorGuard on the caller's connection and finish the cursor before checking for a
 * row.
 */
#include "zorv/types/dbTypeManager.h"

#include "zorv/databaseObject.h"
#include "zorv/feature/idSequenceFeature.h"
#include "zorv/feature/mappingStatementsFeature.h"
#include "zorv/types/mappingStrategy.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvdb/connection.h"
#include "zorvdb/cursorGuard.h"
#include "zorvdb/driver.h"
#include "zorvmeta/type.h"
#include "zorvmeta/typeManager.h"

namespace zorv {

// A function-local static, so it is built on the first call and that construction is thread-safe
// under C++11.
DbTypeManager& DbTypeManager::getInstance() {
    static DbTypeManager inst;
    return inst;
}

void DbTypeManager::initInst() {
    // A failed start leaves built false and dbTypes empty, so the next start runs in full again.
    if (built) return;
    const std::map<std::string, const Type*> types = TypeManager::getTypesMap();
    try {
        for (const auto& kv : types) {
            const Type* t = kv.second;
            // isTypeOf admits DatabaseObject and its subclasses, and isNot then drops
            // DatabaseObject itself.
            if (t->isTypeOf<DatabaseObject>() && t->isNot<DatabaseObject>())
                dbTypes.emplace(std::piecewise_construct, std::forward_as_tuple(t), std::forward_as_tuple());
        }
        // Every entry exists before any init runs, and every init finishes before any postInit, so
        // getDbTypeInst finds other classes' entries during either pass.
        for (auto& kv : dbTypes) kv.second.init(*kv.first);
        for (auto& kv : dbTypes) kv.second.postInit();
    } catch (...) {
        // A half-built registry would serve classes without strategies: a
        // later start builds it anew.
        dbTypes.clear();
        // The exception goes on unchanged after the partial registry is dropped.
        throw;
    }
    // Set only after both passes succeed, so attachLayerRecord never hands out an entry that
    // failed init or postInit.
    built = true;
    // Entries never move and the registry is kept for good from here on.
    for (auto& kv : dbTypes) kv.first->attachLayerRecord(&kv.second);
}

DbType& DbTypeManager::getDbTypeInst(const Type& type) {
    // A built registry answers from the descriptor (getDbType): here come
    // classes asked for before it is built, and classes without an entry.
    auto it = dbTypes.find(&type);
    if (it == dbTypes.end()) {
        // An empty registry is read as a library that has not started. A filled registry without
        // this class gives a plain not-found.
        if (dbTypes.empty())
            ZORV_LOG_THROW(ZorvInvalidStateException("No DbType for the type " + type.getQualifiedName() +
                                                     ": the library is not started, call Zorv::init first"));
        ZORV_LOG_THROW(ZorvNotFoundException("No DbType for the type " + type.getQualifiedName() + " found."));
    }
    return it->second;
}

DbType& DbTypeManager::getDbTypeWithInitInst(const Type& type) {
    // Throws before init when the class has no entry, and init runs on every call.
    DbType& d = getDbTypeInst(type);
    d.init(type);
    return d;
}

// Binds output parameter 1 to result, executes and reads at most one row. The caller's `what` only
// names the id in the error text.
OidType DbTypeManager::fetchNewId(Connection& conn, const std::string& statement, const char* what) {
    OidType result;
    CursorGuard cur(conn, statement);
    cur->addOutParam(1, &result, TypeDesc<OidType>::getType(), MetadataHolder::emptyMeta);
    cur->execute();
    const bool found = cur->fetchNext();
    // Finished before the check, so the cursor is done whether the method returns or throws.
    cur.finish();
    // A missing row and a NULL column both fail, so a null id never leaves here.
    if (!found || result.isNull())
        ZORV_LOG_THROW(ZorvInvalidStateException(std::string("The database gave no new ") + what));
    return result;
}

const IdSequenceFeature* DbTypeManager::idSequenceOf(Connection& conn) {
    return conn.getDriver().findFeature<IdSequenceFeature>();
}

const OidType DbTypeManager::getNextOidInst(Connection& conn) {
    if (const IdSequenceFeature* ids = idSequenceOf(conn)) return OidType(ids->nextValue(conn, IdSequenceFeature::OBJECT_ID));
    const auto& f = conn.getDriver().getFeature<MappingStatementsFeature>();
    return fetchNewId(conn, f.getNextOidStatement(MetadataHolder::emptyMeta, true), "object id");
}

const SerialIdType DbTypeManager::getNextSerialIdInst(Connection& conn) {
    if (const IdSequenceFeature* ids = idSequenceOf(conn))
        return SerialIdType(ids->nextValue(conn, IdSequenceFeature::SERIAL_ID));
    const auto& f = conn.getDriver().getFeature<MappingStatementsFeature>();
    return fetchNewId(conn, f.getNextSerialIdStatement(MetadataHolder::emptyMeta, true), "serial id");
}

// Without a sequence, two separate statements run, the object id first.
void DbTypeManager::getNextIdsInst(Connection& conn, OidType& oid, SerialIdType& serialId) {
    const IdSequenceFeature* ids = idSequenceOf(conn);
    if (ids == nullptr) {
        oid = getNextOidInst(conn);
        serialId = getNextSerialIdInst(conn);
        return;
    }
    unsigned long objectId = 0, serial = 0;
    // One call fills both ids from the driver's sequences.
    ids->nextValues(conn, objectId, serial);
    oid = objectId;
    serialId = serial;
}

// Returns false when the driver has no sequence or nothing at hand, and oid and serialId then keep
// their values.
bool DbTypeManager::getNextIdsAtHand(Connection& conn, OidType& oid, SerialIdType& serialId) {
    const IdSequenceFeature* ids = idSequenceOf(conn);
    unsigned long objectId = 0, serial = 0;
    if (ids == nullptr || !ids->nextValuesAtHand(conn, objectId, serial)) return false;
    oid = objectId;
    serialId = serial;
    return true;
}

SerialIdType DbTypeManager::getSerialIdInst(Connection& conn, const OidType& oid) {
    ZORV_FUNC_INVOKED;
    SerialIdType result;
    const auto& f = conn.getDriver().getFeature<MappingStatementsFeature>();
    // Input and output positions are counted separately: oid is input 1 and the serial id is
    // output 1.
    CursorGuard cur(conn, f.getSelectSerialIdStatement(MetadataHolder::emptyMeta, true));
    cur->addInParam(1, &oid, TypeDesc<OidType>::getType(), MetadataHolder::emptyMeta);
    cur->addOutParam(1, &result, TypeDesc<SerialIdType>::getType(), MetadataHolder::emptyMeta);
    cur->execute();
    const bool found = cur->fetchNext();
    cur.finish();
    if (!found) ZORV_LOG_THROW(ZorvNotFoundException("No such object found. Oid=" + oid.toString()));
    return result;
}

const Type& DbTypeManager::getTypeInst(Connection& conn, const OidType& oid) {
    ZORV_FUNC_INVOKED;
    // Looked up once per process, so the class name is read with the attribute's own metadata.
    static const Attribute& classNameAttr = TypeDesc<OidObject>::getType().getAttribute("className");
    EString className;
    const auto& f = conn.getDriver().getFeature<MappingStatementsFeature>();
    CursorGuard cur(conn, f.getSelectTypeStatement(MetadataHolder::emptyMeta, true));
    cur->addInParam(1, &oid, TypeDesc<OidType>::getType(), MetadataHolder::emptyMeta);
    cur->addEnhancedOutParam(1, className, classNameAttr);
    cur->execute();
    const bool found = cur->fetchNext();
    cur.finish();
    if (!found) ZORV_LOG_THROW(ZorvNotFoundException("No such object found. Oid=" + oid.toString()));
    return TypeManager::getType(className.get());
}

namespace {
// The claim's statement: `next` stored as the serial id of `oid` where it
// is still `expected`. With `drawWith`, `next` is drawn into first, under
// the claim's own hold of the connection.
bool runClaim(Connection& conn, Driver& driver, const OidType& oid, const SerialIdType& expected,
              const SerialIdType& next, SerialIdType* drawInto, const IdSequenceFeature* drawWith) {
    const auto& f = driver.getFeature<MappingStatementsFeature>();
    const std::string& claim = f.getClaimSerialIdStatement(MetadataHolder::emptyMeta, true);
    // executeOne returns the number of changed rows. The callback binds next, oid and expected as
    // parameters 1, 2 and 3.
    const long changed = conn.executeOne(Connection::KeptText{claim}, [&](Cursor& cur) {
        // In claimNextSerialIdInst, drawInto points to `next` itself, so the drawn value is the
        // one bound at position 1.
        if (drawWith != nullptr)
            drawInto->assignFromDriver(drawWith->nextValueWhileBinding(cur, IdSequenceFeature::SERIAL_ID));
        MappingStrategy::bindId(cur, 1, next);
        MappingStrategy::bindId(cur, 2, oid);
        MappingStrategy::bindId(cur, 3, expected);
    });
    // Zero rows means no row matched both oid and expected.
    return changed > 0;
}
} // namespace

bool DbTypeManager::claimSerialIdInst(Connection& conn, const OidType& oid, const SerialIdType& expected,
                                      const SerialIdType& next) {
    ZORV_FUNC_INVOKED;
    return runClaim(conn, conn.getDriver(), oid, expected, next, nullptr, nullptr);
}

bool DbTypeManager::claimNextSerialIdInst(Connection& conn, const OidType& oid, const SerialIdType& expected,
                                          SerialIdType& next) {
    ZORV_FUNC_INVOKED;
    Driver& driver = conn.getDriver();
    const IdSequenceFeature* ids = driver.findFeature<IdSequenceFeature>();
    // The sequence draws while binding, so the new id comes inside the claim's own statement.
    if (ids != nullptr && ids->drawsWhileBinding()) return runClaim(conn, driver, oid, expected, next, &next, ids);
    // The id is drawn by its own statement first, and `next` keeps it even when the claim then
    // fails.
    next = getNextSerialIdInst(conn);
    return runClaim(conn, driver, oid, expected, next, nullptr, nullptr);
}

} // namespace zorv
