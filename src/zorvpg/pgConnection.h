// A connection to a PgDatabase: one libpq connection and its transaction.
// The pool of prepared statements, the transaction scaffolding, closing,
// the link to the database and the lock are SqlConnection's (see there);
// this class is what PostgreSQL does differently.
//
// Statements: texts use `?` for parameters (numbered $1, $2, ... here, see
// PgStatementText). A cursor holds a statement prepared (and described) on
// the server; given back, its result is forgotten; when the pool lets it go
// it is deallocated on the server (inside a savepoint in an open
// transaction, so a refusal does not abort it; after the end of an aborted
// one, which refuses it).
// A text of several statements separated by ';' (PgStatementText) gives one
// cursor: each statement is prepared, and executing the cursor runs them in
// order with its inputs (numbered through the whole text), the last one's rows being its result (a lock taken
// before a read that must see what the lock's holder committed).
// `sqlNonQuery` runs one or several statements separated by ';' (without
// parameters) and returns the rows they changed.
//
// Results are read whole when a cursor executes (libpq runs one query at a
// time per connection), so another statement may run while a result is
// still being walked, and fetchPrev walks rows in memory.
//
// Transactions: auto-commit is on by default, and again after each open.
// With it off, a transaction is opened with BEGIN right before the first
// statement (unless that statement is the application's own BEGIN or START
// TRANSACTION, which then opens it: the transaction is the application's);
// before a prepared statement the BEGIN goes in its pipeline, so it costs no
// round trip of its own (a statement that fails leaves the transaction open
// and aborted, as after a BEGIN of its own);
// PostgreSQL's row locks and MVCC let readers and writers of other
// connections go on. A BEGIN inside an open transaction (PostgreSQL warns
// and goes on) leaves it the connection's. A statement that ends the
// connection's transaction is noticed as SqlConnection describes, also in a
// text that opens another one after it (the server tells the state only when
// the whole text is done, so each statement's command tag tells: COMMIT,
// PREPARE TRANSACTION, or ROLLBACK but for a ROLLBACK TO a savepoint, which
// the statement's words tell), and a COMMIT or ROLLBACK AND CHAIN, which
// opens the next one itself. `savepoint` opens the transaction too (in either
// mode); it then lasts until commit or rollback. commit and rollback without
// an open transaction do nothing; switching auto-commit on commits an open
// transaction. Savepoint names are checked and quoted (SqlConnection).
//
// A statement that fails inside a transaction makes PostgreSQL abort the
// whole transaction: until rollback (or rollback to a savepoint taken before
// the failure) every statement is refused (SQLSTATE 25P02), and commit rolls
// back and raises. A COMMIT the server refuses (a deferred constraint, a
// serialization failure) rolls the transaction back too.
// `getTransactionsEndedByDatabase()` counts such aborted and refused
// transactions, so the caches above drop the changes they held for them
// (also when a rollback to a savepoint would have saved the transaction).
//
// One object's write (WriteUnitGate::Unit) is one unit: with auto-commit on
// and no transaction open it runs in a transaction of its own, otherwise
// inside a savepoint; a failure undoes the unit's statements only, so a
// failed write leaves neither some of its tables written nor the object's
// serial id claimed, and the application's transaction goes on (a failure
// inside a unit is not counted as an aborted transaction when the unit's
// undoing saves it). The unit's savepoint costs no round trip of its own:
// it is sent in front of the unit's first prepared statement, in the same
// pipeline (ahead of a prepare or of a text run whole it goes alone: the
// server parses a text whole, so a syntax error would refuse the savepoint
// with it), and its release in front of the connection's next statement,
// in the same pipeline or text; a commit or rollback, which ends the
// savepoint anyway, drops a release still waiting, and so does a close. A
// savepoint that fails with the statement it went with (a lost connection,
// an aborted transaction) fails that statement, and the unit's end then has
// nothing of it to undo. Each is logged as a line of its own, before the
// statement it went with. `getRoundTrips()` counts the exchanges.
//
// A connection the server or the network ended (a restart, an
// administrator's pg_terminate_backend, a broken link) stays ended: the call
// that meets the loss raises ZorvException with the server's or libpq's
// message, and so does every later statement, commit, rollback, savepoint
// and switching auto-commit on (libpq no longer tells whether a transaction
// was open, so ending one must not look like success). A transaction open
// when the connection was lost is counted as ended by the database, so the
// caches above drop the changes they believe written. Nothing
// reconnects by itself: close and open the connection (or take another from
// the database) for a fresh session.
//
// A statement text holding a NUL character is refused
// (ZorvIncorrectUsageException): libpq would cut it short there. COPY to or
// from the client (STDIN, STDOUT) has a protocol of its own that neither
// scripts nor cursors speak: such a copy is ended at once and raises a
// ZorvException (a copy in as a failed statement of its transaction).
//
// Closing (SqlConnection) ends the libpq connection.
//
// Errors: a unique violation (SQLSTATE 23505) raises
// ZorvDuplicateKeyException; any other failure ZorvException with the
// server's primary message, its SQLSTATE and the statement text (never a
// bound value, never the connection string). A lock that NOWAIT could not
// take (55P03), a serialization failure (40001) and a deadlock (40P01) are
// such ZorvExceptions.
//
// Threads and ownership: as SqlConnection. The database must outlive the
// connection: a database destroyed first closes it through their
// DatabaseLink, after which it refuses use (ZorvIncorrectUsageException).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "zorvsql/sqlConnection.h"

struct pg_conn;
struct pg_result;

namespace zorv {

class PgCursor;
class PgDatabase;

class PgConnection final : public SqlConnection {
public:
    // Opens the connection; `name` labels it in messages and logs.
    PgConnection(PgDatabase& database, const std::string& name);
    ~PgConnection() override;

    // Transactions of this connection that a failed statement aborted.
    unsigned long getTransactionsEndedByDatabase() const override { return aborted.load(); }
    // How often this connection has waited for the server's answer so far
    // (statements sent together count once; opening does not count).
    unsigned long getRoundTrips() const { return roundTrips.load(std::memory_order_relaxed); }
    void endWriteUnit(bool success) override;

private:
    friend class PgCursor;

    using Result = std::unique_ptr<pg_result, void (*)(pg_result*)>;

    // Everything below runs with `mutex` held.
    // SqlConnection's part.
    bool isOpenLocked() const ZORV_REQUIRES(mutex) override { return conn != nullptr; }
    void openHandleLocked() ZORV_REQUIRES(mutex) override;
    void closeHandleLocked() ZORV_REQUIRES(mutex) override;
    std::unique_ptr<SqlCursor> prepareLocked(const std::string& statement) ZORV_REQUIRES(mutex) override;
    // Deallocates the cursor's statements on the server, which keeps them
    // until the session ends.
    void discardLocked(SqlCursor& cursor) ZORV_REQUIRES(mutex) override;
    long runLocked(const std::string& statement, const char* operation) ZORV_REQUIRES(mutex) override;
    long runNonQueryLocked(const std::string& statement) ZORV_REQUIRES(mutex) override;
    // Whether a transaction is open (also an aborted one).
    bool inTransactionLocked() const ZORV_REQUIRES(mutex) override;
    bool openTransactionLocked() ZORV_REQUIRES(mutex) override;
    void countEndedTransactionLocked() ZORV_REQUIRES(mutex) override { ++aborted; }
    // COMMIT of an aborted transaction rolls it back and raises.
    void endTransactionLocked(const std::string& statement, const char* operation) ZORV_REQUIRES(mutex) override;

    // Opens the transaction before `statement` when auto-commit is off,
    // unless the statement is the application's own BEGIN (or START
    // TRANSACTION), which then opens it: the transaction is the
    // application's, as on a connection with auto-commit on.
    void beginIfNeededLocked(const std::string& statement) ZORV_REQUIRES(mutex);
    // Whether beginIfNeededLocked would open the transaction before
    // `statement` (statements let go in an aborted transaction deallocated
    // first): a prepared statement carries the BEGIN in its pipeline.
    bool beginWantedLocked(const std::string& statement) ZORV_REQUIRES(mutex);
    // Checks a result: returns it when it succeeded, else raises the
    // exception for its error (counting an aborted or lost transaction).
    Result checkLocked(pg_result* result, const char* operation, const std::string& statement) ZORV_REQUIRES(mutex);
    [[noreturn]] void failLocked(const pg_result* result, const char* operation, const std::string& statement)
        ZORV_REQUIRES(mutex);
    // Takes note, after the server answered, whether a transaction is open:
    // what a lost connection takes with it.
    void noteTransactionLocked() ZORV_REQUIRES(mutex);
    // Ends a COPY the server began when `status` (an ExecStatusType) says
    // one did: true then.
    bool endCopyLocked(int status) ZORV_REQUIRES(mutex);
    // The ZorvException of a text whose COPY endCopyLocked ended.
    [[noreturn]] void refuseCopyLocked(const char* operation, const std::string& statement) ZORV_REQUIRES(mutex);
    // The rows a statement's result says it inserted, updated, deleted or
    // merged (RETURNING or not); 0 for any other statement.
    static long rowsWritten(pg_result* result);
    // Reads the results of the text sent last to their end, so the
    // connection is idle again, ending any COPY on the way (`copied` set
    // then) and adding the rows changed to `changes` when given; the first
    // failure, or null. With `text` (the text sent), a statement of it
    // that ended the transaction is noted (noteEndingLocked).
    Result collectLocked(bool& copied, long* changes = nullptr, const std::string* text = nullptr)
        ZORV_REQUIRES(mutex);
    // Notes that the statement whose result this is ended the watched
    // transaction, when its command tag says so: COMMIT (also END and AND
    // CHAIN), PREPARE TRANSACTION, or ROLLBACK (also ABORT and a COMMIT of an
    // aborted transaction) unless the statement is a ROLLBACK TO a
    // savepoint, which answers with the same tag. `statement()` gives the
    // statement's text; asked for that tag only.
    template <class Statement>
    void noteEndingLocked(const pg_result* result, Statement statement) ZORV_REQUIRES(mutex) {
        const Ending e = endingOf(result);
        if (e == Ending::ENDS || (e == Ending::ROLLBACK_TAG && !rollsBackToSavepoint(statement())))
            noteWatchedEndedLocked();
    }
    enum class Ending { NONE, ENDS, ROLLBACK_TAG };
    static Ending endingOf(const pg_result* result);
    // Whether the statement is ROLLBACK [WORK | TRANSACTION] TO ...
    static bool rollsBackToSavepoint(const std::string& statement);
    // Deallocates a statement on the server, or, in an aborted
    // transaction, once it ended.
    void deallocateLocked(const std::string& statementName) ZORV_REQUIRES(mutex);
    // Deallocates the statements let go inside an aborted transaction, once
    // it ended; before the next statement.
    void deallocateLaterLocked() ZORV_REQUIRES(mutex);
    // Undoes the write unit's statements; true when the transaction is
    // usable afterwards.
    bool undoWriteUnitLocked(bool ownTransaction) ZORV_REQUIRES(mutex);
    // The unit's savepoint is left for its first statement to carry.
    void openWriteUnitSavepointLocked() ZORV_REQUIRES(mutex) override;
    // The statements waiting to go in front of the next prepared one (a
    // pipeline), in order: the BEGIN of the connection's transaction when
    // `begin`, the last unit's release, then the unit's savepoint. Taking
    // them counts them as sent (a savepoint as open); `count` is 0 for none.
    struct Fronts {
        const std::string* texts[3];
        int count = 0;
        int beginAt = -1;     // the BEGIN's place, -1 without one
        int savepointAt = -1; // the savepoint's place, -1 without one
    };
    Fronts takeFrontsLocked(bool begin = false) ZORV_REQUIRES(mutex);
    bool frontsWaitingLocked() const ZORV_REQUIRES(mutex) {
        return releasePending || unitSavepoint == UnitSavepoint::PENDING;
    }
    // Sends what waits alone: before a prepare, which the unit's savepoint
    // must precede (a failed prepare aborts the transaction), and before a
    // text (see runLocked).
    void sendFrontsLocked() ZORV_REQUIRES(mutex);
    // Of the fronts sent, the first `answered` succeeded: a BEGIN among
    // those opened the connection's transaction, a savepoint after them
    // failed.
    void frontsAnsweredLocked(const Fronts& fronts, int answered) ZORV_REQUIRES(mutex);

    PgDatabase& pgDatabase;                // valid while the link is not gone
    pg_conn* conn ZORV_GUARDED_BY(mutex) = nullptr; // null while closed
    unsigned long nextStatementId ZORV_GUARDED_BY(mutex) = 0; // names prepared statements
    // Guarded by mutex: a transaction was open, and not aborted, when the
    // server last answered (libpq tells nothing once the connection is lost).
    bool transactionOpen ZORV_GUARDED_BY(mutex) = false;
    // Guarded by mutex: statements let go in an aborted transaction, to be
    // deallocated after it (a session's end drops them too).
    std::vector<std::string> deallocateLater ZORV_GUARDED_BY(mutex);
    std::atomic<unsigned long> aborted{0}; // written under mutex, read by any thread
    std::atomic<unsigned long> roundTrips{0}; // written under mutex, read by any thread
    // The write unit's savepoint (UNIT_SAVEPOINT): waiting for the unit's
    // first statement, sent and open, or failed when sent. Guarded by mutex.
    enum class UnitSavepoint { NONE, PENDING, OPEN, FAILED };
    UnitSavepoint unitSavepoint ZORV_GUARDED_BY(mutex) = UnitSavepoint::NONE;
    // Guarded by mutex: the unit opened the transaction for its savepoint.
    bool unitOpenedTransaction ZORV_GUARDED_BY(mutex) = false;
    // Guarded by mutex: the last unit's savepoint is kept and its release
    // goes in front of the next statement.
    bool releasePending ZORV_GUARDED_BY(mutex) = false;
};

} // namespace zorv
