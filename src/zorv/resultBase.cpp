#include "zorv/resultBase.h"

#include <cstdint>
#include <cstring>

#include "zorv/databaseObject.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/dbPtrBase.h"
#include "zorv/oidObject.h"
#include "zorv/persIdentification.h"
#include "zorv/prefetchedObject.h"
#include "zorv/query.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"
#include "zorvdb/cursor.h"
#include "zorvdb/cursorGuard.h"
#include "zorvmeta/type.h"
#include "zorvmeta/typeManager.h"

namespace zorv {

namespace {
// Whether a row's class name is the queried class's, asked of every row of
// a class that names its class: a name of 8 to 16 bytes (most qualified
// names) is compared as two overlapping words, without a call.
bool sameName(const std::string& a, const std::string& b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n < 8 || n > 16) return a.compare(b) == 0;
    std::uint64_t a1, a2, b1, b2;
    std::memcpy(&a1, a.data(), 8);
    std::memcpy(&b1, b.data(), 8);
    std::memcpy(&a2, a.data() + n - 8, 8);
    std::memcpy(&b2, b.data() + n - 8, 8);
    return ((a1 ^ b1) | (a2 ^ b2)) == 0;
}
} // namespace

ResultBase::ResultBase(CachedConnection* conn, const Query& q, bool preload, const Type& type)
    : conn(conn), connection(conn), query(q.clone()), isTransient(type.hasFeature("db.transient")), preload(preload && !isTransient),
      type(type), dbType(DbTypeManager::getDbType(type)),
      objectOutput(static_cast<int>(dbType.getKeyAttributes().size()) + 1) {
    if (conn == nullptr)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("A result needs a connection, not a null one"));
}

ResultBase::~ResultBase() {
    try {
        returnCursor();
    } catch (const std::exception& e) {
        LogWriter::logError(std::string("Closing a result failed: ") + e.what());
    }
}

void ResultBase::returnCursor() {
    if (cur == nullptr) return;
    Cursor* c = cur;
    cur = nullptr;
    connection.require("close");
    CursorGuard::closeAndReturn(*conn, c);
}

std::unique_ptr<DatabaseObject> ResultBase::newRowObject() const {
    std::unique_ptr<Object> created(type.newObjectInstance());
    // An abstract class builds nothing: rows of keys alone.
    if (created == nullptr || !created->isDatabaseObject()) return nullptr;
    return std::unique_ptr<DatabaseObject>(static_cast<DatabaseObject*>(created.release()));
}

std::string ResultBase::statementText() {
    rowsHoldObjects = false;
    rowsLoadedClean = false;
    if (!isTransient) {
        std::unique_ptr<DatabaseObject> probe = newRowObject();
        std::string text = probe ? query->getObjectsSql(conn->getDriver(), type) : std::string();
        if (!text.empty()) {
            queriedName = type.getQualifiedName();
            rowsHoldObjects = true;
            // Every row object is of the queried class: what it is, is
            // known once for all of them.
            rowsNameTheirClass = type.isTypeOf<OidObject>();
            rowsHoldPointers = DbPtrBase::holdsStoredPointers(*probe);
            rowLayout = dbType.rowLayoutAfterKey(*probe);
            // The class's answer, the one its loads by id take: a value the
            // constructor sets is no change when the row fills it.
            rowsLoadedClean = rowLayout != nullptr && rowLayout->fillsClean() && dbType.rowLeavesClean(*probe);
            askCache = conn->cacheAnswersHoldsLoaded();
            return text;
        }
    }
    return query->getSql(conn->getDriver(), type);
}

bool ResultBase::fetchRow(bool forward) {
    letGoOfCurrentRow();
    if (rowsHoldObjects && !askCache) return fetchWholeRow(forward);
    // The fetch fills the keys alone; the rest of a row is read only for an
    // object the cache does not hold already, whose pointer's first lock
    // would otherwise load it with a statement of its own.
    const bool row = forward ? cur->fetchNext() : cur->fetchPrev();
    if (row && rowsHoldObjects && !cachedAlready()) readRowObject();
    return row;
}

bool ResultBase::fetchWholeRow(bool forward) {
    // No cached object can stand for a row: the row is read into its fresh
    // object in the same delivery as its keys. The class built a
    // DatabaseObject when the result opened (statementText's probe): it is
    // not asked again for every row.
    rowObject.reset(static_cast<DatabaseObject*>(type.newObjectInstance()));
    bool row;
    try {
        row = fetchIntoRowObject(forward);
    } catch (...) {
        rowObject.reset();
        throw;
    }
    if (row)
        keepRow();
    else
        rowObject.reset();
    return row;
}

bool ResultBase::fetchIntoRowObject(bool forward) {
    const int first = firstObjectOutput();
    // The object leaves with the row: no later fetch may write into it. The
    // class's layout binds, fetches and lets go of it in one cursor call.
    if (rowLayout != nullptr) return cur->fetchInto(forward, first, *rowLayout, static_cast<Object*>(rowObject.get()));
    bool row;
    try {
        dbType.bindRowOutputsAfterKey(*cur, first, *rowObject);
        row = forward ? cur->fetchNext() : cur->fetchPrev();
    } catch (...) {
        cur->dropOutParams(first);
        throw;
    }
    cur->dropOutParams(first);
    return row;
}

bool ResultBase::cachedAlready() const {
    try {
        // The identity Result<T>::current gives the row's pointer.
        if (const OidType* oid = oidOf(fetchedKey)) return conn->holdsLoaded(PersIdentification(type, *oid, true));
        return conn->holdsLoaded(PersIdentification(type, fetchedKey));
    } catch (const ZorvIncorrectUsageException&) {
        return false; // a key no identity takes (NaN): the pointer will say so
    }
}

void ResultBase::readRowObject() {
    // A fresh object per row: a NULL column leaves a plain member as it was,
    // so a reused object could carry a value of another row.
    rowObject = newRowObject();
    const int first = firstObjectOutput();
    try {
        dbType.bindRowOutputsAfterKey(*cur, first, *rowObject);
        cur->refill();
    } catch (...) {
        cur->dropOutParams(first);
        throw;
    }
    // The object leaves with the row: no later fetch may write into it.
    cur->dropOutParams(first);
    keepRow();
}

void ResultBase::keepRow() {
    std::unique_ptr<DatabaseObject> obj = std::move(rowObject);
    // Its id came once, as the key: taken as the driver would have filled it.
    if (dbType.isKeyedByOidAlone()) {
        OidType& id = static_cast<OidObject&>(*obj).oid;
        if (rowsLoadedClean)
            id.loadFromDriver(fetchedOid->get());
        else
            id.assignFromDriver(fetchedOid->get());
    }
    const DbType* stored = &dbType;
    if (rowsNameTheirClass) {
        // A reference is enough: the name is compared before the object goes.
        const std::string& name = static_cast<const OidObject&>(*obj).className.get();
        if (!sameName(name, queriedName)) {
            // Stored as a descendant, whose columns the row lacks: keep only
            // the class, so that the load reads its view at once.
            stored = nullptr;
            if (TypeManager::hasType(name)) {
                const Type& storedType = TypeManager::getType(name);
                if (storedType.isTypeOf(type)) stored = &DbTypeManager::getDbType(storedType);
            }
            obj.reset();
        }
    }
    // The class's answer, found once: the first lock skips asking it per row.
    if (obj && !rowsHoldPointers) DbPtrBase::needsNoConnectionWalk(*obj);
    Connection& inner = *conn->getInner();
    if (spareRow && spareRow->readOn(inner)) {
        spareRow->renew(std::move(obj), stored, executedAt, rowsLoadedClean);
        // currentRow was let go of before the move: a swap, with no share
        // to give back.
        currentRow.swap(spareRow);
        return;
    }
    currentRow = std::make_shared<PrefetchedObject>(std::move(obj), stored, inner, executedAt, rowsLoadedClean);
}

void ResultBase::letGoOfCurrentRow() {
    // Nobody else holds the row any more (its pointers are gone or took
    // it): kept for the next row rather than freed.
    if (currentRow.use_count() == 1) currentRow.swap(spareRow);
    currentRow.reset(); // a spare not taken, or a row still shared
}

bool ResultBase::open() {
    ZORV_FUNC_INVOKED;
    if (opened) ZORV_LOG_THROW(ZorvInvalidStateException("The result is open already; close it first"));
    connection.require("open");
    opened = true;
    try {
        // A write that failed before is left to commit: the query must
        // not fail with an error about an object it does not read.
        conn->updateDirtyExceptFailed();
        // Written back just above: the statement needs no second write-back.
        // (The inner connection's cursor: its run is no change to its rows.)
        cur = conn->getInner()->sql(statementText());
        int in = 1;
        for (const auto& p : query->getParams()) cur->addEnhancedInParam(in++, *p, MetadataHolder::emptyMeta);
        if (!isTransient) {
            fetchedKey.clear();
            fetchedOid = nullptr;
            int out = 1;
            for (const Attribute* a : dbType.getKeyAttributes()) {
                auto* value = static_cast<EnhancedTypeBase*>(a->getType().newObjectInstance());
                fetchedKey.addNoCopy(a->getName(), value);
                cur->addEnhancedOutParam(out++, *value, *a);
            }
            fetchedOid = findOid(fetchedKey);
        }
        // Every row is read after this point (a driver may read them all at
        // execute, or step by step later): a change from here on may make
        // any of them stale.
        executedAt = PrefetchedObject::changeStamp(*conn->getInner());
        cur->execute();
        bool row;
        if (preload) {
            while (fetchRow(true)) {
                keys.push_back(fetchedKey);
                if (rowsHoldObjects) rows.push_back(std::move(currentRow));
            }
            returnCursor();
            row = !keys.empty();
        } else {
            row = isTransient ? loadCurrentObject(*cur) : fetchRow(true);
            onRow = row;
        }
        ZORV_FUNC_ENDED;
        return row;
    } catch (...) {
        try {
            returnCursor();
        } catch (const std::exception& e) {
            LogWriter::logError(std::string("Closing a failed result: ") + e.what());
        }
        forgetRows();
        opened = false;
        throw;
    }
}

bool ResultBase::fetchNext() {
    connection.require("fetchNext");
    if (cur == nullptr) ZORV_LOG_THROW(ZorvInvalidStateException("The result has no open cursor"));
    onRow = false; // until the move finds a row
    onRow = isTransient ? loadCurrentObject(*cur) : fetchRow(true);
    return onRow;
}

bool ResultBase::fetchPrev() {
    if (isTransient) ZORV_LOG_THROW(ZorvNotSupportedException());
    connection.require("fetchPrev");
    if (cur == nullptr) ZORV_LOG_THROW(ZorvInvalidStateException("The result has no open cursor"));
    onRow = false;
    onRow = fetchRow(false);
    return onRow;
}

void ResultBase::close() {
    returnCursor();
    forgetRows();
    opened = false;
}

void ResultBase::forgetRows() {
    // A preload that failed part way leaves none of its keys for the next
    // open, whose rows would then stand beside the wrong keys.
    onRow = false;
    keys.clear();
    rows.clear();
    currentRow.reset();
    spareRow.reset();
    rowObject.reset();
}

void ResultBase::attachCurrentRow(DbPtrBase& pointer) const {
    if (currentRow) pointer.useRow(currentRow);
}

void ResultBase::attachRowAt(DbPtrBase& pointer, int index) const {
    if (index >= 0 && static_cast<size_t>(index) < rows.size()) pointer.useRow(rows[static_cast<size_t>(index)]);
}

void ResultBase::requireNotTransient() const {
    if (isTransient) ZORV_LOG_THROW(ZorvNotSupportedException());
}

KeyValues ResultBase::getCurrentKey() const { return currentKey(); }

KeyValues ResultBase::getKeyAt(int index) const { return keyAt(index); }

void ResultBase::refuseCurrentKey() const {
    requireNotTransient();
    // Past the last row, before the first, after a preload or a close, the
    // values bound for the keys are those of another row, or none.
    ZORV_LOG_THROW(ZorvInvalidStateException("The result stands on no row"));
}

const KeyValues& ResultBase::keyAt(int index) const {
    requireNotTransient();
    if (index < 0 || index >= static_cast<int>(keys.size()))
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Key index " + std::to_string(index) + " outside 0.." +
                                                   std::to_string(static_cast<long>(keys.size()) - 1)));
    return keys[static_cast<size_t>(index)];
}

const OidType* ResultBase::findOid(const KeyValues& key) const {
    static const std::string oidName = "oid";
    if (!dbType.isOidManaged() || key.size() != 1 || !key.contains(oidName)) return nullptr;
    const EnhancedTypeBase& value = key.get(oidName);
    return value.getType().is<OidType>() ? &static_cast<const OidType&>(value) : nullptr;
}

} // namespace zorv
