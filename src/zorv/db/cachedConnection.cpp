#include "zorv/db/cachedConnection.h"

#include "zorv/cache/interface/cache.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/prefetchedObject.h"
#include "zorvcommon/codePlacement.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"
#include "zorvdb/connection.h"
#include "zorvdb/cursor.h"

namespace zorv {

inline void CachedConnection::dropChangesOfEndedTransaction() {
    const unsigned long ended = basic->getTransactionsEndedByDatabase();
    unsigned long seen = endedTransactionsSeen.load(std::memory_order_acquire);
    if (ended != seen) dropChangesOfTransactionsUpTo(ended, seen);
}

ZORV_SLOW_PATH void CachedConnection::dropChangesOfTransactionsUpTo(unsigned long ended, unsigned long seen) {
    // One caller drops (another thread's later drop would take its new
    // changes too); a failed drop is owed again to the next call.
    const unsigned long before = seen;
    if (!endedTransactionsSeen.compare_exchange_strong(seen, ended)) return;
    // An unbound cache holds nothing of it: released (and emptied) by a
    // close, or a composed cache no keeper configured yet, which refuses
    // removeAll.
    if (!cache->isConnectionSet()) return;
    try {
        cache->removeAll();
    } catch (...) {
        unsigned long marked = ended;
        endedTransactionsSeen.compare_exchange_strong(marked, before);
        throw;
    }
}

ZORV_SLOW_PATH bool CachedConnection::readAheadAskingForHolds() {
    // The question is asked inside, where no stop can change the cache.
    cacheLock.rlockAhead();
    try {
        return cache->callingThreadHoldsEntry();
    } catch (...) {
        cacheLock.unlock();
        throw;
    }
}

ZORV_SLOW_PATH void CachedConnection::readLockBesideStop() {
    // Go ahead of a waiting stop only when this thread holds an entry: the
    // calls the stop waits for may wait for it.
    if (!readAheadAskingForHolds()) {
        cacheLock.unlock();
        cacheLock.rlock();
    }
}

bool CachedConnection::keptLockUnlessWaitingForItself() {
    if (cacheLock.tryWLock()) return true;
    // Threads are inside the cache, and one may wait there for an entry this
    // thread holds: waiting for them would then wait for ever. Without an
    // entry of its own this thread can wait: none can appear meanwhile.
    const bool holds = readAheadAskingForHolds();
    cacheLock.unlock();
    if (holds) return false;
    cacheLock.wlock();
    return true;
}

template <class F>
auto CachedConnection::withCache(const char* operation, F f) -> decltype(f()) {
    databaseLink->requireDatabase(name, operation);
    if (!cacheLock.tryRLock()) readLockBesideStop();
    ReadGuard<FairRWLock> g(cacheLock, adoptHold);
    dropChangesOfEndedTransaction();
    try {
        return f();
    } catch (...) {
        dropChangesOfEndedTransaction();
        throw;
    }
}

template <class F>
auto CachedConnection::withBoundCache(const char* operation, F f) -> decltype(f()) {
    return withCache(operation, [&]() -> decltype(f()) {
        // Only a close unbinds the cache for longer than a keeper's
        // reconfiguration, during which no call gets here. An open
        // connection's unbound cache (a composed cache no keeper configured
        // yet is never bound) gives its own answer.
        if (!cache->isConnectionSet() && !inner->isOpened()) refuseClosed(operation);
        return f();
    });
}

void CachedConnection::refuseClosed(const char* operation) const {
    ZORV_LOG_THROW(ZorvInvalidStateException((name.empty() ? std::string("A connection") : "Connection '" + name + "'") +
                                             ": " + operation + " on a closed connection"));
}

CachedConnection::CachedConnection(Connection* inner, Cache* cache, CachedDatabase& database, const std::string& name)
    : name(name), life(ConnectionLife::begin(name)), inner(inner), basic(inner->getBasicConnection()), cache(cache),
      database(database),
      databaseLink(database.getLink()) {
    ZORV_FUNC_INVOKED;
    endedTransactionsSeen = basic->getTransactionsEndedByDatabase();
    try {
        databaseLink->attach(*this);
    } catch (...) {
        life.end();
        throw;
    }
    try {
        if (inner->isOpened()) cache->setConnection(inner);
    } catch (...) {
        databaseLink->detach(*this);
        life.end();
        throw;
    }
    cache->setOwned(true);
}

CachedConnection::~CachedConnection() {
    // Tickets of this connection refuse from here on.
    life.end();
    // First, so a database going at the same time does not end this one
    // half destroyed.
    databaseLink->detach(*this);
    // A keeper still counting this connection forgets it before its cache
    // (and the selectors the keeper walks) goes.
    std::shared_ptr<CacheKeeper::Link> link;
    {
        WriteGuard<FairRWLock> g(cacheLock);
        link = keeperLink;
    }
    if (link) {
        try {
            CacheKeeper::connectionGone(link, *this);
        } catch (const std::exception& e) {
            LogWriter::logError(std::string("Releasing a destroyed connection from its cache keeper failed: ") +
                                e.what());
        }
    }
    {
        // Released as abort releases it, so the cache is never deleted bound
        // (after its database went it was released already).
        WriteGuard<FairRWLock> g(cacheLock);
        if (cache->isConnectionSet()) releaseOrDrop("destruction");
    }
    ZORV_FUNC_INVOKED;
    delete cache;
    delete inner;
}

Cursor* CachedConnection::sql(const std::string& statement) {
    updateDirtyExceptFailed();
    return CachedConnection::sqlNoCache(statement);
}

long CachedConnection::sqlNonQuery(const std::string& statement) {
    updateDirtyExceptFailed();
    return CachedConnection::sqlNonQueryNoCache(statement);
}

// The inner transaction ends only between object writes of other threads
// (WriteUnitGate::End). A rollback drops the cache's objects before, and
// again after, so that no entry made while it waited (a new object whose id
// it undoes) outlives it.
void CachedConnection::commit() {
    updateDirty();
    WriteUnitGate::End end(*inner);
    inner->commit();
}

void CachedConnection::savepoint(const std::string& name) {
    updateDirtyExceptFailed();
    WriteUnitGate::End end(*inner);
    inner->savepoint(name);
}

void CachedConnection::rollback() {
    removeAll();
    {
        WriteUnitGate::End end(*inner);
        inner->rollback();
    }
    removeAll();
}

void CachedConnection::rollbackToSavepoint(const std::string& name) {
    removeAll();
    {
        WriteUnitGate::End end(*inner);
        inner->rollbackToSavepoint(name);
    }
    removeAll();
}

Connection& CachedConnection::operator<<(const std::string& statement) {
    sqlNonQuery(statement);
    return *this;
}

void CachedConnection::open() {
    ZORV_FUNC_INVOKED;
    databaseLink->requireDatabase(name, "open");
    const bool wasOpen = inner->isOpened();
    inner->open();
    try {
        withCache("open", [this] { cache->setConnection(inner); });
    } catch (...) {
        // An open succeeds whole or leaves the connection as it was: not
        // open with a cache that cannot reach it.
        if (!wasOpen) closeInnerAfterFailedOpen();
        throw;
    }
    ZORV_FUNC_ENDED;
}

void CachedConnection::closeInnerAfterFailedOpen() noexcept {
    try {
        inner->close();
    } catch (const std::exception& e) {
        LogWriter::logError("Closing connection '" + name + "' after its cache could not be bound failed: " +
                            e.what());
    }
}

void CachedConnection::close() { closeWith("close", &Connection::close); }
void CachedConnection::disconnect() { closeWith("disconnect", &Connection::disconnect); }

void CachedConnection::abort() {
    ZORV_FUNC_INVOKED;
    // Abandons the connection whatever the cache can still write.
    if (!databaseLink->isGone()) releaseOrDropCache("abort");
    inner->abort();
    ZORV_FUNC_ENDED;
}

void CachedConnection::closeWith(const char* operation, void (Connection::*closeInner)()) {
    ZORV_FUNC_INVOKED;
    // After its database went the cache is released already.
    if (!databaseLink->isGone()) withCache(operation, [this] { releaseCache(); });
    (inner->*closeInner)();
    ZORV_FUNC_ENDED;
}

void CachedConnection::releaseCache() {
    // Closing rolls an open transaction back: changes still held in the
    // cache belong to it and must not be written after a reopen. An unbound
    // cache was released (and emptied) already, or, a composed cache no
    // keeper configured yet, never bound: it holds nothing to drop, and the
    // latter refuses removeAll.
    if (!inner->isAutoCommit() && cache->isConnectionSet()) cache->removeAll();
    cache->setConnection(nullptr);
}

void CachedConnection::databaseGoing() { releaseOrDropCache("close"); }

void CachedConnection::releaseOrDropCache(const char* operation) {
    try {
        withCache(operation, [&] { releaseOrDrop(operation); });
    } catch (const std::exception& e) {
        // withCache's own drop of an ended transaction's objects failed.
        LogWriter::logError(std::string("Dropping the cache of a connection that ends (") + operation +
                            ") failed: " + e.what());
    }
}

void CachedConnection::releaseOrDrop(const char* operation) {
    try {
        releaseCache();
        return;
    } catch (const std::exception& e) {
        LogWriter::logError(std::string("Releasing the cache of a connection that ends (") + operation +
                            ") failed: " + e.what());
    }
    // Written back nothing more can be: drop what is left.
    try {
        cache->removeAll();
        cache->setConnection(nullptr);
    } catch (const std::exception& again) {
        LogWriter::logError(std::string("Dropping the cache of a connection that ends (") + operation +
                            ") failed: " + again.what());
    }
}

void CachedConnection::returnCursor(Cursor* cursor) { inner->returnCursor(cursor); }
void CachedConnection::closeAndReturnCursor(Cursor* cursor) { inner->closeAndReturnCursor(cursor); }
void CachedConnection::closeAllCursors() { inner->closeAllCursors(); }
void CachedConnection::setAutoCommit(bool on) {
    if (!on || inner->isAutoCommit()) {
        inner->setAutoCommit(on);
        return;
    }
    // Switching on commits the open transaction: as commit, what the cache
    // holds of it is written inside it first. A failed write leaves the
    // transaction open and auto-commit off.
    updateDirty();
    WriteUnitGate::End end(*inner);
    inner->setAutoCommit(true);
}
bool CachedConnection::isOpened() { return inner->isOpened(); }
bool CachedConnection::isAutoCommit() { return inner->isAutoCommit(); }
ConnectionImpl* CachedConnection::getImplementation() { return inner->getImplementation(); }
Connection* CachedConnection::getBasicConnection() { return inner->getBasicConnection(); }
Database& CachedConnection::getDatabase() {
    databaseLink->requireDatabase(name, "getDatabase");
    return database;
}
Driver& CachedConnection::getDriver() {
    databaseLink->requireDatabase(name, "getDriver");
    return database.getDriver();
}
Cursor* CachedConnection::sqlNoCache(const std::string& statement) {
    Cursor* cursor = inner->sql(statement);
    // Run as sqlNonQuery runs: whenever the application executes it.
    cursor->runInTurnsOf(*inner);
    return cursor;
}
long CachedConnection::sqlNonQueryNoCache(const std::string& statement) {
    // Never inside another thread's write, whose failure would undo it too.
    WriteUnitGate::Turn turn(*inner);
    return inner->sqlNonQuery(statement);
}

void CachedConnection::updateDirty() {
    withCache("updateDirty", [this] { cache->updateDirty(); });
}

void CachedConnection::updateDirtyExceptFailed() {
    withCache("updateDirty", [this] { cache->updateDirtyExceptFailed(); });
}

void CachedConnection::removeAll() {
    withCache("removeAll", [this] { cache->removeAll(); });
}

CacheLock& CachedConnection::makePersistent(const PersIdentification& persId, DatabaseObject& object) {
    return withBoundCache("makePersistent", [&]() -> CacheLock& { return cache->makePersistent(persId, object); });
}

CacheLock& CachedConnection::getCacheLock(const PersIdentification& persId, bool rdonly) {
    return withBoundCache("getCacheLock", [&]() -> CacheLock& { return cache->getCacheLock(persId, rdonly); });
}

template <class Take>
CacheLock& CachedConnection::lockOffering(const PersIdentification& persId, PrefetchedObject* row, Take take) {
    return withBoundCache("getCacheLock", [&]() -> CacheLock& {
        if (row == nullptr) return take();
        PrefetchedObject::Offer offer(*row, persId, *inner);
        return take();
    });
}

CacheLock& CachedConnection::getCacheLock(const PersIdentification& persId, bool rdonly, PrefetchedObject* row) {
    return lockOffering(persId, row, [&]() -> CacheLock& { return cache->getCacheLock(persId, rdonly); });
}

CacheLock& CachedConnection::getConstLock(const PersIdentification& persId, PrefetchedObject* row) {
    return lockOffering(persId, row, [&]() -> CacheLock& { return cache->getConstLock(persId); });
}

bool CachedConnection::holdsLoaded(const PersIdentification& persId) {
    return withBoundCache("holdsLoaded", [&] { return cache->holdsLoaded(persId); });
}

bool CachedConnection::cacheAnswersHoldsLoaded() const {
    // The cache is the connection's for its whole life and the answer is
    // fixed: no lock needed.
    return cache->answersHoldsLoaded();
}

void CachedConnection::dbDelete(const PersIdentification& persId) {
    withBoundCache("dbDelete", [&] { cache->dbDelete(persId); });
}

void CachedConnection::cacheDelete(const PersIdentification& persId) {
    withBoundCache("cacheDelete", [&] { cache->cacheDelete(persId); });
}

void CachedConnection::stopCache() {
    // keptLockForStop, spelled out so the analysis sees the lock it takes.
    if (!keptLockUnlessWaitingForItself()) refuseStopOfHolder();
    try {
        cache->setConnection(nullptr);
    } catch (...) {
        cacheLock.unlock();
        throw;
    }
}

void CachedConnection::restartCache() {
    // The write lock from stopCache is given back whatever happens.
    WriteGuard<FairRWLock> g(cacheLock, adoptHold);
    cache->setConnection(inner);
}

} // namespace zorv
