// A connection to a SqliteDatabase: one SQLite handle and its transaction.
// The pool of prepared statements, the transaction scaffolding, closing,
// the link to the database and the lock are SqlConnection's (see there);
// this class is what SQLite does differently.
//
// Statements: `sql` takes exactly one statement (its cursor holds one
// prepared statement, reset when given back and finalized when the pool
// lets it go); `sqlNonQuery` also runs several separated by ';' and returns
// the rows they changed.
//
// Transactions: auto-commit is on by default, and again after each open.
// With it off, a transaction is opened with BEGIN IMMEDIATE right before the
// first statement that writes, so a writer holds the write lock from its
// start. Before then, on a file database (WAL), the first read opens a read
// transaction (BEGIN DEFERRED) that the following reads share: one snapshot
// and one lock round trip for all of them rather than one each, and WAL
// readers never wait for writers or for each other. The first write, a
// savepoint or a locking select ends that read transaction (it changed
// nothing) and opens the write transaction as above, so a writer always
// starts from the newest committed state; an id block drawn before the
// first write ends it too, so that the draw commits on its own, and so do
// the application's BEGIN and SAVEPOINT run as statements (a SAVEPOINT then
// opens the write transaction, as savepoint() does). In a memory database a
// read transaction would hold its lock against other connections' writers (a
// memory database has no WAL), so there reads still run on their own. One case remains: a
// read cursor still open when the first write comes keeps its own snapshot,
// and when another connection committed since that cursor started, SQLite
// refuses the BEGIN at once ("database is locked"). Read such results
// preloaded, or start the transaction (savepoint) before walking them. `savepoint` opens the transaction too
// (in either mode); it then lasts until commit or rollback. commit and
// rollback without an open transaction do nothing. Switching auto-commit on
// commits an open transaction. Savepoint names must be plain identifiers
// (ZorvIncorrectUsageException otherwise); only checked names reach SQL, and
// always quoted, so a keyword ("select") is a name like any other. A
// savepoint that fails leaves the transaction state as it was: a transaction
// it opened for itself is rolled back again.
//
// Locking selects: a select whose text ends with the comment
// /* FOR UPDATE */ (the driver's text for a locking load) first takes the
// database's write lock: BEGIN IMMEDIATE unless a write transaction is open,
// waiting up to the busy timeout; one ending /* FOR UPDATE NOWAIT */ does not
// wait. Either way a lock that another connection holds raises ZorvException
// "The object is locked: ...". With auto-commit on nothing keeps the lock,
// so it is given back at once: the select only waited for (or failed on)
// another connection's write transaction.
//
// A transaction ended by the application's statement (COMMIT, ROLLBACK,
// END) is noticed as SqlConnection describes, statement by statement of a
// script.
//
// A transaction the database ended: after a failure inside a transaction
// (disk full, I/O error, a trigger's RAISE(ROLLBACK)) SQLite may have rolled
// the whole transaction back by itself. The connection looks after every
// failure inside a transaction; when the transaction is gone, the failing
// call and, until `rollback()`, every statement, savepoint, commit and
// switch to auto-commit raise ZorvException "The transaction was rolled back
// by the database: <reason>", so the half after the failure never lands in a
// new transaction of its own. `rollback()` (or closing) ends that state;
// `getTransactionsEndedByDatabase` counts such endings for the caches above.
// A failure that leaves the transaction open (a constraint, RAISE(ABORT))
// undoes that one statement only: the transaction stays usable. The same
// state follows when a write that its writer had to undo itself could not be
// undone (abandonTransaction): the connection rolls the transaction back,
// and the message reads "The transaction was rolled back: <reason>".
//
// Texts: a statement or script text reaches SQLite whole, with its length;
// one holding a NUL character is refused (ZorvIncorrectUsageException)
// rather than cut short there.
//
// Closing: close and disconnect roll back an open transaction and log a
// warning; abort rolls back without the warning. Closing finalizes every
// statement: idle cursors are deleted, lent ones stay owned here but refuse
// use (ZorvInvalidStateException) until given back. Any other operation on a
// closed connection raises ZorvInvalidStateException; `open` reopens it.
//
// Errors: a primary-key or unique violation raises ZorvDuplicateKeyException,
// any other database failure ZorvException with SQLite's message and the
// statement text (never a bound value). After any failure the cursor can be
// closed and the connection used on.
//
// Threads: one connection may be used by several threads at once (an
// application thread and a cache keeper's maintainer), and a cursor may stay
// open while other statements run. `mutex` serialises every call on the
// connection and on its cursors (prepare, bind, step, reset, the pool, the
// transaction state) for the duration of that call only: no lock is held
// between `sql` and `returnCursor`. Every use of the handle and of its
// statements (cursors included) happens under `mutex`, which is why the
// handle is opened without SQLite's own per-handle mutex (NOMUTEX). A cursor
// itself is used by one thread at a time.
//
// Ownership: the caller owns the connection (from SqliteDatabase::
// getConnection); the connection owns its cursors, deleted when it is
// destroyed. The database must outlive the connection: a database destroyed
// first closes it through their DatabaseLink, after which every operation
// but close, abort, disconnect, isOpened, returnCursor and the destructor
// raises ZorvIncorrectUsageException.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "zorvsql/sqlConnection.h"
#include "zorvsqlite/sqliteIdBlocks.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zorv {

class SqliteCursor;
class SqliteDatabase;

class SqliteConnection final : public SqlConnection {
public:
    // Opens the connection; `name` labels it in messages and logs.
    SqliteConnection(SqliteDatabase& database, const std::string& name);
    ~SqliteConnection() override;

    unsigned long getTransactionsEndedByDatabase() const override {
        return transactionsLost.load(std::memory_order_acquire);
    }
    // One object's write: with auto-commit on and no transaction open, a
    // transaction of its own (BEGIN IMMEDIATE ... COMMIT); otherwise, when
    // its writer undoes it (a failed statement here undoes only itself),
    // nothing; else the SAVEPOINT "zorv_write" inside the open transaction
    // (opened first with auto-commit off, as before any write), released or
    // rolled back to at the end. A unit whose own transaction the database rolls back is a
    // failed write, not a lost application transaction.
    void endWriteUnit(bool success) override;
    // The unit begins with its first statement (its own transaction's BEGIN
    // in front of it, where it has one), under that statement's hold.
    bool deferWriteUnit(bool writerUndoes) override { return deferWriteUnitToStatements(writerUndoes); }
    // Rolls the open transaction back and from then on refuses work as after
    // a transaction the database ended, with ZorvException "The transaction
    // was rolled back: ..." naming `reason`, until rollback().
    void abandonTransaction(const std::string& reason) override;

    // The next value of id sequence `sequence` (IdSequenceFeature::Sequence)
    // from this connection's blocks, drawing a block when they are used up
    // (see SqliteIdBlocks).
    unsigned long long nextId(int sequence);
    // nextId for the statement `cursor` is being bound for: under the hold
    // of its connection's mutex that its binder runs under (selectOne,
    // executeOne), which found the connection usable already; else as
    // nextId.
    static unsigned long long nextIdWhileBinding(SqliteCursor& cursor, int sequence);
    // The next value of each sequence, in sequence order, under one hold.
    void nextIds(unsigned long long (&values)[SqliteIdBlocks::SEQUENCES]);
    // nextIds when every sequence has a value left in the blocks; else
    // false, taking none (nextIds would draw).
    bool nextIdsAtHand(unsigned long long (&values)[SqliteIdBlocks::SEQUENCES]);

private:
    friend class SqliteCursor;
    class QuickDrawCommits;

    // Everything below runs with `mutex` held.
    // SqlConnection's part.
    bool isOpenLocked() const ZORV_REQUIRES(mutex) override { return db != nullptr; }
    void openHandleLocked() ZORV_REQUIRES(mutex) override;
    void closeHandleLocked() ZORV_REQUIRES(mutex) override;
    std::unique_ptr<SqlCursor> prepareLocked(const std::string& statement) ZORV_REQUIRES(mutex) override;
    long runLocked(const std::string& statement, const char* operation) ZORV_REQUIRES(mutex) override;
    long runNonQueryLocked(const std::string& statement) ZORV_REQUIRES(mutex) override { return runLocked(statement, "sqlNonQuery"); }
    bool inTransactionLocked() const ZORV_REQUIRES(mutex) override;
    // A read transaction loses nothing when it goes.
    bool transactionMayHoldChangesLocked() const ZORV_REQUIRES(mutex) override { return !readTransaction; }
    // Leaves a read transaction, then opens the write transaction.
    bool openTransactionLocked() ZORV_REQUIRES(mutex) override;
    void endTransactionLocked(const std::string& statement, const char* operation) ZORV_REQUIRES(mutex) override;
    void rollingBackLocked() ZORV_REQUIRES(mutex) override { lostReason.clear(); }
    void countEndedTransactionLocked() ZORV_REQUIRES(mutex) override { transactionsLost.fetch_add(1, std::memory_order_acq_rel); }
    bool failureUndoesStatementOnlyLocked() const ZORV_REQUIRES(mutex) override { return true; }
    // Refuses while the database has ended the transaction and the
    // application has not rolled back yet.
    void usableLocked(const char* operation) const ZORV_REQUIRES(mutex) override;

    // Opens the write transaction (BEGIN IMMEDIATE), topping up the id
    // blocks first.
    void beginLocked() ZORV_REQUIRES(mutex);
    // Takes the database's write lock for a locking select: BEGIN IMMEDIATE
    // unless a write transaction is open, waiting for the busy timeout or,
    // `nowait`, not at all; with auto-commit on it is given back at once.
    // ZorvException "The object is locked: ..." while another connection
    // holds it.
    void lockForLoadLocked(bool nowait, const std::string& statement) ZORV_REQUIRES(mutex);
    // Id blocks: the size this connection draws (the configured size times
    // drawGrowth), a draw, the top-up.
    int idBlockSizeLocked() const ZORV_REQUIRES(mutex);
    void drawIdsLocked(int sequence, int blockSize) ZORV_REQUIRES(mutex);
    // nextId with the mutex held and the connection found usable.
    unsigned long long nextIdLocked(int sequence) ZORV_REQUIRES(mutex);
    void topUpIdsLocked() ZORV_REQUIRES(mutex);
    // Notes whether a transaction is open after a statement that succeeded,
    // and whether an application's statement ended the one it found.
    void noteTransactionLocked() ZORV_REQUIRES(mutex);
    sqlite3_stmt* prepareStatementLocked(const char* text, int bytes, const char** tail, unsigned int flags,
                                         const std::string& statement) ZORV_REQUIRES(mutex);
    // The first step of an execution, retried while another connection
    // holds a table lock of SQLite's shared cache (which only a process that
    // turned that cache on itself can meet). Only the first step may start
    // over: a later one would repeat rows, and is sqlite3_step alone.
    int stepLocked(sqlite3_stmt* stmt) ZORV_REQUIRES(mutex);
    // Opens the transaction before a writing statement when auto-commit is
    // off; `readOnly` is what sqlite3_stmt_readonly says of `stmt` (a
    // cursor knows it from its prepare). Inline: with auto-commit on and no
    // read transaction, as most statements meet it, there is nothing to do.
    void beginIfWritingLocked(sqlite3_stmt* stmt, bool readOnly) ZORV_REQUIRES(mutex) {
        if (autoCommit && !readTransaction) return;
        beginIfWritingSlowLocked(stmt, readOnly);
    }
    // Opens the shared read transaction before a reading statement when
    // auto-commit is off, no transaction is open and the database keeps
    // reads in one (a file in WAL).
    void beginIfReadingLocked(sqlite3_stmt* stmt) ZORV_REQUIRES(mutex) {
        if ((autoCommit || !keepsReads) && !readTransaction) return;
        beginIfReadingSlowLocked(stmt);
    }
    void beginIfWritingSlowLocked(sqlite3_stmt* stmt, bool readOnly) ZORV_REQUIRES(mutex);
    void beginIfReadingSlowLocked(sqlite3_stmt* stmt) ZORV_REQUIRES(mutex);
    // The application's SAVEPOINT or BEGIN as a statement while the read
    // transaction is open: that ends first (SQLite would refuse the BEGIN,
    // and the first write would end the savepoint with it), and for a
    // SAVEPOINT the write transaction opens, as savepoint() does. True when
    // it did.
    bool controlAfterReadsLocked(sqlite3_stmt* stmt) ZORV_REQUIRES(mutex) {
        return readTransaction && controlInReadTransactionLocked(stmt);
    }
    bool controlInReadTransactionLocked(sqlite3_stmt* stmt) ZORV_REQUIRES(mutex);
    // Ends the read transaction beginIfReadingLocked opened, if it is open:
    // a write, savepoint or lock then opens the write transaction afresh.
    void leaveReadTransactionLocked() ZORV_REQUIRES(mutex);
    // Rows changed by the statement that just completed.
    long changesSinceLocked(long long totalChangesBefore) const ZORV_REQUIRES(mutex);
    // Raises the exception for SQLite result `rc`, after resetting `reset`
    // (when given) so the statement can run again.
    // When the failure ended an open transaction, the connection records it
    // and raises the rolled-back error instead.
    [[noreturn]] void failLocked(int rc, const char* operation, const std::string& statement,
                                 sqlite3_stmt* reset = nullptr) ZORV_REQUIRES(mutex);
    // A failure names `operation` (the caller's: sqlNonQuery, begin, commit ...).
    long runScriptLocked(const std::string& script, const char* operation) ZORV_REQUIRES(mutex);
    long runStatementLocked(sqlite3_stmt* stmt, const std::string& statement, const char* operation) ZORV_REQUIRES(mutex);

    SqliteDatabase& sqliteDatabase; // valid while the link is not gone; see requireOpenLocked
    sqlite3* db ZORV_GUARDED_BY(mutex) = nullptr; // null while closed
    int busyTimeout ZORV_GUARDED_BY(mutex) = 0; // the handle's, in ms
    // A transaction was open after the last statement that succeeded.
    bool inTransaction ZORV_GUARDED_BY(mutex) = false;
    // The open transaction is the read transaction this connection began
    // for reads with auto-commit off; nothing was written in it. Invariant:
    // true only while SQLite has a transaction open (not in auto-commit).
    bool readTransaction ZORV_GUARDED_BY(mutex) = false;
    const bool keepsReads;                                      // set once: reads share a transaction
    // The message that tells why the transaction ended (the database ended
    // it, or abandonTransaction); empty unless it did and no rollback
    // followed yet.
    std::string lostReason ZORV_GUARDED_BY(mutex);
    std::atomic<unsigned long> transactionsLost{0};             // written under mutex, read by anyone
    // The SQLite result code of the last failure failLocked raised; 0 before any.
    int lastFailure ZORV_GUARDED_BY(mutex) = 0;
    SqliteIdBlocks idBlocks ZORV_GUARDED_BY(mutex);
    // How many configured blocks one draw takes: doubled, up to
    // maxDrawGrowth, each time a transaction runs out of ids and has to draw
    // inside itself (see SqliteIdBlocks).
    static constexpr int maxDrawGrowth = 16;
    int drawGrowth ZORV_GUARDED_BY(mutex) = 1;
    // The id draw's statement, prepared at the first draw and kept until
    // the handle closes.
    sqlite3_stmt* drawStatement ZORV_GUARDED_BY(mutex) = nullptr;
};

} // namespace zorv
