// The PostgreSQL side of a Cursor: one prepared statement of a PgConnection,
// and the statements prepared to lead it when its text holds several (see
// PgConnection): execute runs the leads in order, then the statement itself,
// each with the inputs its parameters take (the text's `?` are numbered
// through the whole text, PgStatementText::numberStatements).
// Only the last statement's rows are the cursor's. They travel in one round
// trip (a libpq pipeline with one sync at its end), yet each runs as a
// statement of its own, with its own snapshot: a read led by a lock sees
// what the lock's last holder committed. A failing statement stops those
// after it; its error is the one raised.
//
// Binding: inputs and outputs by position from 1, numbered separately.
// Inputs are sent as text in PostgreSQL's input syntax and typed by the
// server from their place in the statement; integers, bool, char and
// wchar_t as integers, float, double and long double as double (the
// shortest text that reads back the same double), strings as UTF-8. A
// string longer than the holder's INT metadata "db.type.length" (in
// characters) is refused;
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
// its decimal text (a real as the server writes it in a text result, also
// from a binary one), a text into a number output only when it is wholly a
// decimal number; a text that is not (a text column's "NaN" too), and a
// fraction or a real past the 64-bit range into an integer output, are
// refused (ZorvException "cannot be read as a number"), never cut. A value
// out of its output's range (an integer, or a real a float would hold as an
// infinity) is refused (ZorvException), never wrapped. A genuine NaN or
// infinity of a floating-point or numeric column is kept. A NULL column leaves a plain
// output unchanged and sets an enhanced one null. Outputs may be rebound
// between fetches; fetchPrev walks back over the rows in memory.
//
// Threads and ownership: as SqlCursor. Every method that touches the result
// or the statement takes the connection's mutex; binding touches only owner
// state and takes no lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zorvmeta/type.h"
#include "zorvpg/pgConnection.h"
#include "zorvsql/sqlCursor.h"

struct pg_conn;
struct pg_result;

namespace zorv {

class PgConnection;

class PgCursor final : public SqlCursor {
public:
    // A statement prepared on the server under `name`, and the cursor's
    // inputs (from 1) its parameters $1, $2, ... take.
    struct Prepared {
        std::string name;
        std::vector<int> inputs;
    };

    // A cursor over the statement `own` prepared from (the last statement
    // of) `statement`, whose `inputs` inputs its statements take, described
    // by `described` (its result columns), led by the statements `leads`.
    PgCursor(PgConnection& connection, const std::string& statement, const Prepared& own, int inputs,
             const pg_result& described, std::vector<Prepared> leads = {});
    ~PgCursor() override;

    void execute() override;
    bool fetchNext() override;
    void executeLocked() override;
    bool fetchNextLocked() override;
    bool fetchPrev() override;
    bool redeliver() override;

private:
    friend class PgConnection;

    // A bound input in PostgreSQL's text syntax.
    struct Input {
        bool set = false;
        bool null = false;
        bool quoted = false; // a string (not a number): quoted in the SQL log
        std::string text;
    };
    class Row;

    PgConnection& pg() const;

    // SqlCursor's part.
    void setNullInput(int position) override;
    void setTextInput(int position, const char* utf8, size_t length) override;
    void setNumberInput(int position, const void* value, Type::DataTypeEnum dataType) override;
    bool releaseInputs() override;
    // Drops the result: back to the prepared state.
    void resetLocked() override;
    // The statement is gone with its session.
    void detachStatementLocked() override {}

    // Owner thread only.
    Input& inputFor(int position);

    // Everything below runs with the connection's mutex held.
    // Runs `fronts` (what the connection had waiting), the leads and the
    // statement in one pipeline on `conn`; returns the statement's result
    // or raises the first failure.
    std::unique_ptr<pg_result, void (*)(pg_result*)> runLedLocked(pg_conn* conn, const std::vector<const char*>& values,
                                                                  const PgConnection::Fronts& fronts);
    // Marks the cursor spent (not kept when given back) when `failed`, a
    // failed run's result (or null), says its prepared statement no longer
    // fits the database: it is prepared afresh on the next use of the text.
    void noteSpentLocked(const pg_result* failed);
    void deliverRowLocked(int row);
    bool storeNumberLocked(const Output& o, const Row& row, int column) const;
    bool storeTextLocked(const Output& o, const Row& row, int column) const;
    // An output of an exact class from a column of a binary result (not
    // NULL) whose integer, double or text it takes as it is; false (nothing
    // stored) for the general path.
    bool storeExactLocked(const Output& o, int row, int column) const;

    const std::string statementName;
    const std::vector<int> ownInputs;      // the inputs the statement's parameters take
    const std::vector<Prepared> leads;     // run before the statement, in order
    const int parameters;                  // inputs of the whole text
    std::vector<unsigned int> columnTypes; // type oid of each result column
    const bool binary;                     // results asked for in binary
    // How storeExactLocked decodes each column (an ExactRead), found once
    // from its type oid.
    std::vector<unsigned char> exactReads;

    // Guarded by the connection's mutex.
    std::unique_ptr<pg_result, void (*)(pg_result*)> result; // of the last execute
    int rows = 0;
    int position = 0; // 0 before the first row, rows + 1 past the last

    // Owner state.
    std::vector<Input> inputs; // by input position - 1
};

} // namespace zorv
