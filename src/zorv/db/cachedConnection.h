// The connection an application works with: a connection of the database
// library with an object cache attached.
//
// Object operations (makePersistent, getCacheLock, dbDelete, cacheDelete) go
// to the cache; statements and transactions go to the inner connection after
// the cache has been written back (commit, savepoint, sql, sqlNonQuery, and
// switching auto-commit on, which commits) or emptied (rollback,
// rollbackToSavepoint). The cache always works on the inner connection,
// never on this one.
//
// A write that failed while the transaction stays open (a constraint, a
// trigger's ABORT) is tried again by commit and updateDirty only, whose error
// then names the object; statements, queries and savepoints write back
// everything else (so they see the application's changes) but leave that
// write alone, instead of failing again and again with an error about a
// statement they did not run.
//
// Binding: the cache is bound to the inner connection after a construction
// over an open connection, after open and after restartCache; unbound after
// close, disconnect or abort (each closes the inner connection) and between
// stopCache and restartCache. An open whose binding fails leaves the
// connection as it was: closed again when it was closed, the failure passed
// on. Closing any of these ways with auto-commit off rolls the transaction
// back, so the cache drops its held changes first.
// close and disconnect fail, leaving the connection open, when the cache
// cannot write back (auto-commit on); abort then drops what the cache holds
// (logged) and ends the connection all the same.
// When the database itself rolled the inner connection's transaction back
// after a failure (Connection::getTransactionsEndedByDatabase moved), the
// next call into the cache, or the failing call itself, first drops the
// cache's objects as a rollback does: they hold changes of a transaction
// that no longer exists. A drop that fails is owed to the next call; an
// unbound cache holds nothing to drop.
//
// Locking: `cacheLock` is held in read mode around every call into the cache
// (updateDirty and removeAll included), so a keeper's reconfiguration
// (stopCache ... restartCache, write mode) and the destructor never run while
// a request is inside the cache. Inner statements run after the lock is
// released. Between stopCache and restartCache the reconfiguring thread must
// not call the connection's cache operations (they would wait on itself).
// A waiting stopCache holds off new calls into the cache, so it finishes
// under steady traffic; a call goes ahead of it only when its thread is
// already inside the cache (a nested call) or holds an entry of the cache
// (the calls stopCache waits for may be waiting for that entry). For the
// same reason a stop (stopCache, a keeper's configuration or release) never
// waits while its own thread holds an entry: when other threads are inside
// the cache then, it raises ZorvInvalidStateException, taking nothing.
//
// A closed connection (its cache unbound: after close, disconnect or abort,
// or made over a closed inner connection) refuses the object operations
// (makePersistent, getCacheLock, holdsLoaded, dbDelete, cacheDelete) with
// ZorvInvalidStateException "Connection '<name>': <operation> on a closed
// connection"; open binds the cache again. (An open connection whose
// composed cache no keeper has configured yet is not closed: the cache
// refuses those operations itself.)
//
// Life: the connection's life (ConnectionLife) ends first thing in the
// destructor, so the pointers, handles and results that still hold a ticket
// of it refuse use (ZorvIncorrectUsageException) instead of reaching the
// freed connection or cache.
//
// Keeper: a cache keeper reaches the connection through KeptConnection
// alone (the cache, the inner connection, cacheLock in write mode, the
// restart; the registration keeperLink is guarded by cacheLock). A keeper
// that configured the connection is told when the connection is destroyed,
// before its cache goes, and forgets it.
//
// Ownership: owns the inner connection and the cache, deleted exactly once by
// the destructor, which first releases the cache as abort does (held changes
// dropped with auto-commit off, as the closing rolls them back; written back
// with it on, and dropped, logged, when that fails), so no cache is deleted
// while still bound; refers to (does not own) the cached database, which must
// outlive it. A cached database destroyed first releases the cache as a close
// does (held changes written back with auto-commit on, dropped with it off;
// dropped when writing fails) while the inner connection is still whole, and
// leaves the inner connection to its own database, which closes it;
// afterwards every call into the cache, open, getDatabase and getDriver raise
// ZorvIncorrectUsageException, and close and the destructor are clean.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "zorv/cache/composition/keptConnection.h"
#include "zorv/db/connectionLife.h"
#include "zorvcommon/fairRWLock.h"
#include "zorvdb/connection.h"
#include "zorvdb/databaseLink.h"

namespace zorv {

class Cache;
class CacheLock;
class CachedDatabase;
class DatabaseObject;
class PersIdentification;
class PrefetchedObject;

class CachedConnection : public Connection, public KeptConnection {
public:
    // Takes over `inner` and `cache` once constructed; when the initial
    // binding fails, both stay with the caller. `name` names it in messages.
    CachedConnection(Connection* inner, Cache* cache, CachedDatabase& database, const std::string& name = "");
    ~CachedConnection() override;

    // Each execute of the cursor runs as sqlNonQuery's statement does: in
    // its own turn of the connection's statements, counted as a change (so
    // query rows read before it are read again).
    Cursor* sql(const std::string& statement) override;
    void returnCursor(Cursor* cursor) override;
    void closeAndReturnCursor(Cursor* cursor) override;
    void closeAllCursors() override;
    long sqlNonQuery(const std::string& statement) override;
    void commit() override;
    void rollback() override;
    void savepoint(const std::string& name) override;
    void rollbackToSavepoint(const std::string& name) override;
    void open() override;
    void close() override;
    void disconnect() override;
    void abort() override;
    void setAutoCommit(bool on) override;
    bool isOpened() override;
    Connection& operator<<(const std::string& statement) override;
    bool operator==(const Connection& other) const override { return this == &other; }
    bool operator!=(const Connection& other) const override { return this != &other; }
    Database& getDatabase() override;
    Driver& getDriver() override;
    bool isAutoCommit() override;
    ConnectionImpl* getImplementation() override;
    Connection* getBasicConnection() override;

    // sql and sqlNonQuery without the write-back first: a statement that
    // bypasses the cache, otherwise run as theirs are (each execute in its
    // own turn of the connection's statements, counted as a change).
    virtual Cursor* sqlNoCache(const std::string& statement);
    virtual long sqlNonQueryNoCache(const std::string& statement);
    // Writes every held change through the inner connection, the writes
    // that failed before included.
    virtual void updateDirty();
    // The write-back before a statement, query or savepoint: every held
    // change except those whose write failed before.
    virtual void updateDirtyExceptFailed();
    // Drops the cached objects without writing them.
    virtual void removeAll();
    virtual Connection* getInner() { return inner; }
    virtual Connection* getInnerConnection() { return inner; }

    CacheLock& makePersistent(const PersIdentification& persId, DatabaseObject& object);
    CacheLock& getCacheLock(const PersIdentification& persId, bool rdonly);
    // The same, offering the cache's load on a miss the object a query read
    // for persId (see PrefetchedObject); a null row is no offer. The row's
    // object is used up by this call, taken or not.
    CacheLock& getCacheLock(const PersIdentification& persId, bool rdonly, PrefetchedObject* row);
    // The shared lock of a holder that only reads the object
    // (Cache::getConstLock), with the same offer.
    CacheLock& getConstLock(const PersIdentification& persId, PrefetchedObject* row);
    // Whether the cache would serve a lock of persId from memory now, without
    // a statement (Cache::holdsLoaded): a hint.
    bool holdsLoaded(const PersIdentification& persId);
    // False when holdsLoaded would answer false for every identity
    // (Cache::answersHoldsLoaded): a query then need not ask row by row.
    bool cacheAnswersHoldsLoaded() const;
    void dbDelete(const PersIdentification& persId);
    void cacheDelete(const PersIdentification& persId);

    // Keeper reconfiguration: stopCache takes the write lock and unbinds the
    // cache; restartCache binds it again and releases the lock, on every path.
    // stopCache refuses (ZorvInvalidStateException, nothing taken) when it
    // would have to wait while the calling thread holds an entry.
    void stopCache() ZORV_ACQUIRE(cacheLock);
    void restartCache() ZORV_RELEASE(cacheLock);
    Cache& getCache() { return *cache; }
    // See ConnectionLife; valid while the connection exists.
    ConnectionLife& getLife() { return life; }
    const std::string& getName() const { return name; }
    // True while a stop waits for the threads inside the cache; for
    // diagnostics and tests.
    bool isStopWaiting() { return cacheLock.isWriterWaiting(); }

private:
    friend class CachedDatabase; // calls databaseGoing

    // Runs f on the cache under the lock in read mode; `operation` names the
    // call when the database is gone.
    template <class F>
    auto withCache(const char* operation, F f) -> decltype(f());
    // withCache for an object operation: refused on a closed connection.
    template <class F>
    auto withBoundCache(const char* operation, F f) -> decltype(f());
    // take() under withBoundCache, with row's object offered to a load
    // (none when row is null): getCacheLock's and getConstLock's offer.
    template <class Take>
    CacheLock& lockOffering(const PersIdentification& persId, PrefetchedObject* row, Take take);
    [[noreturn]] void refuseClosed(const char* operation) const;
    // withCache's read hold when a stop waits (or runs).
    void readLockBesideStop() ZORV_ACQUIRE_SHARED(cacheLock);
    // Takes a read hold ahead of a waiting stop and tells, inside, whether
    // the calling thread holds an entry of the cache; the hold stays taken.
    bool readAheadAskingForHolds() ZORV_ACQUIRE_SHARED(cacheLock);
    // KeptConnection, over cacheLock; the write lock is taken as a stop
    // takes it (keptLockUnlessWaitingForItself, keptLockForStop).
    Cache& keptCache() override { return *cache; }
    Connection& keptInner() override { return *getInner(); }
    bool keptLockUnlessWaitingForItself() ZORV_TRY_ACQUIRE(true, cacheLock) override;
    bool keptTryLock() ZORV_TRY_ACQUIRE(true, cacheLock) override { return cacheLock.tryWLock(); }
    void keptUnlock() ZORV_RELEASE(cacheLock) override { cacheLock.unlock(); }
    void keptRestart() ZORV_RELEASE(cacheLock) override { restartCache(); }
    // The inner connection closed again when open could not bind the cache
    // (logged, never raised: the bind's failure is the one passed on).
    void closeInnerAfterFailedOpen() noexcept;
    // close and disconnect: the cache released as a close does, then the
    // inner connection's closeInner.
    void closeWith(const char* operation, void (Connection::*closeInner)());
    // The cache released as a close does; when that fails, its objects are
    // dropped and it is released all the same (logged, never raised).
    void releaseOrDropCache(const char* operation);
    // Its part under cacheLock (read mode, or write mode in the destructor).
    void releaseOrDrop(const char* operation);
    // The cache's part of a close; under cacheLock in read mode (in
    // withCache's function, which the analysis does not follow into).
    void releaseCache();
    // The cached database is being destroyed while this connection exists.
    void databaseGoing();
    // Drops the cache's objects once per transaction the database ended;
    // under cacheLock in read mode. Inline (in the source only): every call
    // into the cache asks, and the answer is nearly always no.
    inline void dropChangesOfEndedTransaction() ZORV_REQUIRES_SHARED(cacheLock);
    // Its rare part: the count moved from `seen` to `ended`.
    void dropChangesOfTransactionsUpTo(unsigned long ended, unsigned long seen) ZORV_REQUIRES_SHARED(cacheLock);

    const std::string name;
    ConnectionLife& life;     // taken in the constructor, ended first in the destructor
    Connection* inner;        // owned
    Connection* const basic;  // inner's basic connection (fixed with inner), asked on every call
    Cache* cache;             // owned, never null
    CachedDatabase& database; // not owned; valid while databaseLink is not gone
    const std::shared_ptr<DatabaseLink> databaseLink;
    FairRWLock cacheLock;     // see the header comment
    // The inner connection's count of transactions the database ended, as
    // far as the cache has dropped their changes.
    std::atomic<unsigned long> endedTransactionsSeen{0};
};

} // namespace zorv
