// The SQLite side of a Cursor: one prepared statement of a SqliteConnection.
// The pool fields, the outputs and the dispatch of inputs are SqlCursor's.
//
// Binding: inputs and outputs by position from 1, numbered separately.
// Integers, bool, char and wchar_t are stored as INTEGER (int64), float,
// double and long double as REAL (long double through double), strings as
// TEXT (wide strings as UTF-8). An unsigned long above INT64_MAX is refused
// (ZorvIncorrectUsageException), never wrapped, and so is a NaN (SQLite
// would store NULL in its place). A column value is read into a number
// output only as the value it is: a text that is not wholly a decimal
// number ("nan", "inf" or "0x1A", which SQLite reads as 0), a blob, a
// fraction into an integer output, a value out of the range of its output
// (a negative one into unsigned long, 300 into unsigned char, 1e300 into
// float) are refused with a plain ZorvException naming the output's
// attribute (see CursorValues), never changed into another value. A string
// longer than the holder's INT metadata "db.type.length" (in characters) is
// refused; an enhanced string without it is bound at its own length. A REAL
// read into a string is SQLite's text of it, unless that reads back as
// another double (SQLite writes 15 digits): then the shortest that does not.
// Inputs are copied when bound and handed to SQLite by execute; a number or
// a null bound by a binder that runs under the connection's mutex
// (selectOne, executeOne) goes to the statement at once, with no second
// pass. A null input binds NULL; a NULL column leaves a plain output
// unchanged and
// sets an enhanced one null (never updateFromExternalized). Columns without
// an output are ignored; an input past the last parameter or an output past
// the last column is refused when bound; executing with a parameter left
// unbound is refused ("The statement has N parameters but M values are
// bound", ZorvIncorrectUsageException). Outputs may be rebound between
// fetches. getAffectedRows counts the rows the last execute inserted,
// updated or deleted; a write that returns rows (RETURNING) is done only
// when they run out, and counts them from the fetch that finds no more. A
// statement the pool kept from before a schema change (SELECT *
// of a table that gained or lost columns, here or on another connection)
// goes by the columns of the schema it runs on: before an output is refused
// as past the last column the statement is prepared afresh, and a query
// whose run finds fewer columns than its bound outputs is refused at
// execute rather than leaving them unfilled.
//
// Fetching: execute runs the statement to its first row, which stays in the
// statement until the cursor moves past it; every later row is copied as it
// is reached, in one pass that reads each column from SQLite once and writes
// what it read both into the copy and into the column's output. So fetchPrev
// can go back to every row already fetched, while a one-row select copies
// nothing. The copies lie one after another in one byte store the cursor
// keeps from run to run: a row costs its values' bytes (an INTEGER or REAL
// 8, a TEXT its length and bytes, a NULL none, and a byte per column for its
// storage class) and no allocation once the store has grown to the result's
// size; a blob is kept as SQLite's own copy. A fetch that fails (a value
// refused, an allocation failed) may have filled some outputs, and keeps no
// part of the row: the cursor stands on it as on a row not copied yet.
//
// Threads and ownership: as SqlCursor; the cursor owns its statement. Every
// method that touches the statement takes the connection's mutex for its
// duration (the handle has no mutex of its own, see SqliteConnection), the
// destructor included; binding touches only owner state and takes no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "zorvmeta/type.h"
#include "zorvsql/sqlCursor.h"

struct sqlite3_stmt;
struct sqlite3_value;

namespace zorv {

class SqliteConnection;

class SqliteCursor final : public SqlCursor {
public:
    // Takes over `stmt`, a statement prepared from `statement`.
    SqliteCursor(SqliteConnection& connection, const std::string& statement, sqlite3_stmt* stmt);
    // Runs under the connection's mutex: only the connection destroys cursors.
    ~SqliteCursor() override;

    void execute() override;
    bool fetchNext() override;
    void executeLocked() override;
    bool fetchNextLocked() override;
    bool fetchPrev() override;
    bool redeliver() override;
    void bindIntegerIn(int position, long value) override { setIntegerInput(position, value); }

private:
    friend class SqliteConnection;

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
    // One column of a kept row as read back from the byte store (see
    // savedBytes): plain values, a TEXT's bytes where the store holds them,
    // a BLOB's copy. A kept value read as another storage class (a real as
    // text, a text as a number) is first made a SQLite value again, so that
    // it converts exactly as SQLite converts it.
    struct SavedCell {
        int type = 0;               // SQLite's type of the column's value
        long long integer = 0;      // an INTEGER's value (0 for a NULL)
        double real = 0;            // a FLOAT's value
        const char* text = nullptr; // a TEXT's bytes
        size_t textLength = 0;
        sqlite3_value* blob = nullptr; // a BLOB's copy, in savedBlobs
    };
    class LiveColumns;  // the statement's current row
    class SavedColumns; // a copied row

    SqliteConnection& sqlite() const;

    // SqlCursor's part.
    void setNullInput(int position) override;
    void setTextInput(int position, const char* utf8, size_t length) override;
    void setNumberInput(int position, const void* value, Type::DataTypeEnum dataType) override;
    void setIntegerInput(int position, long value) override;
    bool releaseInputs() override;
    // Back to the prepared state: statement reset, rows forgotten (the
    // statement's bindings are replaced by the next run's own).
    void resetLocked() override;
    // Finalizes the statement.
    void detachStatementLocked() override;
    // A statement at rest is prepared afresh, so that its count follows a
    // schema changed since it was prepared; an executed one's count is its
    // rows' own (execute reads it again).
    int recountColumnsLocked() override;

    // Owner thread only.
    Input& inputFor(int at) {
        // A pooled statement's inputs are there from its first run, one per
        // parameter (inputForFirstUse): inline.
        Input& in = at <= parameters && at > 0 && !inputs.empty() ? inputs[static_cast<size_t>(at) - 1]
                                                                   : inputForFirstUse(at);
        used = true;
        return in;
    }
    // Gives `in` its kind once its value is stored, counting a position
    // bound for the first time.
    void setKind(Input& in, Input::Kind kind) {
        if (in.kind == Input::UNSET) ++inputsSet;
        in.kind = kind;
    }
    // inputFor's other cases: the checks, and room for every input.
    Input& inputForFirstUse(int position);
    // Hands input `position` to the statement through `bind(stmt)` (a
    // sqlite3_bind_* call) when the binder runs under the connection's
    // mutex; else leaves it to applyInputsLocked.
    template <class Bind>
    void applyNowOrLater(int position, Bind&& bind);
    [[noreturn]] void failBindLocked(int rc, int position);

    // Everything below runs with the connection's mutex held.
    void applyInputsLocked();
    template <class Row>
    void deliverRowLocked(const Row& row);
    // deliverRowLocked of the row the statement holds, each column's value
    // found once.
    void deliverLiveRowLocked();
    // One column into its output, whatever the column holds; false for a
    // NULL column (see columnDelivered).
    template <class Row>
    bool fillColumnLocked(const Output& o, const Row& row, int column) const;
    // Write one column into an output; false for a NULL column.
    template <class Row>
    bool storeNumberLocked(const Output& o, const Row& row, int column) const;
    template <class Row>
    bool storeTextLocked(const Output& o, const Row& row, int column) const;
    // An output of an exact class from an INTEGER, REAL or TEXT column it
    // takes as it is; false (nothing stored) for the general path.
    template <class Row>
    bool storeExactLocked(const Output& o, const Row& row, int column) const;
    // Copies the live row as the last of savedRows; with Deliver, also
    // writes each column into its output from the same read. On failure
    // nothing of the row is kept.
    template <bool Deliver>
    void keepLiveRowLocked();
    // The reader of saved row `row` (from 0), read back into `readBack`;
    // one the statement still holds converts through the statement.
    SavedColumns savedRowLocked(size_t row) const;
    // Where `extra` more bytes go after the first `used` of savedBytes; the
    // store grows by doubling, never row by row.
    unsigned char* roomForLocked(size_t used, size_t extra);

    // Guarded by the connection's mutex.
    sqlite3_stmt* stmt;                       // null once detached
    // Rows 1..n the cursor moved past, one after another in one store (kept
    // for the cursor's next uses), and where each row starts. Each column
    // is a byte, its SQLite type, and its value: an INTEGER's or REAL's 8
    // bytes, a TEXT's length (4 bytes, as SQLite counts it) and bytes, a
    // BLOB's place in savedBlobs (4 bytes), nothing for a NULL. Bytes from
    // `bytesUsed` on belong to no row.
    std::vector<unsigned char> savedBytes;
    size_t bytesUsed = 0;
    std::vector<std::unique_ptr<sqlite3_value, ValueFree>> savedBlobs; // this run's
    std::vector<size_t> savedRows;
    mutable std::vector<SavedCell> readBack; // the kept row savedRowLocked read last
    // 0 before the first row, livePosition() on the live row,
    // savedRows.size() + 1 past the end.
    size_t position = 0;
    bool executed = false;
    bool liveRow = false;  // the statement holds a row, at livePosition()
    bool liveKept = false; // the live row is kept already: the last of savedRows
    // The connection's total of changed rows before the last run of a
    // writing statement; its rows changed are counted against it.
    long long changesBefore = 0;
    size_t livePosition() const { return savedRows.size() + (liveKept ? 0 : 1); }

    // Owner state: used by the owner thread only (under the mutex or not).
    std::vector<Input> inputs;   // by input position - 1
    int inputsSet = 0;           // inputs bound since the last release
    bool inputsApplied = true;   // the statement holds every one of them already
    const int parameters;        // input parameters of the statement
    const bool readOnly;         // the statement never writes
    const int lockMode;          // SqliteSqlBuilder::LockMode of a locking select
    bool used = false;           // bound or executed since the last reset
};

} // namespace zorv
