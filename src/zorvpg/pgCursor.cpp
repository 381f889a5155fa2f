#include "zorvpg/pgCursor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/trace.h"
#include "zorvmeta/enhancedTypeBase.h"
#include "zorvmeta/enhancedString.h"
#include "zorvpg/pgConnection.h"
#include "zorvpg/pgStatementText.h"
#include "zorvsql/cursorValues.h"
#include "zorvsql/sqlLog.h"

namespace zorv {

namespace {

// Type oids of the columns read in binary (fixed since PostgreSQL 7).
enum : unsigned int {
    BOOLOID = 16,
    NAMEOID = 19,
    INT8OID = 20,
    INT2OID = 21,
    INT4OID = 23,
    TEXTOID = 25,
    OIDOID = 26,
    FLOAT4OID = 700,
    FLOAT8OID = 701,
    BPCHAROID = 1042,
    VARCHAROID = 1043,
};

enum class Kind { INTEGER, REAL, TEXT, OTHER };

Kind kindOf(unsigned int oid) {
    switch (oid) {
    case BOOLOID:
    case INT2OID:
    case INT4OID:
    case INT8OID:
    case OIDOID: return Kind::INTEGER;
    case FLOAT4OID:
    case FLOAT8OID: return Kind::REAL;
    case TEXTOID:
    case VARCHAROID:
    case BPCHAROID:
    case NAMEOID: return Kind::TEXT;
    default: return Kind::OTHER;
    }
}

// A binary value's network-order bytes as an unsigned number: one load and
// a byte swap where the compiler offers one (the shifting loop is not
// turned into it), else byte by byte.
template <int Bytes>
std::uint64_t bigEndian(const char* p) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if constexpr (Bytes == 8) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return __builtin_bswap64(v);
    } else if constexpr (Bytes == 4) {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return __builtin_bswap32(v);
    } else if constexpr (Bytes == 2) {
        std::uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return __builtin_bswap16(v);
    }
#endif
    std::uint64_t v = 0;
    for (int i = 0; i < Bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// The shortest text that reads back as the same double, in PostgreSQL's
// input syntax.
std::string doubleText(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return CursorValues::realText(d);
}

// A real column's value as the server writes it in a text result: the
// shortest digits that read back as the same value of the column's type (a
// real's float, not the double it widens to), in fixed notation for decimal
// exponents from -4 up to `fixedBelow` (6 for real, 15 for double
// precision), else as d.ddde+XX.
template <class T>
std::string columnRealText(T v, int fixedBelow) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    char buffer[64];
    std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    const int exponent = std::atoi(std::find(buffer, written.ptr, 'e') + 1);
    if (exponent >= -4 && exponent < fixedBelow)
        written = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
    return std::string(buffer, written.ptr);
}

} // namespace

// One row of the result, read by column whatever its format.
class PgCursor::Row {
public:
    Row(const PGresult* result, int row, const std::vector<unsigned int>& types, bool binary)
        : result(result), row(row), types(types), binary(binary) {}

    bool isNull(int c) const { return PQgetisnull(result, row, c) != 0; }

    // An integer column's value (Kind::INTEGER).
    std::int64_t integer(int c) const {
        const char* v = PQgetvalue(result, row, c);
        const unsigned int oid = types[static_cast<size_t>(c)];
        if (!binary) {
            if (oid == BOOLOID) return v[0] == 't' ? 1 : 0;
            return std::strtoll(v, nullptr, 10);
        }
        switch (oid) {
        case BOOLOID: return v[0] != 0 ? 1 : 0;
        case INT2OID: return static_cast<std::int16_t>(bigEndian<2>(v));
        case INT4OID: return static_cast<std::int32_t>(bigEndian<4>(v));
        case OIDOID: return static_cast<std::uint32_t>(bigEndian<4>(v));
        case INT8OID: return static_cast<std::int64_t>(bigEndian<8>(v));
        default: return std::strtoll(v, nullptr, 10);
        }
    }

    double real(int c) const {
        const char* v = PQgetvalue(result, row, c);
        const unsigned int oid = types[static_cast<size_t>(c)];
        if (!binary || kindOf(oid) == Kind::TEXT) {
            if (oid == BOOLOID) return v[0] == 't' ? 1 : 0;
            // A real's text stands for its float, as a binary result holds it.
            if (oid == FLOAT4OID) return CursorValues::readFloat(v, nullptr);
            return CursorValues::readReal(v, nullptr);
        }
        if (oid == FLOAT8OID) {
            const std::uint64_t bits = bigEndian<8>(v);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        if (oid == FLOAT4OID) {
            const auto bits = static_cast<std::uint32_t>(bigEndian<4>(v));
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
        return static_cast<double>(integer(c));
    }

    // The value as a number an output takes, as SQLite's cursor reads one:
    // an integer column exactly, a real one as its double, a text (a text
    // column, or any other of a text result, such as a numeric) only when it
    // is wholly a decimal number. Only a value the server printed (a numeric
    // in a text result) may also be its NaN or an infinity, spelled as the
    // server spells them; a text column's "NaN" is text, refused as on SQLite.
    CursorValues::TextNumber number(int c, std::int64_t& i, double& d) const {
        const Kind kind = kindOf(types[static_cast<size_t>(c)]);
        switch (kind) {
        case Kind::INTEGER: i = integer(c); return CursorValues::TextNumber::INTEGER;
        case Kind::REAL: d = real(c); return CursorValues::TextNumber::REAL;
        default: {
            const char* v = PQgetvalue(result, row, c);
            if (kind == Kind::OTHER) {
                const bool nan = std::strcmp(v, "NaN") == 0;
                if (nan || std::strcmp(v, "Infinity") == 0 || std::strcmp(v, "-Infinity") == 0) {
                    d = nan ? std::nan("") : v[0] == '-' ? -HUGE_VAL : HUGE_VAL;
                    return CursorValues::TextNumber::REAL;
                }
            }
            return CursorValues::readTextNumber(v, static_cast<size_t>(PQgetlength(result, row, c)), i, d);
        }
        }
    }

    // The value as text; numbers of a binary result are printed into `scratch`.
    const char* text(int c, size_t& length, std::string& scratch) const {
        const unsigned int oid = types[static_cast<size_t>(c)];
        const Kind kind = kindOf(oid);
        if (binary && kind == Kind::REAL) {
            scratch = oid == FLOAT4OID ? columnRealText(static_cast<float>(real(c)), 6) : columnRealText(real(c), 15);
        } else if (binary && kind != Kind::TEXT) {
            scratch = std::to_string(integer(c));
        } else if (!binary && oid == BOOLOID) {
            scratch = PQgetvalue(result, row, c)[0] == 't' ? "1" : "0";
        } else {
            length = static_cast<size_t>(PQgetlength(result, row, c));
            return PQgetvalue(result, row, c);
        }
        length = scratch.size();
        return scratch.c_str();
    }

private:
    const PGresult* result;
    const int row;
    const std::vector<unsigned int>& types;
    const bool binary;
};

namespace {

std::vector<unsigned int> columnTypesOf(const PGresult& described) {
    std::vector<unsigned int> types(static_cast<size_t>(PQnfields(&described)));
    for (size_t c = 0; c < types.size(); ++c) types[c] = PQftype(&described, static_cast<int>(c));
    return types;
}

// What an exact output takes from a binary column of each type.
enum ExactRead : unsigned char { READ_INT8, READ_INT4, READ_INT2, READ_FLOAT8, READ_TEXT, READ_NONE };

std::vector<unsigned char> exactReadsOf(const std::vector<unsigned int>& types) {
    std::vector<unsigned char> reads(types.size());
    for (size_t c = 0; c < types.size(); ++c) {
        switch (types[c]) {
        case INT8OID: reads[c] = READ_INT8; break;
        case INT4OID: reads[c] = READ_INT4; break;
        case INT2OID: reads[c] = READ_INT2; break;
        case FLOAT8OID: reads[c] = READ_FLOAT8; break;
        case TEXTOID:
        case VARCHAROID:
        case BPCHAROID:
        case NAMEOID: reads[c] = READ_TEXT; break;
        default: reads[c] = READ_NONE; // booleans, oids, float4: the general way
        }
    }
    return reads;
}

} // namespace

namespace {
// The values of a prepared statement's parameters, which take the inputs
// `inputs` of the cursor's `all`: `all` itself when they are its first ones
// in order (one statement's, most often), else gathered into `gathered`.
const char* const* valuesOf(const std::vector<int>& inputs, const std::vector<const char*>& all,
                            std::vector<const char*>& gathered) {
    bool inOrder = true;
    for (size_t i = 0; i < inputs.size() && inOrder; ++i) inOrder = inputs[i] == static_cast<int>(i) + 1;
    if (inOrder) return all.data();
    gathered.clear();
    for (const int input : inputs) gathered.push_back(all[static_cast<size_t>(input) - 1]);
    return gathered.data();
}
} // namespace

PgCursor::PgCursor(PgConnection& connection, const std::string& statement, const Prepared& own, int inputs,
                   const pg_result& described, std::vector<Prepared> leads)
    : SqlCursor(connection, statement, PQnfields(&described)),
      statementName(own.name),
      ownInputs(own.inputs),
      leads(std::move(leads)),
      parameters(inputs),
      columnTypes(columnTypesOf(described)),
      binary(columns > 0 && std::all_of(columnTypes.begin(), columnTypes.end(),
                                        [](unsigned int oid) { return kindOf(oid) != Kind::OTHER; })),
      exactReads(exactReadsOf(columnTypes)),
      result(nullptr, PQclear) {}

PgCursor::~PgCursor() = default;

PgConnection& PgCursor::pg() const { return static_cast<PgConnection&>(connection); }

PgCursor::Input& PgCursor::inputFor(int position) {
    if (position > parameters)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Input " + std::to_string(position) + " is past the " +
                                                   std::to_string(parameters) + " parameters: " + text));
    if (inputs.size() < static_cast<size_t>(position)) inputs.resize(static_cast<size_t>(position));
    Input& in = inputs[static_cast<size_t>(position) - 1];
    in.set = true;
    in.null = false;
    in.quoted = false;
    return in;
}

void PgCursor::setNumberInput(int position, const void* value, Type::DataTypeEnum dataType) {
    Input& in = inputFor(position);
    // Unbound until the value is stored: a refused one leaves no earlier
    // run's text to be sent in its place.
    in.set = false;
    const bool number = CursorValues::withNumberType(dataType, [&](auto tag) {
        using T = decltype(tag);
        const T v = *static_cast<const T*>(value);
        if constexpr (std::is_floating_point<T>::value) {
            in.text = doubleText(CursorValues::inputReal(v, position, text));
        } else if constexpr (std::is_same<T, bool>::value) {
            in.text = v ? "1" : "0";
        } else if constexpr (std::is_unsigned<T>::value && sizeof(T) >= sizeof(std::int64_t)) {
            if (v > static_cast<T>(INT64_MAX))
                ZORV_LOG_THROW(ZorvIncorrectUsageException("Input " + std::to_string(position) +
                                                           " exceeds the BIGINT range: " + text));
            in.text = std::to_string(static_cast<std::int64_t>(v));
        } else {
            in.text = std::to_string(static_cast<long long>(v));
        }
    });
    if (!number) CursorValues::refuseDataType("Input", position, dataType, text);
    in.set = true;
}


void PgCursor::setTextInput(int position, const char* utf8, size_t length) {
    if (std::memchr(utf8, '\0', length) != nullptr)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Input " + std::to_string(position) +
                                                   " holds a NUL character, which PostgreSQL text cannot hold: " +
                                                   text));
    Input& in = inputFor(position);
    in.text.assign(utf8, length);
    in.quoted = true;
}

void PgCursor::setNullInput(int position) { inputFor(position).null = true; }

void PgCursor::execute() {
    MutexGuard<Mutex> g(connectionMutex());
    // The application's statement: it may end the transaction.
    PgConnection::StatementWatch watch(pg(), text);
    executeLocked();
    watch.ran();
}

// Not checked (ZORV_NO_THREAD_SAFETY_ANALYSIS below): these run under the
// connection's mutex, held through the base's reference, and reach the
// connection's guarded state through pg(), a second name for the same
// connection that the analysis cannot tie to that lock.
void PgCursor::executeLocked() ZORV_NO_THREAD_SAFETY_ANALYSIS {
    PgConnection& connection = pg();
    if (detached) refuseUse("execute");
    connection.usableLocked("execute");
    PGconn* conn = connection.conn;
    // The transaction's BEGIN, when one is needed, goes in the statement's
    // pipeline: a transaction's first statement costs no round trip more.
    const bool begins = connection.beginWantedLocked(text);
    int bound = 0;
    for (const Input& in : inputs) bound += in.set;
    if (bound < parameters)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("The statement has " + std::to_string(parameters) +
                                                   " parameters but " + std::to_string(bound) +
                                                   " values are bound: " + text));
    std::vector<const char*> values(static_cast<size_t>(parameters), nullptr);
    for (size_t i = 0; i < inputs.size() && i < values.size(); ++i)
        if (inputs[i].set && !inputs[i].null) values[i] = inputs[i].text.c_str();
    resetLocked();
    // What the connection has waiting (a write unit's savepoint, the last
    // one's release) goes in the same pipeline, ahead, after the BEGIN.
    const PgConnection::Fronts fronts =
        begins || connection.frontsWaitingLocked() ? connection.takeFrontsLocked(begins) : PgConnection::Fronts();
    for (int i = 0; i < fronts.count; ++i) SqlLog::runs(connection.getName(), *fronts.texts[i]);
    SqlLog::runs(connection.getName(), text, [](const void* cursor, SqlLog::Values& out) {
        for (const Input& in : static_cast<const PgCursor*>(cursor)->inputs) {
            if (!in.set) continue;
            if (in.null)
                out.null();
            else if (in.quoted)
                out.text(in.text.data(), in.text.size());
            else
                out.number(in.text.data(), in.text.size());
        }
    }, this);
    ++connection.roundTrips;
    if (!leads.empty() || fronts.count > 0) {
        result = runLedLocked(conn, values, fronts);
    } else {
        std::vector<const char*> gathered;
        pg_result* raw = PQexecPrepared(conn, statementName.c_str(), static_cast<int>(ownInputs.size()),
                                        valuesOf(ownInputs, values, gathered), nullptr, nullptr, binary ? 1 : 0);
        if (connection.endCopyLocked(PQresultStatus(raw))) {
            // libpq stops at the copy: the rest of the results follow it.
            PQclear(raw);
            bool copied = true;
            const PgConnection::Result failed = connection.collectLocked(copied);
            if (failed) connection.failLocked(failed.get(), "execute", text);
            connection.refuseCopyLocked("execute", text);
        }
        noteSpentLocked(raw);
        result = connection.checkLocked(raw, "execute", text);
        connection.noteEndingLocked(result.get(), [this]() -> const std::string& { return text; });
    }
    rows = PQntuples(result.get());
    affected = PgConnection::rowsWritten(result.get());
}

PgConnection::Result PgCursor::runLedLocked(PGconn* conn, const std::vector<const char*>& values,
                                            const PgConnection::Fronts& fronts) ZORV_NO_THREAD_SAFETY_ANALYSIS {
    PgConnection& connection = pg();
    if (PQenterPipelineMode(conn) == 0) {
        connection.frontsAnsweredLocked(fronts, 0);
        connection.failLocked(nullptr, "execute", fronts.count > 0 ? *fronts.texts[0] : text);
    }
    bool sent = true;
    for (int i = 0; i < fronts.count; ++i)
        sent = sent && PQsendQueryParams(conn, fronts.texts[i]->c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
    // libpq copies the values as a statement is queued: one gathering serves all.
    std::vector<const char*> gathered;
    for (const Prepared& lead : leads)
        sent = sent && PQsendQueryPrepared(conn, lead.name.c_str(), static_cast<int>(lead.inputs.size()),
                                           valuesOf(lead.inputs, values, gathered), nullptr, nullptr, 0) != 0;
    sent = sent && PQsendQueryPrepared(conn, statementName.c_str(), static_cast<int>(ownInputs.size()),
                                       valuesOf(ownInputs, values, gathered), nullptr, nullptr, binary ? 1 : 0) != 0;
    sent = sent && PQpipelineSync(conn) != 0;
    // Every result up to the sync is read, so the connection leaves the
    // pipeline idle also after a failure. A null ends one statement's
    // results; two in a row mean nothing more is coming (a broken link).
    PgConnection::Result last(nullptr, PQclear), failed(nullptr, PQclear);
    bool copied = false;
    // The statement each result answers: the fronts, then the text's parts
    // as prepared, one null after each statement's results.
    const size_t frontCount = static_cast<size_t>(fronts.count);
    size_t statement = 0, failedAt = 0;
    int frontsDone = 0;
    std::vector<std::string> statements;
    const auto statementText = [&] {
        if (statements.empty()) statements = PgStatementText::splitStatements(text);
        const size_t part = statement - frontCount;
        return part < statements.size() ? statements[part] : std::string();
    };
    for (int nulls = 0; sent && nulls < 2;) {
        PGresult* raw = PQgetResult(conn);
        if (raw == nullptr) {
            ++nulls;
            ++statement;
            continue;
        }
        nulls = 0;
        PgConnection::Result r(raw, PQclear);
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_PIPELINE_SYNC) break;
        if (connection.endCopyLocked(status)) {
            copied = true;
        } else if (statement < frontCount && status == PGRES_COMMAND_OK) {
            ++frontsDone;
        } else if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            if (!failed) connection.noteEndingLocked(raw, statementText);
            last = std::move(r);
        } else if (!failed) { // statements after a failure report PGRES_PIPELINE_ABORTED
            failed = std::move(r);
            failedAt = statement;
        }
    }
    connection.frontsAnsweredLocked(fronts, frontsDone);
    const bool frontFailed = failed && failedAt < frontCount;
    if (!frontFailed) noteSpentLocked(failed.get());
    PQexitPipelineMode(conn);
    if (failed || (!copied && (!sent || !last)))
        connection.failLocked(failed.get(), frontFailed && failedAt == static_cast<size_t>(fronts.beginAt) ? "begin" : "execute",
                              frontFailed ? *fronts.texts[failedAt] : text);
    if (copied) connection.refuseCopyLocked("execute", text);
    connection.noteTransactionLocked();
    return last;
}

void PgCursor::noteSpentLocked(const pg_result* failed) {
    if (failed == nullptr) return;
    const char* state = PQresultErrorField(failed, PG_DIAG_SQLSTATE);
    // 0A000: the plan kept on the server would now return columns of other
    // types; 26000: the session no longer holds the statement (DEALLOCATE
    // ALL, DISCARD ALL). Either way the statement fails on every run.
    if (state != nullptr && (std::strcmp(state, "0A000") == 0 || std::strcmp(state, "26000") == 0)) spent = true;
}

bool PgCursor::storeNumberLocked(const Output& o, const Row& row, int column) const {
    if (row.isNull(column)) return false;
    std::int64_t i = 0;
    double d = 0;
    const CursorValues::TextNumber read = row.number(column, i, d);
    if (read == CursorValues::TextNumber::NONE) CursorValues::refuseUnreadable(column + 1, text, o.meta);
    const bool tooLarge = read == CursorValues::TextNumber::TOO_LARGE;
    const bool whole = read == CursorValues::TextNumber::WHOLE;
    const bool real = read == CursorValues::TextNumber::REAL || whole;
    const bool number = CursorValues::withNumberType(o.dataType, [&](auto tag) {
        using T = decltype(tag);
        T v;
        if constexpr (std::is_floating_point<T>::value) {
            // A genuine NaN or infinity is kept; a finite value that T
            // would hold as an infinity, or a number past the double
            // range, is refused.
            v = CursorValues::realOutput<T>(real ? d : static_cast<double>(i), tooLarge, column + 1, text, o.meta);
        } else {
            // A fraction, or a real no 64-bit integer holds (NaN included),
            // is no integer: never cut or saturated into one.
            if (tooLarge) CursorValues::refuseUnreadable(column + 1, text, o.meta);
            // A number read from text (a numeric, a text column) is whole by
            // its digits or not at all: its double may be another number
            // that is ("9007199254740993.5").
            if (real && !whole &&
                (kindOf(columnTypes[static_cast<size_t>(column)]) != Kind::REAL || !CursorValues::wholeInteger(d, i)))
                CursorValues::refuseUnreadable(column + 1, text, o.meta);
            if constexpr (std::is_same<T, bool>::value)
                v = i != 0;
            else if (CursorValues::fitsInteger<T>(i))
                v = static_cast<T>(i);
            else
                CursorValues::refuseOutOfRange(column + 1, TypeDesc<T>::getType().getName(), text, o.meta);
        }
        storeNumber(o, v);
    });
    if (!number) CursorValues::refuseDataType("Output", column + 1, o.dataType, text);
    return true;
}

bool PgCursor::storeTextLocked(const Output& o, const Row& row, int column) const {
    if (row.isNull(column)) return false;
    size_t length = 0;
    std::string scratch;
    const char* t = row.text(column, length, scratch);
    storeText(o, t, length);
    return true;
}

bool PgCursor::storeExactLocked(const Output& o, int row, int column) const {
    // Decoded as Row decodes a binary value of the column's type, without
    // asking the type's kind first.
    const PGresult* r = result.get();
    switch (exactReads[static_cast<size_t>(column)]) {
    case READ_INT8: return storeExactInteger(o, static_cast<std::int64_t>(bigEndian<8>(PQgetvalue(r, row, column))));
    case READ_INT4: return storeExactInteger(o, static_cast<std::int32_t>(bigEndian<4>(PQgetvalue(r, row, column))));
    case READ_INT2: return storeExactInteger(o, static_cast<std::int16_t>(bigEndian<2>(PQgetvalue(r, row, column))));
    case READ_FLOAT8: {
        const std::uint64_t bits = bigEndian<8>(PQgetvalue(r, row, column));
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return storeExactReal(o, d);
    }
    case READ_TEXT:
        return o.exact == OutputLayout::Exact::STRING &&
               storeExactText(o, PQgetvalue(r, row, column), static_cast<size_t>(PQgetlength(r, row, column)));
    default: return false;
    }
}

void PgCursor::deliverRowLocked(int rowIndex) {
    const Row row(result.get(), rowIndex, columnTypes, binary);
    deliverLocked([&](const Output& o, int column) {
        // An exact class takes a binary integer, real or text column
        // directly; everything else (NULL, conversions, refusals) the
        // general way.
        if (o.exact != OutputLayout::Exact::NONE && binary && !row.isNull(column) &&
            storeExactLocked(o, rowIndex, column))
            return true;
        return CursorValues::isString(o.dataType) ? storeTextLocked(o, row, column) : storeNumberLocked(o, row, column);
    });
}

bool PgCursor::fetchNext() {
    MutexGuard<Mutex> g(connectionMutex());
    return fetchNextLocked();
}

bool PgCursor::fetchNextLocked() {
    if (detached || !result) refuseUse("fetchNext");
    if (position >= rows) {
        position = rows + 1;
        return false;
    }
    ++position;
    deliverRowLocked(position - 1);
    return true;
}

bool PgCursor::fetchPrev() {
    MutexGuard<Mutex> g(connectionMutex());
    if (detached || !result) refuseUse("fetchPrev");
    if (position <= 1) {
        position = 0;
        return false;
    }
    --position;
    deliverRowLocked(position - 1);
    return true;
}

bool PgCursor::redeliver() {
    MutexGuard<Mutex> g(connectionMutex());
    if (detached || !result) refuseUse("refill");
    if (position < 1 || position > rows) return false;
    deliverRowLocked(position - 1);
    return true;
}

bool PgCursor::releaseInputs() {
    for (Input& in : inputs) in.set = false;
    return true; // a result may be held: always reset
}

void PgCursor::resetLocked() {
    result.reset();
    rows = 0;
    position = 0;
    affected = 0;
}

} // namespace zorv
