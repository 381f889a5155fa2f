// What every SQL driver's connection shares: the pool of prepared cursors,
// `sql`/`returnCursor`/`closeAllCursors`, the scaffolding of commit,
// rollback, savepoints, auto-commit, open and close, the link to the
// database, and the one lock that serialises it all.
//
// A driver derives from this and supplies what its client library does:
// whether its handle is open, opening and closing it, preparing a cursor for
// a text, running a text without a result, whether a transaction is open,
// opening and ending one, and its error mapping (which stays in the driver).
//
// Statements: texts arrive anew for every operation (they carry no values;
// values are always bound), so prepared statements are kept by text and
// reused. `sql(text)` lends a cursor holding an idle statement of that text,
// or prepares a new one: two cursors open at once on one text each have
// their own statement. `returnCursor` forgets the cursor's bindings, resets
// it and keeps it for the next `sql` of the same text; at most
// `maxIdlePerText` per text and `maxIdle` in all are kept, the rest are let
// go (`discardLocked`), and so is one whose statement the driver found no
// longer fits the database (SqlCursor::spent). A text holding a NUL
// character is refused (ZorvIncorrectUsageException).
//
// Transactions: auto-commit is on by default, and again after each open.
// commit and rollback without an open transaction do nothing; switching
// auto-commit on commits an open transaction. `savepoint` opens the
// transaction when none is open (in either mode); it then lasts until commit
// or rollback; a savepoint that fails leaves the transaction state as it was
// (a transaction it opened for itself is rolled back again). Savepoint names
// must be plain identifiers (ZorvIncorrectUsageException otherwise); only
// checked names reach SQL, and always quoted, so a keyword ("select") is a
// name like any other.
//
// Closing: close and disconnect roll back an open transaction and log a
// warning (when it may hold changes); abort rolls back without the warning.
// Closing detaches every cursor: idle ones are deleted, lent ones stay owned
// here but refuse use (ZorvInvalidStateException) until given back. Any
// other operation on a closed connection raises ZorvInvalidStateException;
// `open` reopens it. A close that lands inside another thread's write unit
// rolls the unit back with the transaction: the unit's end then refuses
// success (ZorvException), also after a reopen, and until that end every
// statement of the unit's thread is refused the same way, so that none of
// them runs unbracketed on the reopened connection as if it were in the
// unit.
//
// A transaction ended by a statement: COMMIT, ROLLBACK, END and the like run
// through sqlNonQuery or a cursor end the open transaction behind the
// connection's back. After each such statement the connection looks whether
// the transaction it found open is still there. When it is gone it counts
// it with those the database ended (getTransactionsEndedByDatabase), so
// caches above drop what they held of it; when the connection had opened it
// (before a write, for a savepoint), every statement, savepoint, commit and
// switch to auto-commit then raises ZorvException "The transaction was
// ended by a statement: ..." until rollback(), as after a transaction the
// database ended: commit() must not report as kept what the statement may
// have undone. A transaction an application's own BEGIN (or SAVEPOINT
// outside any) opened is the application's to end by a statement: only
// counted.
//
// The database: a database destroyed before its connections closes them
// through their DatabaseLink (see SqlDatabase), after which every operation
// but close, abort, disconnect, isOpened, returnCursor and the destructor
// raises ZorvIncorrectUsageException, `getDatabase()` and `getDriver()`
// included.
//
// Threads: one connection may be used by several threads at once (an
// application thread and a cache keeper's maintainer), and a cursor may stay
// open while other statements run. `mutex` serialises every call on the
// connection and on its cursors (the driver's handle, the pool, the
// transaction state) for the duration of that call only: no lock is held
// between `sql` and `returnCursor`. A cursor itself is used by one thread at
// a time.
//
// Ownership: the caller owns the connection (from its database's
// getConnection); the connection owns its cursors, deleted when it is
// destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zorvcommon/mutex.h"
#include "zorvdb/connection.h"
#include "zorvdb/databaseLink.h"

namespace zorv {

class Database;
class SqlCursor;

class SqlConnection : public Connection {
public:
    static constexpr size_t maxIdlePerText = 4;
    static constexpr size_t maxIdle = 256;

    ~SqlConnection() override;

    // ZorvIncorrectUsageException for a text that is not exactly one
    // statement where the driver needs one (see prepareLocked).
    Cursor* sql(const std::string& statement) final;
    void returnCursor(Cursor* cursor) final;
    // Closing and giving back under one hold of the mutex.
    void closeAndReturnCursor(Cursor* cursor) final;
    // Lending, binding, executing, fetching and giving back under one hold
    // of the mutex: the cursor is never seen by another thread meanwhile.
    bool selectOne(const std::string& statement, CursorBinder bind, void* context) final;
    using Connection::selectOne;
    // Lending, binding, executing and giving back under one hold of the
    // mutex, like selectOne.
    long executeOne(const std::string& statement, CursorBinder bind, void* context) final;
    using Connection::executeOne;
    // The same for a kept text, whose idle statements are found by its
    // address once the text was run (keptLists).
    bool selectOne(KeptText statement, CursorBinder bind, void* context) final;
    long executeOne(KeptText statement, CursorBinder bind, void* context) final;
    // Resets every lent cursor (its statement or result); each must still
    // be given back.
    void closeAllCursors() final;
    long sqlNonQuery(const std::string& statement) final;
    void commit() final;
    void rollback() final;
    void savepoint(const std::string& name) final;
    void rollbackToSavepoint(const std::string& name) final;
    void open() final;
    void close() final;
    void disconnect() final;
    void abort() final;
    void setAutoCommit(bool on) final;
    bool isOpened() final;
    Connection& operator<<(const std::string& statement) final;
    bool operator==(const Connection& other) const final { return this == &other; }
    bool operator!=(const Connection& other) const final { return this != &other; }
    Database& getDatabase() final;
    Driver& getDriver() final;
    bool isAutoCommit() final;
    // One object's write: its own transaction when auto-commit is on and
    // none is open; else nothing when the writer undoes its statements and
    // the driver's failed statements undo only themselves
    // (failureUndoesStatementOnlyLocked); else a savepoint (opening the
    // application's transaction with its first write). How a unit ends is
    // the driver's.
    bool beginWriteUnit(bool writerUndoes) final;
    // What the calling thread's write unit's bracket is: UNIT_BY_WRITER.
    bool writeUnitUndoneByWriter() final;
    ConnectionImpl* getImplementation() final { return nullptr; }
    Connection* getBasicConnection() final { return this; }

    const std::string& getName() const { return name; }

protected:
    static const std::string commitText;
    static const std::string rollbackText;
    static const std::string writeUnitSavepoint;
    static const std::string writeUnitRollback;
    static const std::string writeUnitRelease;

    // Attaches to `link`; the derived constructor then calls open() (and on
    // failure lets the base detach again).
    SqlConnection(Database& database, std::shared_ptr<DatabaseLink> link, const std::string& name);
    // The derived destructor's first step: detaches from the link (so a
    // database going at the same time does not end this connection half
    // destroyed), closes and deletes the cursors while the driver's part is
    // whole.
    void endForDestruction();

    // --- What a driver supplies. Everything below runs with `mutex` held.
    virtual bool isOpenLocked() const ZORV_REQUIRES(mutex) = 0;
    // Opens the handle (the connection is closed) and resets the driver's
    // transaction state.
    virtual void openHandleLocked() ZORV_REQUIRES(mutex) = 0;
    // Closes the handle; cursors are detached and the transaction rolled
    // back already.
    virtual void closeHandleLocked() ZORV_REQUIRES(mutex) = 0;
    // A cursor for one statement text, or null when the text holds no
    // statement or several and the driver runs only one per cursor.
    virtual std::unique_ptr<SqlCursor> prepareLocked(const std::string& statement) ZORV_REQUIRES(mutex) = 0;
    // A cursor the pool gives up: the driver frees what its server keeps.
    virtual void discardLocked(SqlCursor& cursor) ZORV_REQUIRES(mutex) { (void)cursor; }
    // Runs a text (one or several statements, no parameters) to its end:
    // `sqlNonQuery` and the transaction statements. Returns the rows changed.
    virtual long runLocked(const std::string& statement, const char* operation) ZORV_REQUIRES(mutex) = 0;
    // sqlNonQuery's own run: also opens the transaction as a statement would.
    virtual long runNonQueryLocked(const std::string& statement) ZORV_REQUIRES(mutex) = 0;
    virtual bool inTransactionLocked() const ZORV_REQUIRES(mutex) = 0;
    // Whether the open transaction may hold changes (closing it warns).
    virtual bool transactionMayHoldChangesLocked() const ZORV_REQUIRES(mutex) { return true; }
    // Opens a transaction when none is open, for a savepoint; true when it
    // opened one.
    virtual bool openTransactionLocked() ZORV_REQUIRES(mutex) = 0;
    // Runs COMMIT or ROLLBACK (`statement`) when a transaction is open.
    virtual void endTransactionLocked(const std::string& statement, const char* operation) ZORV_REQUIRES(mutex) = 0;
    // The application rolls back: a transaction the database ended is
    // seen to.
    virtual void rollingBackLocked() ZORV_REQUIRES(mutex) {}
    // Whether a statement that fails inside a transaction undoes only itself
    // and leaves the transaction usable (or, where the database ends the
    // transaction instead, the connection reports that); then one object's
    // write whose writer can undo it needs no savepoint.
    virtual bool failureUndoesStatementOnlyLocked() const ZORV_REQUIRES(mutex) { return false; }
    // Opens the savepoint of a write unit inside a transaction (opening the
    // transaction when none is open). A driver whose every statement is a
    // round trip may send it later, in front of the unit's first statement.
    virtual void openWriteUnitSavepointLocked() ZORV_REQUIRES(mutex) { savepointLocked(writeUnitSavepoint, "write"); }
    // ZorvInvalidStateException on a closed connection (after the link's
    // check: a database that went closed its connections).
    void requireOpenLocked(const char* operation) const ZORV_REQUIRES(mutex);
    // A driver's deferWriteUnit: the calling thread's next statement here
    // begins its unit (beginWriteUnit's work, under that statement's hold:
    // readyLocked). Takes no lock; always true.
    bool deferWriteUnitToStatements(bool writerUndoes);
    // endWriteUnit's part that needs no hold, true when it was all: a
    // deferred unit that ran no statement, or one whose writer undoes it
    // (nothing to run; a close since its begin leaves it to the hold).
    bool endWriteUnitWithoutHold();
    // Before a statement: begins the calling thread's deferred write unit,
    // if it has one here, then usableLocked.
    void readyLocked(const char* operation) ZORV_REQUIRES(mutex) {
        if (unitPending.load(std::memory_order_relaxed) != std::thread::id()) beginPendingUnitLocked();
        usableLocked(operation);
    }
    // requireOpenLocked, requireUnitBracketLocked, the refusal after a
    // statement ended the connection's transaction, and whatever else keeps
    // the driver from running a statement now.
    virtual void usableLocked(const char* operation) const ZORV_REQUIRES(mutex) {
        requireOpenLocked(operation);
        requireUnitBracketLocked();
        if (!endedByStatement.empty()) refuseEndedByStatementLocked();
    }

    // --- The transaction an application's statement may end (see the
    // header comment). The driver calls connectionOpensTransactionLocked
    // whenever it opens a transaction that may hold changes, and
    // noteWatchedEndLocked after each statement of a script when it runs
    // them one by one (or noteWatchedEndedLocked for a statement it knows
    // ended the transaction); an application's statement runs inside a
    // StatementWatch.
    enum class HeldTransaction { NONE, APPLICATIONS, CONNECTIONS };
    void connectionOpensTransactionLocked() ZORV_REQUIRES(mutex) { connectionTransaction = true; }
    // Counts a transaction that ended underneath, as getTransactionsEndedByDatabase tells.
    virtual void countEndedTransactionLocked() ZORV_REQUIRES(mutex) = 0;
    // Records, once, that the watched transaction is gone when it is.
    void noteWatchedEndLocked() ZORV_REQUIRES(mutex) {
        if (watched != HeldTransaction::NONE && !inTransactionLocked()) recordEndedByStatementLocked();
    }
    // Records, once, that the watched transaction is gone: for a driver
    // that learns it from a statement's result, where the state after the
    // text may hide it (another transaction opened in the same text).
    void noteWatchedEndedLocked() ZORV_REQUIRES(mutex) {
        if (watched != HeldTransaction::NONE) recordEndedByStatementLocked();
    }
    // A statement ended the connection's transaction and no rollback followed yet.
    bool endedByStatementLocked() const ZORV_REQUIRES(mutex) { return !endedByStatement.empty(); }
    // An application's statement under way (mutex held): notes whose
    // transaction is open before it, and after it ran (`ran`) whether that
    // is gone.
    class StatementWatch {
    public:
        StatementWatch(SqlConnection& connection, const std::string& statement) : c(connection) {
            c.watched = c.heldTransactionLocked();
            c.watchedStatement = &statement;
        }
        // Not checked: the watch lives under the mutex, which its holder
        // names otherwise than the watch's `c.mutex`.
        void ran() ZORV_NO_THREAD_SAFETY_ANALYSIS { c.noteWatchedEndLocked(); }
        ~StatementWatch() {
            c.watched = HeldTransaction::NONE;
            c.watchedStatement = nullptr;
        }
        StatementWatch(const StatementWatch&) = delete;
        StatementWatch& operator=(const StatementWatch&) = delete;

    private:
        SqlConnection& c;
    };
    // ZorvException when the calling thread's write unit lost its bracket
    // to a close (writeUnitClosed) and has not ended yet: its statements
    // would run outside any transaction on a reopened connection.
    void requireUnitBracketLocked() const ZORV_REQUIRES(mutex) {
        if (writeUnitClosed && writeUnitThread == std::this_thread::get_id()) refuseClosedWriteUnitLocked();
    }

    // Runs a SAVEPOINT `statement`, opening the transaction first when none
    // is open; a failure rolls back a transaction opened for it.
    void savepointLocked(const std::string& statement, const char* operation) ZORV_REQUIRES(mutex);
    // The pool: a lent cursor for `statement` (null as prepareLocked). A
    // text not in the pool is checked (requireWholeText) before it is
    // prepared; one found there was checked when it was.
    Cursor* takeLocked(const std::string& statement) ZORV_REQUIRES(mutex);
    void giveBackLocked(Cursor* cursor) ZORV_REQUIRES(mutex);
    // takeLocked for `operation`, refusing a text that is not one statement.
    // `kept`: the statement is a kept text (Connection::KeptText), found by
    // its address where it was seen before.
    Cursor* lendLocked(const std::string& statement, const char* operation, bool kept = false) ZORV_REQUIRES(mutex);
    // selectOne's and executeOne's run: lends a cursor for `statement`,
    // binds, executes, takes `finish(cursor)` and gives the cursor back, on
    // every path.
    template <class Result, class Finish>
    Result runWholeLocked(const std::string& statement, bool kept, CursorBinder bind, void* context, Finish finish)
        ZORV_REQUIRES(mutex);
    // runWholeLocked's ends: selectOne's (the first row fetched) and
    // executeOne's (the rows changed).
    static bool fetchFirst(SqlCursor& impl);
    static long rowsChanged(SqlCursor& impl);
    // Closes a lent cursor that the owner used under this hold (its
    // bindings forgotten, its statement reset) and gives it back.
    void closeAndGiveBackLocked(Cursor* cursor) ZORV_REQUIRES(mutex);

    Database& database; // valid while the link is not gone
    const std::shared_ptr<DatabaseLink> link;
    const std::string name;
    mutable Mutex mutex;
    bool autoCommit ZORV_GUARDED_BY(mutex) = true;
    // UNIT_BY_WRITER: nothing brackets the write; its writer undoes it.
    enum WriteUnit { UNIT_NONE, UNIT_OWN_TRANSACTION, UNIT_SAVEPOINT, UNIT_BY_WRITER };
    // The write unit beginWriteUnit opened. Changed under the mutex, but for
    // the end of a unit its writer undoes (endWriteUnitWithoutHold), which
    // takes it from UNIT_BY_WRITER to UNIT_NONE by an exchange that a
    // close's own exchange (closeLocked) excludes; so atomic.
    std::atomic<WriteUnit> writeUnit ZORV_GUARDED_BY(mutex){UNIT_NONE};
    // A close (another thread's) ended the transaction or savepoint that
    // brackets the write unit under way, or the application's transaction
    // its writer's statements ran in. Guarded by mutex.
    bool writeUnitClosed ZORV_GUARDED_BY(mutex) = false;
    // The thread that began the write unit under way (its statements'
    // thread). Guarded by mutex.
    std::thread::id writeUnitThread ZORV_GUARDED_BY(mutex);

    // The thread whose write unit begins with its next statement here
    // (deferWriteUnitToStatements), none while no unit waits; set and
    // cleared by that thread alone, read by every statement.
    std::atomic<std::thread::id> unitPending{};
    bool unitPendingWriterUndoes = false; // that unit's writerUndoes; its thread's alone

    // endWriteUnit's first step: true when a close ended the unit's bracket
    // since it began. The unit is then over: nothing is left to undo, and a
    // success is refused (ZorvException), as its statements went with the
    // close.
    bool endClosedWriteUnitLocked(bool success) ZORV_REQUIRES(mutex);
    // The ZorvException of a write unit whose bracket a close ended.
    [[noreturn]] void refuseClosedWriteUnitLocked() const ZORV_REQUIRES(mutex);
    // The ZorvException after a statement ended the connection's transaction.
    [[noreturn]] void refuseEndedByStatementLocked() const ZORV_REQUIRES(mutex);

private:
    friend class SqlCursor;

    // beginWriteUnit's work, the mutex held.
    bool beginWriteUnitLocked(bool writerUndoes) ZORV_REQUIRES(mutex);
    // readyLocked's begin of the calling thread's deferred unit, if it is
    // that thread's.
    void beginPendingUnitLocked() ZORV_REQUIRES(mutex);

    // Whose the open transaction is, for a statement about to run; forgets
    // a connection's transaction that ended since.
    HeldTransaction heldTransactionLocked() ZORV_REQUIRES(mutex);
    void recordEndedByStatementLocked() ZORV_REQUIRES(mutex);

    // The open transaction (one that may hold changes) was opened by the
    // connection, not by an application's statement. Guarded by mutex;
    // meaningful while such a transaction is open.
    bool connectionTransaction ZORV_GUARDED_BY(mutex) = false;
    // What the application's statement under way found open, and its text;
    // NONE and null outside one. Guarded by mutex.
    HeldTransaction watched ZORV_GUARDED_BY(mutex) = HeldTransaction::NONE;
    const std::string* watchedStatement ZORV_GUARDED_BY(mutex) = nullptr;
    // Why statements are refused: a statement ended the connection's
    // transaction and no rollback followed yet; empty otherwise. Guarded by
    // mutex.
    std::string endedByStatement ZORV_GUARDED_BY(mutex);

    // The cursor's implementation when this connection made it, else
    // ZorvIncorrectUsageException.
    SqlCursor& ownCursor(Cursor& cursor) const;
    // The pool's list of idle cursors for `statement`, or null: first among
    // the lists found last (`recent`, compared by length and bytes, no
    // hashing), then in `idle`.
    std::vector<Cursor*>* idleListLocked(const std::string& statement) ZORV_REQUIRES(mutex);
    // idleListLocked's first step: the list among `recent`, or null.
    std::vector<Cursor*>* recentListLocked(const std::string& statement) ZORV_REQUIRES(mutex);
    // Lends the last cursor of a non-empty idle list.
    Cursor* lendIdleLocked(std::vector<Cursor*>& list) ZORV_REQUIRES(mutex);
    // ZorvIncorrectUsageException unless the cursor is lent.
    void requireLentLocked(const SqlCursor& impl) const ZORV_REQUIRES(mutex);
    void eraseLocked(Cursor* cursor) ZORV_REQUIRES(mutex);
    // Detaches every cursor and deletes the idle ones.
    void detachCursorsLocked() ZORV_REQUIRES(mutex);
    void closeLocked(bool warnOpenTransaction) ZORV_REQUIRES(mutex);
    void closeWith(bool warnOpenTransaction);

    std::vector<std::unique_ptr<Cursor>> cursors ZORV_GUARDED_BY(mutex); // lent and idle
    std::unordered_map<std::string, std::vector<Cursor*>> idle ZORV_GUARDED_BY(mutex); // by statement text
    size_t idleCount ZORV_GUARDED_BY(mutex) = 0;
    // The lists of `idle` found last by a lookup in `idle`: a connection
    // runs the same few texts again and again. Each points into `idle`
    // (whose nodes never move); emptied whenever `idle` is. A new one takes
    // the place of the one found longest ago (`recentNext`). Guarded by
    // mutex.
    struct RecentList {
        const std::string* text = nullptr;
        std::vector<Cursor*>* list = nullptr;
    };
    static constexpr size_t recentLists = 4;
    RecentList recent[recentLists] ZORV_GUARDED_BY(mutex);
    size_t recentCount ZORV_GUARDED_BY(mutex) = 0;
    size_t recentNext ZORV_GUARDED_BY(mutex) = 0;
    // The lists of `idle` for kept texts, by the text's address (`text`
    // here is the caller's, compared, never read): one place per address,
    // a later text taking it over. Each list points into `idle`; emptied
    // whenever `idle` is. Guarded by mutex.
    static constexpr size_t keptListPlaces = 16;
    RecentList keptLists[keptListPlaces] ZORV_GUARDED_BY(mutex);
    static size_t keptPlaceOf(const std::string* text) {
        const auto a = reinterpret_cast<std::uintptr_t>(text);
        return (a >> 4 ^ a >> 9) % keptListPlaces;
    }
};

} // namespace zorv
