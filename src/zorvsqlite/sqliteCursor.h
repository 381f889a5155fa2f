// The SQLite side of a Cursor: one prepared statement of a SqliteConnection.
//
// Binding: inputs and outputs by position from 1, numbered separately.
// Integers, bool, char and wchar_t are stored as INTEGER (int64), float,
// double and long double as REAL (long double through double), strings as
// TEXT (wide strings as UTF-8). An unsigned long above INT64_MAX is refused
// (ZorvIncorrectUsageException), never wrapped; so is a column value out of
// the range of its integer output (a negative one into unsigned long, 300
// into unsigned char). A string longer than the holder's INT metadata
// "db.type.length" is refused; an enhanced string without it is bound at its
// own length. Inputs are copied when bound and handed to SQLite by execute.
// A null input binds NULL; a NULL column leaves a plain output unchanged and
// sets an enhanced one null (never updateFromExternalized). Columns without
// an output are ignored; an input past the last parameter or an output past
// the last column is refused when bound; executing with a parameter left
// unbound is refused ("The statement has N parameters but M values are
// bound", ZorvIncorrectUsageException). Outputs may be rebound between
// fetches.
//
// Fetching: execute runs the statement to its first row. Rows stay in the
// statement until the cursor moves past them; only then are they copied, so
// fetchPrev can go back to every row already fetched while a one-row select
// copies nothing.
//
// Threads and ownership: the connection owns the cursor (through its
// Cursor) and its statement. A cursor is used by one thread at a time, its
// owner; the connection may still reset or finalize its statement from
// another thread (closeAllCursors, connection closed), after which the cursor
// refuses use with ZorvInvalidStateException. So every method that touches
// the statement takes the connection's mutex for its duration; binding
// touches only owner state and takes no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "zorvdb/cursorImpl.h"
#include "zorvmeta/type.h"

struct sqlite3_stmt;
struct sqlite3_value;

namespace zorv {

class Cursor;
class SqliteConnection;

class SqliteCursor final : public CursorImpl {
public:
    // Takes over `stmt`, a statement prepared from `statement`.
    SqliteCursor(SqliteConnection& connection, const std::string& statement, sqlite3_stmt* stmt);
    // Runs under the connection's mutex: only the connection destroys cursors.
    ~SqliteCursor() override;
    SqliteCursor(const SqliteCursor&) = delete;
    SqliteCursor& operator=(const SqliteCursor&) = delete;

    void bindIn(int position, const void* value, const Type& type, const MetadataHolder& meta) override;
    void bindOut(int position, void* target, const Type& type, const MetadataHolder& meta) override;
    void bindEnhancedIn(int position, EnhancedTypeBase& value, const MetadataHolder& meta) override;
    void bindEnhancedOut(int position, EnhancedTypeBase& value, const MetadataHolder& meta) override;
    void execute() override;
    bool fetchNext() override;
    bool fetchPrev() override;
    long getAffectedRows() const override;
    void close() override;

    const std::string& getStatement() const { return text; }

private:
    friend class SqliteConnection;

    // A bound output: a plain target or an enhanced value, and the plain type
    // written (the enhanced value's inner type).
    struct Output {
        void* target = nullptr;
        EnhancedTypeBase* enhanced = nullptr;
        Type::DataTypeEnum dataType = Type::ZORV_TYPE_INVALID;
        const MetadataHolder* meta = nullptr; // names the value in errors (an attribute)
    };
    // A bound input, kept until execute binds it.
    struct Input {
        enum Kind { UNSET, NUL, INTEGER, REAL, TEXT };
        Kind kind = UNSET;
        long long integer = 0;
        double real = 0;
        std::string text; // UTF-8
    };
    struct ValueFree {
        void operator()(sqlite3_value* v) const;
    };
    using SavedRow = std::vector<std::unique_ptr<sqlite3_value, ValueFree>>;
    class LiveColumns;  // the statement's current row
    class SavedColumns; // a copied row

    // Owner thread only: forgets inputs and outputs; true when the statement
    // was bound or executed since it was last reset.
    bool releaseBindings();
    Input& inputFor(int position);
    void setNumber(Input& in, int position, const void* value, Type::DataTypeEnum dataType);
    template <class C>
    void setText(Input& in, const C* chars, size_t length);
    Output& outputFor(int position);

    // Everything below runs with the connection's mutex held.
    // Raises ZorvInvalidStateException: statement finalized or not executed.
    [[noreturn]] void refuseUse(const char* operation) const;
    void applyInputsLocked();
    template <class Row>
    void deliverLocked(const Row& row);
    // Write one column into an output; false for a NULL column.
    template <class Row>
    bool storeNumberLocked(const Output& o, const Row& row, int column) const;
    template <class Row>
    bool storeTextLocked(const Output& o, const Row& row, int column) const;
    // ZorvException naming the output's attribute (class and name) when the
    // stored value is no number.
    [[noreturn]] void refuseUnreadable(const Output& o, int column) const;
    void saveCurrentRowLocked();
    // Back to the prepared state: statement reset, bindings cleared, rows
    // forgotten.
    void resetStatementLocked();
    // Finalizes the statement; the cursor refuses use afterwards.
    void detachLocked();

    SqliteConnection& connection;
    const std::string text;

    // Guarded by the connection's mutex.
    sqlite3_stmt* stmt;                       // null once detached
    bool lent = true;                         // handed out, not yet given back
    std::vector<Cursor*>* idleSlot = nullptr; // the pool's list for this text, once known
    std::vector<SavedRow> history;            // rows 1..n the cursor moved past
    // 0 before the first row, history.size() + 1 on the live row or past the end.
    size_t position = 0;
    bool executed = false;
    bool liveRow = false;                     // the statement holds row history.size() + 1
    long affected = 0;

    // Owner state: used by the owner thread only (under the mutex or not).
    std::vector<Input> inputs;   // by input position - 1
    std::vector<Output> outputs; // by output position - 1
    int columns;                 // result columns of the statement
    const int parameters;        // input parameters of the statement
    const bool readOnly;         // the statement never writes
    const int lockMode;          // SqliteSqlBuilder::LockMode of a locking select
    bool used = false;           // bound or executed since the last reset
};

} // namespace zorv
