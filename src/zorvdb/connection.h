// A connection to one database.
//
// Cursors from `sql` belong to the connection; the caller binds, executes,
// closes and gives each back with `returnCursor`. A connection may be used
// by several threads (an application thread and a cache keeper's
// maintainer); implementations serialise their own calls and never hold a
// lock between `sql` and `returnCursor`, so an open result does not block
// other statements. Closing a connection with an open transaction rolls it
// back. Savepoint names must be plain identifiers
// (ZorvIncorrectUsageException otherwise).
#pragma once

#include <string>
#include <type_traits>

#include "zorvdb/writeUnitGate.h"

namespace zorv {

class ConnectionImpl;
class Cursor;
class Database;
class Driver;

class Connection {
public:
    Connection();
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    virtual Cursor* sql(const std::string& statement) = 0;
    virtual void returnCursor(Cursor* cursor) = 0;
    virtual void closeAllCursors() = 0;
    // Runs a statement without a result; returns the rows it changed.
    virtual long sqlNonQuery(const std::string& statement) = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    virtual void savepoint(const std::string& name) = 0;
    virtual void rollbackToSavepoint(const std::string& name) = 0;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual void disconnect() = 0;
    virtual void abort() = 0;
    virtual void setAutoCommit(bool on) = 0;
    virtual bool isOpened() = 0;
    virtual Connection& operator<<(const std::string& statement) = 0;
    virtual bool operator==(const Connection& other) const = 0;
    virtual bool operator!=(const Connection& other) const = 0;
    virtual Database& getDatabase() = 0;
    virtual Driver& getDriver() = 0;
    virtual bool isAutoCommit() = 0;
    // How many of this connection's transactions the database rolled back by
    // itself after a failure (the connection then refuses work until
    // rollback). Layers that hold changes of the transaction (caches) drop
    // them when the count moves. Any thread, no lock; 0 for a connection
    // whose database never does that.
    virtual unsigned long getTransactionsEndedByDatabase() const { return 0; }
    // Brackets the statements of one object's write (WriteUnitGate::Unit, the
    // only caller, on the basic connection) so that they take effect together
    // or not at all: with auto-commit on, in a transaction of their own; with
    // it off, in a savepoint inside the application's transaction.
    // endWriteUnit(true) keeps them (a failure to do so undoes them and passes
    // on); endWriteUnit(false) undoes them.
    //
    // `writerUndoes`: the writer can undo its statements itself, each but the
    // last having an inverse it runs when a later one fails (a single
    // statement; inserts of fresh rows, undone by deleting them; a serial
    // id's claim followed by one update, undone by claiming it back). Inside
    // an open transaction, on a database where a failed statement undoes
    // itself and nothing else, the connection then brackets nothing (a
    // savepoint costs more than the write) and returns true: the writer must
    // undo on failure, and call abandonTransaction when that fails.
    // Otherwise it returns false. The default brackets nothing, for a
    // database whose statements cannot be grouped, and leaves undoing to a
    // writer that can.
    virtual bool beginWriteUnit(bool writerUndoes) { return writerUndoes; }
    virtual void endWriteUnit(bool success) { (void)success; }
    // beginWriteUnit left to the calling thread's next statement on this
    // connection, which begins the unit as beginWriteUnit would under its
    // own hold of the connection (a unit's begin then costs no hold of its
    // own); true when the connection does so, false (the default) when the
    // caller is to call beginWriteUnit. Such a unit ends with endWriteUnit
    // as any other (one that ran no statement has nothing to keep or undo),
    // and whether its writer must undo it is asked of
    // writeUnitUndoneByWriter once a statement failed.
    virtual bool deferWriteUnit(bool writerUndoes) {
        (void)writerUndoes;
        return false;
    }
    // For a unit deferWriteUnit left to its statements: what beginWriteUnit
    // would have returned (false while none of them ran).
    virtual bool writeUnitUndoneByWriter() { return false; }
    // A write that the writer had to undo itself (beginWriteUnit returned
    // true) could not be undone: the open transaction is rolled back whole,
    // so nothing half-written stays, and the connection treats it as one the
    // database ended (`reason` in its message; getTransactionsEndedByDatabase
    // counts it). The default does nothing.
    virtual void abandonTransaction(const std::string& reason) { (void)reason; }
    // The gate that keeps object writes whole against other threads' commits,
    // rollbacks and statements. Wrappers share their basic connection's gate:
    // reach it through WriteUnitGate's guards, which go there.
    WriteUnitGate& getWriteUnitGate() { return writeUnitGate; }
    virtual ConnectionImpl* getImplementation() = 0;
    virtual Connection* getBasicConnection() = 0;
    // Closes a cursor of this connection and gives it back, also when
    // closing fails (that failure then passes on): close, then
    // returnCursor. A driver may do both in one step; CursorGuard goes here.
    virtual void closeAndReturnCursor(Cursor* cursor);

    // Binds a lent cursor's inputs and outputs for selectOne: called once,
    // with the cursor and the caller's `context`.
    using CursorBinder = void (*)(void* context, Cursor& cursor);
    // Runs a statement for at most one row, start to end: lends a cursor for
    // `statement`, lets `bind` bind it, executes, fills the outputs from the
    // first row and gives the cursor back, on every path. True when there
    // was a row. Errors as sql, execute and fetchNext raise them. The default
    // goes through those calls one by one; a driver may do all of it under
    // one hold of its lock, so `bind` must not call this connection.
    virtual bool selectOne(const std::string& statement, CursorBinder bind, void* context);
    // The same with any callable `bind(Cursor&)`.
    template <class Bind>
    bool selectOne(const std::string& statement, Bind&& bind) {
        return selectOne(statement, binderOf(bind), contextOf(bind));
    }
    // Runs a statement that returns no rows (a write), start to end: lends
    // a cursor for `statement`, lets `bind` bind its inputs, executes and
    // gives the cursor back, on every path. Returns the rows it changed.
    // Errors as sql and execute raise them. The default goes through those
    // calls one by one; a driver may do all of it under one hold of its
    // lock, so `bind` must not call this connection.
    virtual long executeOne(const std::string& statement, CursorBinder bind, void* context);
    // The same with any callable `bind(Cursor&)`.
    template <class Bind>
    long executeOne(const std::string& statement, Bind&& bind) {
        return executeOne(statement, binderOf(bind), contextOf(bind));
    }
    // A statement text that stays unchanged at its address for as long as
    // the connection runs statements: the texts the drivers' statement
    // features keep. A driver may know the statement it prepared for such
    // a text by the address alone, without reading the text again.
    struct KeptText {
        const std::string& text;
    };
    // selectOne and executeOne of a kept text; by default as of any text.
    virtual bool selectOne(KeptText statement, CursorBinder bind, void* context) {
        return selectOne(statement.text, bind, context);
    }
    template <class Bind>
    bool selectOne(KeptText statement, Bind&& bind) {
        return selectOne(statement, binderOf(bind), contextOf(bind));
    }
    virtual long executeOne(KeptText statement, CursorBinder bind, void* context) {
        return executeOne(statement.text, bind, context);
    }
    template <class Bind>
    long executeOne(KeptText statement, Bind&& bind) {
        return executeOne(statement, binderOf(bind), contextOf(bind));
    }
    // A callable `bind(Cursor&)` as a CursorBinder and its context.
    template <class Bind>
    static CursorBinder binderOf(Bind&) {
        return [](void* b, Cursor& c) { (*static_cast<Bind*>(b))(c); };
    }
    template <class Bind>
    static void* contextOf(Bind& bind) {
        return const_cast<void*>(static_cast<const void*>(&bind));
    }

protected:
    // Drivers hand texts to their databases with their length, so a NUL
    // inside one would cut it short there: refused here instead
    // (ZorvIncorrectUsageException naming the connection and the offset).
    static void requireWholeText(const std::string& connectionName, const std::string& statement);

private:
    WriteUnitGate writeUnitGate;
};

} // namespace zorv
