// The PostgreSQL side of a Cursor: one prepared statement of a PgConnection,
// and the statements prepared to lead it when its text holds several (see
// PgConnection): execute runs the leads in order, each with the cursor's
// first inputs (as many as it has parameters), then the statement itself.
// Only the last statement's rows are the cursor's.
//
// Binding: inputs and outputs by position from 1, numbered separately.
// Inputs are sent as text in PostgreSQL's input syntax and typed by the
// server from their place in the statement; integers, bool, char and
// wchar_t as integers, float, double and long double as double (the
// shortest text that reads back the same double), strings as UTF-8. A
// string longer than the holder's INT metadata "db.type.length" is refused;
// an enhanced string without it is bound at its own length; one holding a
// NUL character is refused (PostgreSQL text cannot hold it). A null input
// binds NULL; execute refuses a statement with a parameter left unbound
// (it would run as NULL and quietly match nothing). An input past the statement's last parameter or an output past
// its last column is refused when bound.
//
// Results: execute runs the statement and reads its whole result. When every
// result column is of a type read here in binary (integers, floating point,
// boolean, text types), the result comes in binary, which saves the server
// printing and this side parsing numbers; otherwise in text. Outputs take
// the column's value converted as on SQLite: a number into a string output as
// its decimal text, a text into a number output as the number it starts
// with. An integer out of its output's range is refused
// (ZorvIncorrectUsageException), never wrapped. A NULL column leaves a plain
// output unchanged and sets an enhanced one null. Outputs may be rebound
// between fetches; fetchPrev walks back over the rows in memory.
//
// Threads and ownership: the connection owns the cursor (through its Cursor)
// and its prepared statement. A cursor is used by one thread at a time, its
// owner; the connection may still forget its result or deallocate its
// statement from another thread (closeAllCursors, connection closed), after
// which the cursor refuses use with ZorvInvalidStateException. So every
// method that touches the result or the statement takes the connection's
// mutex; binding touches only owner state and takes no lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zorvdb/cursorImpl.h"
#include "zorvmeta/type.h"

struct pg_result;

namespace zorv {

class Cursor;
class PgConnection;

class PgCursor final : public CursorImpl {
public:
    // A statement prepared on the server under `name`, with its parameters.
    struct Prepared {
        std::string name;
        int parameters = 0;
    };

    // A cursor over the statement `statementName` prepared from (the last
    // statement of) `statement` and described by `described` (its parameters
    // and result columns), led by the statements `leads`.
    PgCursor(PgConnection& connection, const std::string& statement, const std::string& statementName,
             const pg_result& described, std::vector<Prepared> leads = {});
    ~PgCursor() override;
    PgCursor(const PgCursor&) = delete;
    PgCursor& operator=(const PgCursor&) = delete;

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
    friend class PgConnection;

    struct Output {
        void* target = nullptr;
        EnhancedTypeBase* enhanced = nullptr;
        Type::DataTypeEnum dataType = Type::ZORV_TYPE_INVALID;
        const MetadataHolder* meta = nullptr; // names the value in errors (an attribute)
    };
    // A bound input in PostgreSQL's text syntax.
    struct Input {
        bool set = false;
        bool null = false;
        std::string text;
    };
    class Row;

    // Owner thread only.
    void releaseBindings();
    Input& inputFor(int position);
    void setNumber(Input& in, int position, const void* value, Type::DataTypeEnum dataType);
    Output& outputFor(int position);

    // Everything below runs with the connection's mutex held.
    [[noreturn]] void refuseUse(const char* operation) const;
    bool isPreparedLocked() const { return !detached; }
    void deliverLocked(int row);
    bool storeNumberLocked(const Output& o, const Row& row, int column) const;
    bool storeTextLocked(const Output& o, const Row& row, int column) const;
    // Drops the result: back to the prepared state.
    void forgetResultLocked();
    // The statement is gone with its session; the cursor refuses use.
    void detachLocked();

    PgConnection& connection;
    const std::string text;
    const std::string statementName;
    const std::vector<Prepared> leads;     // run before the statement, in order
    const int ownParameters;               // input parameters of the statement
    const int parameters;                  // the most any of the statement and its leads takes
    const int columns;                     // result columns of the statement
    std::vector<unsigned int> columnTypes; // type oid of each result column
    const bool binary;                     // results asked for in binary

    // Guarded by the connection's mutex.
    bool detached = false;                    // the statement is gone
    bool lent = true;                         // handed out, not yet given back
    std::vector<Cursor*>* idleSlot = nullptr; // the pool's list for this text, once known
    std::unique_ptr<pg_result, void (*)(pg_result*)> result; // of the last execute
    int rows = 0;
    int position = 0; // 0 before the first row, rows + 1 past the last
    long affected = 0;

    // Owner state.
    std::vector<Input> inputs;   // by input position - 1
    std::vector<Output> outputs; // by output position - 1
};

} // namespace zorv
