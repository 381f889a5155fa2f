#include "zorvsqlite/sqliteCursor.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include <sqlite3.h>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/trace.h"
#include "zorvmeta/enhancedString.h"
#include "zorvsql/cursorValues.h"
#include "zorvsql/sqlLog.h"
#include "zorvsqlite/sqliteConnection.h"
#include "zorvsqlite/sqliteSqlBuilder.h"

namespace zorv {

namespace {

// The conversions every SQL driver's cursor shares.
template <class F>
bool withNumberType(Type::DataTypeEnum dataType, F&& f) {
    return CursorValues::withNumberType(dataType, std::forward<F>(f));
}
template <class T>
bool fitsInteger(sqlite3_int64 v) {
    return CursorValues::fitsInteger<T>(v);
}
using CV = CursorValues;

constexpr auto isString = &CV::isString;

// A kept cell's room in the byte store, a TEXT's bytes aside: its type's
// byte and at most 8 bytes of value.
constexpr size_t cellBytes = 1 + 8;
template <class T>
void put(unsigned char*& at, T value) {
    std::memcpy(at, &value, sizeof value);
    at += sizeof value;
}
// Copies a text's `n` bytes; one of 4 to 16 bytes (most texts a row keeps:
// names, class names) as two overlapping words, without a call.
inline void copyText(unsigned char* to, const char* from, size_t n) {
    if (n >= 8 && n <= 16) {
        std::uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else {
        std::memcpy(to, from, n);
    }
}
template <class T>
T take(const unsigned char*& at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    at += sizeof value;
    return value;
}

} // namespace

// The two row sources share one reader interface, so delivering a row does
// not care whether it is still in the statement or was copied. text() is
// null for a NULL value.
//
// The live row reads each column through its value, found once per column:
// a delivery asks a column's type and then its content, and every
// sqlite3_column_* call finds the value anew (and checks for a failed
// allocation) where sqlite3_value_* reads it directly. The value is the
// statement's own, valid until the next step, and read under the
// connection's mutex as the column calls would read it.
class SqliteCursor::LiveColumns {
public:
    // Column `c`, whose value `v` the caller found already.
    LiveColumns(sqlite3_stmt* stmt, int c, sqlite3_value* v) : stmt(stmt), column(c), current(v) {}
    int type(int c) const { return sqlite3_value_type(value(c)); }
    sqlite3_int64 integer(int c) const { return sqlite3_value_int64(value(c)); }
    double real(int c) const { return sqlite3_value_double(value(c)); }
    const char* text(int c, size_t& length) const {
        sqlite3_value* v = value(c);
        // The text first: it may convert the value, and the length is the
        // converted one's.
        const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
        length = static_cast<size_t>(sqlite3_value_bytes(v));
        return t;
    }

private:
    sqlite3_value* value(int c) const {
        if (c != column) {
            current = sqlite3_column_value(stmt, c);
            column = c;
        }
        return current;
    }

    sqlite3_stmt* stmt;
    mutable int column = -1;
    mutable sqlite3_value* current = nullptr;
};

class SqliteCursor::SavedColumns {
public:
    // `db` is the statement's handle, for the rare reading of a saved value
    // as another storage class; the connection's mutex is held. `live` is
    // the statement when it still holds this row: such a reading then asks
    // it directly.
    SavedColumns(const SavedCell* row, sqlite3* db, sqlite3_stmt* live = nullptr) : row(row), db(db), live(live) {}
    int type(int c) const { return row[c].type; }
    sqlite3_int64 integer(int c) const {
        const SavedCell& cell = row[c];
        if (cell.type == SQLITE_INTEGER || cell.type == SQLITE_NULL) return cell.integer;
        if (live != nullptr) return sqlite3_column_int64(live, c);
        return sqlite3_value_int64(asValue(cell));
    }
    double real(int c) const {
        const SavedCell& cell = row[c];
        if (cell.type == SQLITE_FLOAT) return cell.real;
        if (cell.type == SQLITE_INTEGER || cell.type == SQLITE_NULL) return static_cast<double>(cell.integer);
        if (live != nullptr) return sqlite3_column_double(live, c);
        return sqlite3_value_double(asValue(cell));
    }
    const char* text(int c, size_t& length) const {
        const SavedCell& cell = row[c];
        switch (cell.type) {
        case SQLITE_NULL:
            length = 0;
            return nullptr;
        case SQLITE_TEXT:
            length = cell.textLength;
            return cell.text;
        case SQLITE_INTEGER:
            // An integer reads as its decimal digits, as SQLite writes it.
            digits = std::to_string(cell.integer);
            length = digits.size();
            return digits.c_str();
        default: {
            if (live != nullptr) {
                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(live, c));
                length = static_cast<size_t>(sqlite3_column_bytes(live, c));
                return t;
            }
            sqlite3_value* v = asValue(cell);
            const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
            length = static_cast<size_t>(sqlite3_value_bytes(v));
            return t;
        }
        }
    }

private:
    // The cell as a SQLite value (valid until the next call): a blob's own
    // copy, or a real or text handed through "SELECT ?" and copied back, so
    // that SQLite itself converts it.
    sqlite3_value* asValue(const SavedCell& cell) const {
        if (cell.blob != nullptr) return cell.blob;
        sqlite3_stmt* echo = nullptr;
        const int prepared = sqlite3_prepare_v2(db, "SELECT ?", -1, &echo, nullptr);
        struct Finalize {
            sqlite3_stmt* s;
            ~Finalize() { sqlite3_finalize(s); }
        } finalize{echo};
        if (prepared != SQLITE_OK || echo == nullptr) refuse(prepared);
        if (cell.type == SQLITE_FLOAT)
            sqlite3_bind_double(echo, 1, cell.real);
        else
            sqlite3_bind_text(echo, 1, cell.text, static_cast<int>(cell.textLength), SQLITE_STATIC);
        const int stepped = sqlite3_step(echo);
        if (stepped != SQLITE_ROW) refuse(stepped);
        converted.reset(sqlite3_value_dup(sqlite3_column_value(echo, 0)));
        if (!converted) throw std::bad_alloc();
        return converted.get();
    }

    [[noreturn]] void refuse(int rc) const {
        if (rc == SQLITE_NOMEM) throw std::bad_alloc();
        ZORV_LOG_THROW(ZorvException(std::string("Reading a row kept for walking back failed: ") + sqlite3_errmsg(db)));
    }

    const SavedCell* row;
    sqlite3* db;
    sqlite3_stmt* live;
    mutable std::string digits;
    mutable std::unique_ptr<sqlite3_value, ValueFree> converted;
};

void SqliteCursor::ValueFree::operator()(sqlite3_value* v) const { sqlite3_value_free(v); }

SqliteCursor::SqliteCursor(SqliteConnection& connection, const std::string& statement, sqlite3_stmt* stmt)
    : SqlCursor(connection, statement, sqlite3_column_count(stmt)),
      stmt(stmt),
      parameters(sqlite3_bind_parameter_count(stmt)),
      readOnly(sqlite3_stmt_readonly(stmt) != 0),
      lockMode(readOnly ? SqliteSqlBuilder::lockModeOfText(statement) : SqliteSqlBuilder::LOCK_NONE) {}

SqliteCursor::~SqliteCursor() { sqlite3_finalize(stmt); }

SqliteConnection& SqliteCursor::sqlite() const { return static_cast<SqliteConnection&>(connection); }

SqliteCursor::Input& SqliteCursor::inputForFirstUse(int position) {
    if (position > parameters)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Input " + std::to_string(position) + " is past the " +
                                                   std::to_string(parameters) + " parameters: " + text));
    // Room for every parameter at once: the inputs never move afterwards.
    if (inputs.size() < static_cast<size_t>(parameters)) inputs.resize(static_cast<size_t>(parameters));
    return inputs[static_cast<size_t>(position) - 1];
}

// Not checked (ZORV_NO_THREAD_SAFETY_ANALYSIS): under bindingUnderLock the
// lending call holds the connection's mutex, which the analysis cannot see.
template <class Bind>
void SqliteCursor::applyNowOrLater(int position, Bind&& bind) ZORV_NO_THREAD_SAFETY_ANALYSIS {
    if (bindingUnderLock && stmt != nullptr) {
        const int rc = bind(stmt);
        if (rc != SQLITE_OK) failBindLocked(rc, position);
    } else {
        inputsApplied = false;
    }
}

void SqliteCursor::failBindLocked(int rc, int position) ZORV_NO_THREAD_SAFETY_ANALYSIS {
    sqlite().failLocked(rc, ("bind of input " + std::to_string(position)).c_str(), text);
}

void SqliteCursor::setNumberInput(int position, const void* value, Type::DataTypeEnum dataType) {
    Input& in = inputFor(position);
    bool number = withNumberType(dataType, [&](auto tag) {
        using T = decltype(tag);
        const T v = *static_cast<const T*>(value);
        if constexpr (std::is_floating_point<T>::value) {
            // SQLite binds a NaN as NULL: it would read back as no value.
            if (std::isnan(v))
                ZORV_LOG_THROW(ZorvIncorrectUsageException("Input " + std::to_string(position) +
                                                           " is NaN, which SQLite cannot store: " + text));
            in.real = CV::inputReal(v, position, text);
            setKind(in, Input::REAL);
            applyNowOrLater(position, [&](sqlite3_stmt* st) { return sqlite3_bind_double(st, position, in.real); });
        } else {
            if constexpr (std::is_unsigned<T>::value && sizeof(T) >= sizeof(sqlite3_int64)) {
                if (v > static_cast<T>(std::numeric_limits<sqlite3_int64>::max()))
                    ZORV_LOG_THROW(ZorvIncorrectUsageException("Input " + std::to_string(position) +
                                                               " exceeds the INTEGER range: " + text));
            }
            in.integer = static_cast<sqlite3_int64>(v);
            setKind(in, Input::INTEGER);
            applyNowOrLater(position, [&](sqlite3_stmt* st) { return sqlite3_bind_int64(st, position, in.integer); });
        }
    });
    if (!number) CV::refuseDataType("Input", position, dataType, text);
}

void SqliteCursor::setIntegerInput(int position, long value) {
    Input& in = inputFor(position);
    in.integer = value;
    setKind(in, Input::INTEGER);
    applyNowOrLater(position, [&](sqlite3_stmt* st) { return sqlite3_bind_int64(st, position, value); });
}

void SqliteCursor::setTextInput(int position, const char* utf8, size_t length) {
    Input& in = inputFor(position);
    in.text.assign(utf8, length);
    setKind(in, Input::TEXT);
    // Bound by execute, which hands SQLite the text in place.
    inputsApplied = false;
}

void SqliteCursor::setNullInput(int position) {
    setKind(inputFor(position), Input::NUL);
    applyNowOrLater(position, [&](sqlite3_stmt* st) { return sqlite3_bind_null(st, position); });
}

// Not checked (ZORV_NO_THREAD_SAFETY_ANALYSIS below): these run under the
// connection's mutex, held through the base's reference, and reach the
// connection's guarded state through sqlite(), a second name for the same
// connection that the analysis cannot tie to that lock.
void SqliteCursor::applyInputsLocked() ZORV_NO_THREAD_SAFETY_ANALYSIS {
    // A run refused for a placeholder left without a value (which would run
    // as NULL and quietly match nothing) is refused before the statement is
    // stepped, and the next run binds every parameter anew.
    if (inputsSet < parameters)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("The statement has " + std::to_string(parameters) +
                                                   " parameters but " + std::to_string(inputsSet) +
                                                   " values are bound: " + text));
    if (inputsApplied) return; // bound as they came (applyNowOrLater)
    sqlite3_stmt* const statement = stmt;
    const Input* const first = inputs.data();
    const int count = static_cast<int>(inputs.size());
    for (int i = 0; i < count; ++i) {
        const Input& in = first[i];
        const int position = i + 1;
        int rc = SQLITE_OK;
        switch (in.kind) {
        case Input::UNSET: continue;
        case Input::NUL: rc = sqlite3_bind_null(statement, position); break;
        case Input::INTEGER: rc = sqlite3_bind_int64(statement, position, in.integer); break;
        case Input::REAL: rc = sqlite3_bind_double(statement, position, in.real); break;
        // The text stays untouched until the bindings are cleared.
        case Input::TEXT:
            rc = sqlite3_bind_text64(statement, position, in.text.data(), in.text.size(), SQLITE_STATIC, SQLITE_UTF8);
            break;
        }
        if (rc != SQLITE_OK) failBindLocked(rc, position);
    }
    inputsApplied = true;
}

void SqliteCursor::execute() ZORV_NO_THREAD_SAFETY_ANALYSIS {
    MutexGuard<Mutex> g(connectionMutex());
    if (stmt == nullptr) refuseUse("execute"); // detached by a close
    sqlite().readyLocked("execute");
    // The application's statement: it may end the transaction.
    SqliteConnection::StatementWatch watch(sqlite(), text);
    executeLocked();
    watch.ran();
}

// The connection is usable: execute checked it, or the connection lent this
// cursor under the same hold of its mutex (selectOne, executeOne).
void SqliteCursor::executeLocked() ZORV_NO_THREAD_SAFETY_ANALYSIS {
    used = true;
    SqliteConnection& connection = sqlite();
    if (stmt == nullptr) refuseUse("execute");
    applyInputsLocked();
    if (lockMode != SqliteSqlBuilder::LOCK_NONE)
        connection.lockForLoadLocked(lockMode == SqliteSqlBuilder::LOCK_NOWAIT, text);
    const bool writes = !readOnly;
    if (writes)
        connection.beginIfWritingLocked(stmt, false);
    else
        connection.beginIfReadingLocked(stmt);
    changesBefore = writes ? sqlite3_total_changes64(connection.db) : 0;
    SqlLog::runs(connection.getName(), text, [](const void* cursor, SqlLog::Values& out) {
        for (const Input& in : static_cast<const SqliteCursor*>(cursor)->inputs) {
            switch (in.kind) {
            case Input::UNSET: break;
            case Input::NUL: out.null(); break;
            case Input::INTEGER: out.integer(in.integer); break;
            case Input::REAL: out.real(in.real); break;
            case Input::TEXT: out.text(in.text.data(), in.text.size()); break;
            }
        }
    }, this);
    const int rc = connection.stepLocked(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) connection.failLocked(rc, "execute", text, stmt);
    connection.noteTransactionLocked();
    // A schema change may have prepared the statement anew with other
    // columns: an output bound within the old ones but past the new ones
    // would be left unfilled, and is refused as when it is bound. (A write
    // has taken effect by now; its RETURNING columns are read as they are.)
    const int count = sqlite3_column_count(stmt);
    if (count != columns) {
        columns = count;
        if (readOnly && boundEnd > static_cast<size_t>(columns)) {
            sqlite3_reset(stmt);
            refusePastColumns(static_cast<int>(boundEnd));
        }
    }
    executed = true;
    position = 0;
    liveRow = rc == SQLITE_ROW;
    liveKept = false;
    // A write that returns rows (RETURNING) tells its count once they run out.
    affected = writes && !liveRow ? connection.changesSinceLocked(changesBefore) : 0;
}

// A number is read from INTEGER, from REAL, or from text that is a decimal
// number as a whole; other text (SQLite reads "nan" or "0x1A" as 0), a
// blob (read as 0 too), a fraction read into an integer and a value past
// the output's range are refused, never changed into another value.
template <class Row>
bool SqliteCursor::storeNumberLocked(const Output& o, const Row& row, int column) const {
    bool filled = false;
    const int stored = row.type(column);
    if (stored == SQLITE_NULL) return false;
    bool integral = stored == SQLITE_INTEGER;
    bool tooLarge = false;
    // A text's number as it reads: a whole number with a point or an
    // exponent exactly, a real as the double nearest it (SQLite's own
    // readings go through its double, and miss by a unit for some reals).
    bool whole = false;
    std::int64_t wholeValue = 0;
    double textReal = 0;
    if (stored == SQLITE_TEXT) {
        size_t length = 0;
        const char* t = row.text(column, length);
        std::int64_t integer = 0;
        double real = 0;
        const CV::TextNumber number = CV::readTextNumber(t, length, integer, real);
        if (number == CV::TextNumber::NONE) CV::refuseUnreadable(column + 1, text, o.meta);
        integral = number == CV::TextNumber::INTEGER;
        tooLarge = number == CV::TextNumber::TOO_LARGE;
        whole = number == CV::TextNumber::WHOLE;
        wholeValue = integer;
        textReal = integral ? static_cast<double>(integer) : real;
    } else if (stored != SQLITE_INTEGER && stored != SQLITE_FLOAT) {
        CV::refuseUnreadable(column + 1, text, o.meta);
    }
    const auto realOf = [&] { return stored == SQLITE_TEXT ? textReal : row.real(column); };
    bool number = withNumberType(o.dataType, [&](auto tag) {
        using T = decltype(tag);
        T v;
        if constexpr (std::is_floating_point<T>::value) {
            // A text past the double range is no infinity that was stored.
            v = CV::realOutput<T>(realOf(), tooLarge, column + 1, text, o.meta);
        } else {
            // A whole real, or a text that reads as one ("1e3", "12.0e1"),
            // is that number: SQLite's own reading of such a text as an
            // integer stops at its point or its "e".
            std::int64_t i = 0;
            if (tooLarge) CV::refuseUnreadable(column + 1, text, o.meta);
            if (integral)
                i = row.integer(column);
            else if (whole)
                i = wholeValue;
            // A text that is no whole number by its digits is none, though
            // its double may be one ("9007199254740993.5").
            else if (stored == SQLITE_TEXT || !CV::wholeInteger(row.real(column), i))
                CV::refuseUnreadable(column + 1, text, o.meta);
            if constexpr (std::is_same<T, bool>::value)
                v = i != 0;
            else if (fitsInteger<T>(i))
                v = static_cast<T>(i);
            else
                CV::refuseOutOfRange(column + 1, TypeDesc<T>::getType().getName(), text, o.meta);
        }
        storeNumber(o, v);
        filled = true;
    });
    if (!number) CV::refuseDataType("Output", column + 1, o.dataType, text);
    return filled;
}

template <class Row>
bool SqliteCursor::storeTextLocked(const Output& o, const Row& row, int column) const {
    size_t length = 0;
    const char* t = row.text(column, length);
    if (t == nullptr) {
        if (row.type(column) == SQLITE_NULL) return false;
        if (length != 0) throw std::bad_alloc(); // SQLite could not convert the value
        t = "";
    }
    // SQLite writes a REAL with 15 digits, which may read back as another
    // double: such a one is written with as many as it takes.
    std::string exact;
    if (row.type(column) == SQLITE_FLOAT) {
        const double d = row.real(column);
        if (CV::readReal(t, nullptr) != d) {
            exact = CV::realText(d);
            t = exact.c_str();
            length = exact.size();
        }
    }
    storeText(o, t, length);
    return true;
}

template <class Row>
bool SqliteCursor::storeExactLocked(const Output& o, const Row& row, int column) const {
    switch (row.type(column)) {
    case SQLITE_INTEGER: return storeExactInteger(o, row.integer(column));
    case SQLITE_FLOAT: return storeExactReal(o, row.real(column));
    case SQLITE_TEXT: {
        if (o.exact != OutputLayout::Exact::STRING) return false;
        size_t length = 0;
        const char* t = row.text(column, length);
        return t != nullptr && storeExactText(o, t, length);
    }
    default: return false;
    }
}

template <class Row>
bool SqliteCursor::fillColumnLocked(const Output& o, const Row& row, int column) const {
    // An exact class takes an integer, real or text column directly;
    // everything else (NULL, conversions, refusals) the general way.
    return (o.exact != OutputLayout::Exact::NONE && storeExactLocked(o, row, column)) ||
           (isString(o.dataType) ? storeTextLocked(o, row, column) : storeNumberLocked(o, row, column));
}

template <class Row>
void SqliteCursor::deliverRowLocked(const Row& row) {
    deliverLocked([&](const Output& o, int column) { return fillColumnLocked(o, row, column); });
}

void SqliteCursor::deliverLiveRowLocked() {
    // In locals, which the SQLite calls cannot change (see keepLiveRowLocked).
    sqlite3_stmt* const statement = stmt;
    const Output* const bound = outputs.data();
    const int count = static_cast<int>(deliveredOutputs());
    for (int c = 0; c < count; ++c) {
        const Output& o = bound[c];
        if (!isBound(o)) continue;
        // The column's value found once, and an exact class fed from it
        // directly: what fillColumnLocked does, without asking for the
        // value again at each step.
        sqlite3_value* value = sqlite3_column_value(statement, c);
        if (o.exact != OutputLayout::Exact::NONE) {
            switch (sqlite3_value_type(value)) {
            case SQLITE_INTEGER:
                if (storeExactInteger(o, sqlite3_value_int64(value))) continue;
                break;
            case SQLITE_FLOAT:
                if (storeExactReal(o, sqlite3_value_double(value))) continue;
                break;
            case SQLITE_TEXT:
                if (o.exact == OutputLayout::Exact::STRING) {
                    // The text first: it may convert the value.
                    const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(value));
                    if (t != nullptr && storeExactText(o, t, static_cast<size_t>(sqlite3_value_bytes(value)))) continue;
                }
                break;
            default: break;
            }
        }
        // NULL, conversions and refusals: the general way.
        columnDelivered(o, fillColumnLocked(o, LiveColumns(statement, c, value), c));
    }
}

unsigned char* SqliteCursor::roomForLocked(size_t used, size_t extra) {
    if (savedBytes.size() - used < extra) savedBytes.resize(std::max(used + extra, 2 * savedBytes.size()));
    return savedBytes.data() + used;
}

template <bool Deliver>
void SqliteCursor::keepLiveRowLocked() {
    // `columns` is the statement's count, read again at each execute.
    const size_t start = bytesUsed;
    const size_t blobsBefore = savedBlobs.size();
    try {
        // In locals, which the SQLite calls cannot change: members would be
        // read again after each of them.
        sqlite3_stmt* const statement = stmt;
        const int count = columns;
        // The outputs the row is delivered to, walked beside the columns.
        const Output* bound = outputs.data();
        const Output* const delivered = bound + (Deliver ? deliveredOutputs() : 0);
        // Room for every cell; a text makes room for its bytes as well.
        unsigned char* at = roomForLocked(start, static_cast<size_t>(count) * cellBytes);
        for (int c = 0; c < count; ++c, ++bound) {
            // The column's value itself, found once: each sqlite3_column_*
            // call finds it again. It is read only here, under the
            // connection's mutex, as the column calls would read it.
            sqlite3_value* value = sqlite3_column_value(statement, c);
            const int type = sqlite3_value_type(value);
            *at++ = static_cast<unsigned char>(type);
            // The column's output, while it still needs the column: an
            // exact class (always a bound one) takes the value just read;
            // whether any other is bound is asked only when it is reached.
            const Output* o = bound < delivered ? bound : nullptr;
            switch (type) {
            case SQLITE_NULL: break;
            case SQLITE_INTEGER: {
                const sqlite3_int64 integer = sqlite3_value_int64(value);
                put(at, integer);
                if (o != nullptr && storeExactInteger(*o, integer)) continue;
                break;
            }
            case SQLITE_FLOAT: {
                const double real = sqlite3_value_double(value);
                put(at, real);
                if (o != nullptr && storeExactReal(*o, real)) continue;
                break;
            }
            case SQLITE_TEXT: {
                const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(value));
                const int bytes = sqlite3_value_bytes(value);
                if (t == nullptr && bytes != 0) throw std::bad_alloc(); // SQLite could not convert it
                const size_t length = static_cast<size_t>(bytes);
                put(at, static_cast<std::uint32_t>(length));
                if (length != 0) {
                    // The text's bytes, and room for the cells after it.
                    const size_t used = static_cast<size_t>(at - savedBytes.data());
                    at = roomForLocked(used, length + static_cast<size_t>(count - c - 1) * cellBytes);
                    copyText(at, t, length);
                    at += length;
                }
                if (o != nullptr && t != nullptr && storeExactText(*o, t, length)) continue;
                break;
            }
            default: {
                std::unique_ptr<sqlite3_value, ValueFree> blob(sqlite3_value_dup(value));
                if (!blob) throw std::bad_alloc();
                put(at, static_cast<std::uint32_t>(savedBlobs.size()));
                savedBlobs.push_back(std::move(blob));
            }
            }
            // NULL, conversions and refusals: read from the statement, as
            // the first row's columns are.
            if (o != nullptr && isBound(*o)) columnDelivered(*o, fillColumnLocked(*o, LiveColumns(statement, c, value), c));
        }
        savedRows.push_back(start);
        bytesUsed = static_cast<size_t>(at - savedBytes.data());
    } catch (...) {
        savedBlobs.resize(blobsBefore); // no half row left behind
        throw;
    }
}

SqliteCursor::SavedColumns SqliteCursor::savedRowLocked(size_t row) const ZORV_NO_THREAD_SAFETY_ANALYSIS {
    const bool live = liveKept && row + 1 == savedRows.size();
    // Every row of a run has the run's columns.
    const size_t count = static_cast<size_t>(columns);
    if (readBack.size() < count) readBack.resize(count);
    const unsigned char* at = savedBytes.data() + savedRows[row];
    for (size_t c = 0; c < count; ++c) {
        SavedCell& cell = readBack[c];
        cell.type = *at++;
        cell.integer = 0; // a NULL reads as 0 where a number is asked
        cell.blob = nullptr;
        switch (cell.type) {
        case SQLITE_NULL: break;
        case SQLITE_INTEGER: cell.integer = take<sqlite3_int64>(at); break;
        case SQLITE_FLOAT: cell.real = take<double>(at); break;
        case SQLITE_TEXT:
            cell.textLength = take<std::uint32_t>(at);
            cell.text = reinterpret_cast<const char*>(at);
            at += cell.textLength;
            break;
        default: cell.blob = savedBlobs[take<std::uint32_t>(at)].get();
        }
    }
    return SavedColumns(readBack.data(), sqlite().db, live ? stmt : nullptr);
}

bool SqliteCursor::fetchNext() {
    MutexGuard<Mutex> g(connectionMutex());
    return fetchNextLocked();
}

bool SqliteCursor::fetchNextLocked() ZORV_NO_THREAD_SAFETY_ANALYSIS {
    SqliteConnection& connection = sqlite();
    if (stmt == nullptr || !executed) refuseUse("fetchNext");
    if (position < savedRows.size()) {
        ++position;
        deliverRowLocked(savedRowLocked(position - 1));
        return true;
    }
    if (!liveRow || position != livePosition()) {
        // Before the live row when it is not kept yet (the first row, or
        // the last one after walking back), else past the last row.
        if (liveRow && position + 1 == livePosition()) {
            ++position;
            deliverLiveRowLocked();
            return true;
        }
        position = savedRows.size() + 1;
        return false;
    }
    // Leaving the live row: keep a copy for fetchPrev, unless kept already.
    if (!liveKept) keepLiveRowLocked<false>();
    liveKept = false;
    // A later step never starts over (see stepLocked): the step alone.
    const int rc = sqlite3_step(stmt);
    liveRow = rc == SQLITE_ROW;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) connection.failLocked(rc, "fetchNext", text, stmt);
    position = savedRows.size() + 1;
    if (!liveRow) {
        if (!readOnly) affected = connection.changesSinceLocked(changesBefore);
        return false;
    }
    // A row after the first is kept at once, and delivered by the same
    // reads of its columns. (A one-row select keeps nothing: its first row
    // is delivered from the statement.)
    keepLiveRowLocked<true>();
    liveKept = true;
    return true;
}

bool SqliteCursor::fetchPrev() {
    MutexGuard<Mutex> g(connectionMutex());
    if (stmt == nullptr || !executed) refuseUse("fetchPrev");
    if (position <= 1) {
        position = 0;
        return false;
    }
    // Every row before the current one was copied when the cursor left it.
    --position;
    deliverRowLocked(savedRowLocked(position - 1));
    return true;
}

bool SqliteCursor::redeliver() {
    MutexGuard<Mutex> g(connectionMutex());
    if (stmt == nullptr || !executed) refuseUse("refill");
    if (position == 0) return false;
    if (position <= savedRows.size()) {
        deliverRowLocked(savedRowLocked(position - 1));
        return true;
    }
    if (!liveRow) return false; // past the last row
    deliverLiveRowLocked();
    return true;
}

bool SqliteCursor::releaseInputs() {
    // The list keeps its storage for the next use (the statement's text
    // bindings may point into it until the next run binds anew).
    for (Input& in : inputs) in.kind = Input::UNSET;
    inputsSet = 0;
    inputsApplied = true;
    const bool wasUsed = used;
    used = false;
    return wasUsed;
}

void SqliteCursor::resetLocked() {
    // The statement's bindings stay: every run binds all its parameters
    // anew first (applyInputsLocked refuses to run otherwise), and a text
    // bound points into this cursor's own inputs, so a binding left from
    // the last run is never read.
    if (stmt != nullptr) sqlite3_reset(stmt);
    // The store stays for the next run; the blob copies go now.
    savedBlobs.clear();
    bytesUsed = 0;
    savedRows.clear();
    position = 0;
    executed = false;
    liveRow = false;
    liveKept = false;
    affected = 0;
}

int SqliteCursor::recountColumnsLocked() ZORV_NO_THREAD_SAFETY_ANALYSIS {
    if (stmt == nullptr || executed) return columns;
    sqlite3* db = sqlite().db;
    // A prepare goes by the schema the handle read last; a read of the
    // schema table checks that against the database's first (another
    // connection may have changed it), as a run of the statement would.
    static const char* const schemaCheck = "SELECT 1 FROM sqlite_schema LIMIT 1";
    sqlite3_stmt* check = nullptr;
    SqlLog::runs(connection.getName(), schemaCheck);
    if (sqlite3_prepare_v2(db, schemaCheck, -1, &check, nullptr) == SQLITE_OK) sqlite3_step(check);
    sqlite3_finalize(check);
    sqlite3_stmt* fresh = nullptr;
    // The text was one statement when it was first prepared.
    if (sqlite3_prepare_v3(db, text.c_str(), static_cast<int>(text.size() + 1), SQLITE_PREPARE_PERSISTENT, &fresh,
                           nullptr) != SQLITE_OK ||
        fresh == nullptr) {
        sqlite3_finalize(fresh);
        return columns; // counted as it was; the refusal stands
    }
    SqlLog::prepares(connection.getName(), text);
    sqlite3_finalize(stmt);
    stmt = fresh;
    inputsApplied = false; // the fresh statement holds none of them
    return sqlite3_column_count(stmt);
}

void SqliteCursor::detachStatementLocked() {
    sqlite3_finalize(stmt);
    stmt = nullptr;
}

} // namespace zorv
