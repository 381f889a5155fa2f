// A connection to a PgDatabase: one libpq connection, its transaction and a
// pool of prepared statements.
//
// Statements: texts use `?` for parameters (numbered $1, $2, ... here, see
// PgStatementText). Statement texts arrive anew for every operation, so
// prepared statements are kept by text: `sql(text)` lends a cursor holding
// an idle prepared statement of that text, or prepares (and describes) a new
// one. `returnCursor` forgets the cursor's bindings and result and keeps it
// for the next `sql` of the same text; at most `maxIdlePerText` per text and
// `maxIdle` in all are kept, the rest are deallocated on the server.
// A text of several statements separated by ';' (PgStatementText) gives one
// cursor: each statement is prepared, and executing the cursor runs them in
// order with its inputs, the last one's rows being its result (a lock taken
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
// statement; PostgreSQL's row locks and MVCC let readers and writers of
// other connections go on. `savepoint` opens the transaction too (in either
// mode); it then lasts until commit or rollback. commit and rollback without
// an open transaction do nothing; switching auto-commit on commits an open
// transaction. Savepoint names must be plain identifiers
// (ZorvIncorrectUsageException otherwise); only checked names reach SQL.
//
// A statement that fails inside a transaction makes PostgreSQL abort the
// whole transaction: until rollback (or rollback to a savepoint taken before
// the failure) every statement is refused (SQLSTATE 25P02), and commit rolls
// back and raises. `getTransactionsEndedByDatabase()` counts such aborted
// transactions, so the caches above drop the changes they held for them
// (also when a rollback to a savepoint would have saved the transaction).
//
// A statement text holding a NUL character is refused
// (ZorvIncorrectUsageException): libpq would cut it short there.
//
// Closing: close and disconnect roll back an open transaction and log a
// warning; abort rolls back without the warning. Closing ends the libpq
// connection: idle cursors are deleted, lent ones stay owned here but refuse
// use (ZorvInvalidStateException) until given back. Any other operation on a
// closed connection raises ZorvInvalidStateException; `open` reopens it.
//
// Errors: a unique violation (SQLSTATE 23505) raises
// ZorvDuplicateKeyException; any other failure ZorvException with the
// server's primary message, its SQLSTATE and the statement text (never a
// bound value, never the connection string). A lock that NOWAIT could not
// take (55P03), a serialization failure (40001) and a deadlock (40P01) are
// such ZorvExceptions.
//
// Threads: one connection may be used by several threads at once; `mutex`
// serialises every call on the connection and on its cursors for the
// duration of that call only: no lock is held between `sql` and
// `returnCursor`. A cursor itself is used by one thread at a time.
//
// Ownership: the caller owns the connection (from PgDatabase::getConnection);
// the connection owns its cursors, deleted when it is destroyed. The
// database must outlive the connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorvcommon/mutex.h"
#include "zorvdb/connection.h"

struct pg_conn;
struct pg_result;

namespace zorv {

class PgCursor;
class PgDatabase;

class PgConnection : public Connection {
public:
    static constexpr size_t maxIdlePerText = 4;
    static constexpr size_t maxIdle = 256;

    // Opens the connection; `name` labels it in messages and logs.
    PgConnection(PgDatabase& database, const std::string& name);
    ~PgConnection() override;

    Cursor* sql(const std::string& statement) override;
    void returnCursor(Cursor* cursor) override;
    // Forgets the result of every lent cursor; each must still be given back.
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
    ConnectionImpl* getImplementation() override { return nullptr; }
    Connection* getBasicConnection() override { return this; }

    const std::string& getName() const { return name; }
    // Transactions of this connection that a failed statement aborted.
    unsigned long getTransactionsEndedByDatabase() const override { return aborted.load(); }

private:
    friend class PgCursor;

    using Result = std::unique_ptr<pg_result, void (*)(pg_result*)>;

    // Everything below runs with `mutex` held.
    pg_conn* handleLocked(const char* operation) const;
    // Opens the transaction before a statement when auto-commit is off.
    void beginIfNeededLocked();
    // Whether a transaction is open (also an aborted one).
    bool inTransactionLocked() const;
    // Checks a result: returns it when it succeeded, else raises the
    // exception for its error (counting an aborted transaction).
    Result checkLocked(pg_result* result, const char* operation, const std::string& statement);
    [[noreturn]] void failLocked(const pg_result* result, const char* operation, const std::string& statement);
    // Runs a text without parameters (one or several statements) to its end.
    long runLocked(const std::string& statement, const char* operation);
    void endTransactionLocked(const std::string& statement, const char* operation);
    Cursor* takeLocked(const std::string& statement);
    void giveBackLocked(Cursor* cursor);
    void eraseLocked(Cursor* cursor);
    void closeLocked(bool warnOpenTransaction);
    void closeWith(bool warnOpenTransaction);

    PgDatabase& database;
    const std::string name;
    mutable Mutex mutex;
    pg_conn* conn = nullptr;                                    // guarded by mutex; null while closed
    bool autoCommit = true;                                     // guarded by mutex
    unsigned long nextStatementId = 0;                          // guarded by mutex; names prepared statements
    std::atomic<unsigned long> aborted{0};                      // written under mutex, read by any thread
    std::vector<std::unique_ptr<Cursor>> cursors;              // guarded by mutex; lent and idle
    std::unordered_map<std::string, std::vector<Cursor*>> idle; // guarded by mutex; by statement text
    size_t idleCount = 0;                                       // guarded by mutex
};

} // namespace zorv
