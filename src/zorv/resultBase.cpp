#include "zorv/resultBase.h"

#include "zorv/db/cachedConnection.h"
#include "zorv/query.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"
#include "zorvdb/cursor.h"
#include "zorvdb/cursorGuard.h"
#include "zorvmeta/type.h"

namespace zorv {

ResultBase::ResultBase(CachedConnection* conn, const Query& q, bool preload, const Type& type)
    : conn(conn), query(q.clone()), isTransient(type.hasFeature("db.transient")), preload(preload && !isTransient),
      type(type), dbType(DbTypeManager::getDbType(type)) {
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
    CursorGuard::closeAndReturn(*conn, c);
}

bool ResultBase::open() {
    ZORV_FUNC_INVOKED;
    if (opened) ZORV_LOG_THROW(ZorvInvalidStateException("The result is open already; close it first"));
    opened = true;
    try {
        conn->updateDirty();
        // Written back just above: the statement needs no second write-back.
        cur = conn->sqlNoCache(query->getSql(conn->getDriver(), type));
        int in = 1;
        for (const auto& p : query->getParams()) cur->addEnhancedInParam(in++, *p, MetadataHolder::emptyMeta);
        if (!isTransient) {
            fetchedKey.clear();
            int out = 1;
            for (const Attribute* a : dbType.getKeyAttributes()) {
                auto* value = static_cast<EnhancedTypeBase*>(a->getType().newObjectInstance());
                fetchedKey.addNoCopy(a->getName(), value);
                cur->addEnhancedOutParam(out++, *value, *a);
            }
        }
        cur->execute();
        bool row;
        if (preload) {
            while (cur->fetchNext()) keys.push_back(fetchedKey);
            returnCursor();
            row = !keys.empty();
        } else {
            row = isTransient ? loadCurrentObject(*cur) : cur->fetchNext();
        }
        ZORV_FUNC_ENDED;
        return row;
    } catch (...) {
        try {
            returnCursor();
        } catch (const std::exception& e) {
            LogWriter::logError(std::string("Closing a failed result: ") + e.what());
        }
        opened = false;
        throw;
    }
}

bool ResultBase::fetchNext() {
    if (cur == nullptr) ZORV_LOG_THROW(ZorvInvalidStateException("The result has no open cursor"));
    return isTransient ? loadCurrentObject(*cur) : cur->fetchNext();
}

bool ResultBase::fetchPrev() {
    if (isTransient) ZORV_LOG_THROW(ZorvNotSupportedException());
    if (cur == nullptr) ZORV_LOG_THROW(ZorvInvalidStateException("The result has no open cursor"));
    return cur->fetchPrev();
}

void ResultBase::close() {
    returnCursor();
    keys.clear();
    opened = false;
}

void ResultBase::requireNotTransient() const {
    if (isTransient) ZORV_LOG_THROW(ZorvNotSupportedException());
}

KeyValues ResultBase::getCurrentKey() const {
    requireNotTransient();
    return fetchedKey;
}

KeyValues ResultBase::getKeyAt(int index) const {
    requireNotTransient();
    if (index < 0 || index >= static_cast<int>(keys.size()))
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Key index " + std::to_string(index) + " outside 0.." +
                                                   std::to_string(static_cast<long>(keys.size()) - 1)));
    return keys[static_cast<size_t>(index)];
}

} // namespace zorv
