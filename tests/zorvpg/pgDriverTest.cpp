// The PostgreSQL driver on a real server (ZORV_PG): values in and out in
// binary and text results, walking back in memory, parameter numbering,
// refusals, errors with their SQLSTATE and what they do to the transaction
// (serialization failures and deadlocks included), prepared statements kept
// per connection, auto-commit, sequences outside transactions, object types
// as inherited tables, row locks between two connections, and what messages
// never show.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "support/mappingFixture.h"
#include "zorv/cache/failingAllocations.h"
#include "support/numberOutput.h"
#include "support/orphanedConnection.h"
#include "support/testDatabase.h"
#include "support/watchdog.h"
#include "zorv/feature/idSequenceFeature.h"
#include "zorv/persIdentification.h"
#include "zorv/types/dbTypeManager.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvdb/cursor.h"
#include "zorvdb/cursorGuard.h"
#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/enhancedString.h"
#include "zorvpg/pgDatabase.h"
#include "zorvsql/sqlConnection.h"

using namespace zorv;
using zorvtest::queryColumn;
using zorvtest::queryCount;

namespace {

const MetadataHolder& noMeta = MetadataHolder::emptyMeta;
using Strings = std::vector<std::string>;

// The message of what `work` throws, or "<nothing thrown>".
template <class E, class F>
std::string thrownMessage(F&& work) {
    try {
        work();
    } catch (const E& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

class PgDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }
    void SetUp() override {
        SKIP_WITHOUT_DATABASE(true);
        testDb.reset(new zorvtest::TestDatabase(":memory:", true));
        a.reset(testDb->get().getConnection("a"));
        b.reset(testDb->get().getConnection("b"));
        *a << "CREATE TABLE v (id BIGINT PRIMARY KEY, i BIGINT, d DOUBLE PRECISION, s TEXT, n NUMERIC)";
    }
    void TearDown() override {
        a.reset();
        b.reset();
        testDb.reset();
    }

    void insert(long id, long i, double d, const std::string& s) {
        CursorGuard c(*a, "INSERT INTO v (id, i, d, s, n) VALUES (?, ?, ?, ?, ?)");
        c->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
        c->addInParam(2, &i, TypeDesc<long>::getType(), noMeta);
        c->addInParam(3, &d, TypeDesc<double>::getType(), noMeta);
        c->addInParam(4, &s, TypeDesc<std::string>::getType(), noMeta);
        c->addInParam(5, &d, TypeDesc<double>::getType(), noMeta);
        c->execute();
        EXPECT_EQ(c->getAffectedRows(), 1);
        c.finish();
    }

    std::unique_ptr<zorvtest::TestDatabase> testDb;
    std::unique_ptr<Connection> a, b;
};

TEST_F(PgDriver, ValuesRoundTripInBinaryAndTextResults) {
    insert(1, -9000000000L, 0.1, "grüße ?");
    insert(2, 7, -2.5e300, "");
    *a << "INSERT INTO v (id) VALUES (3)";
    // Without the numeric column the result comes in binary, with it in text:
    // both read the same.
    for (const char* select : {"SELECT i, d, s, i FROM v WHERE id = ?", "SELECT i, d, s, n FROM v WHERE id = ?"}) {
        SCOPED_TRACE(select);
        for (long id : {1L, 2L}) {
            long i = 0;
            double d = 0;
            std::string s = "x";
            std::wstring w;
            CursorGuard c(*a, select);
            c->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
            c->addOutParam(1, &i, TypeDesc<long>::getType(), noMeta);
            c->addOutParam(2, &d, TypeDesc<double>::getType(), noMeta);
            c->addOutParam(3, &s, TypeDesc<std::string>::getType(), noMeta);
            c->execute();
            ASSERT_TRUE(c->fetchNext());
            EXPECT_EQ(i, id == 1 ? -9000000000L : 7);
            EXPECT_EQ(d, id == 1 ? 0.1 : -2.5e300);
            EXPECT_EQ(s, id == 1 ? "grüße ?" : "");
            // A number into a string output is its decimal text.
            c->addOutParam(1, &s, TypeDesc<std::string>::getType(), noMeta);
            c->addOutParam(3, &w, TypeDesc<std::wstring>::getType(), noMeta);
            ASSERT_TRUE(c->fetchPrev() || c->fetchNext());
            EXPECT_EQ(s, id == 1 ? "-9000000000" : "7");
            EXPECT_EQ(w, id == 1 ? L"grüße ?" : L"");
            c.finish();
        }
        // NULL: an enhanced output goes null, a plain one stays as it was.
        long id = 3;
        ENumber<long> ei(5);
        double d = 4.5;
        CursorGuard c(*a, select);
        c->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
        c->addEnhancedOutParam(1, ei, noMeta);
        c->addOutParam(2, &d, TypeDesc<double>::getType(), noMeta);
        c->execute();
        ASSERT_TRUE(c->fetchNext());
        EXPECT_TRUE(ei.isNull());
        EXPECT_EQ(d, 4.5);
        c.finish();
    }
}

// A real read into a string is the server's own text of it, in a binary
// result as in a text one: the shortest text that reads back as the same
// value of its type (a float4's, not the double it widens to), written as
// the server writes it (where the exponent starts, NaN and infinities).
// Read into a double it is the value stored in both, a float4 widened.
TEST_F(PgDriver, ARealReadAsTextIsTheServersTextInBinaryAndTextResults) {
    const struct {
        const char* type;
        Strings values;
    } cases[] = {
        {"real",
         {"0.1", "-0.1", "1", "100000", "1234567", "16777217", "1e20", "1.5e-5", "0.0001", "3.4028235e38",
          "1.17549435e-38", "1e-45", "0", "-0", "NaN", "Infinity", "-Infinity", "0.30000000000000004"}},
        {"double precision",
         {"0.1", "-0.1", "100000", "1234567", "1e20", "1.5e-5", "0.0001", "0.30000000000000004", "123456789012345",
          "1234567890123456", "1234567890123456.8", "12345678901234567", "1e22", "1.7976931348623157e308",
          "2.2250738585072014e-308", "5e-324", "0", "-0", "NaN", "Infinity", "-Infinity"}},
    };
    for (const auto& tc : cases) {
        const char* const type = tc.type;
        for (const std::string& value : tc.values) {
            SCOPED_TRACE(value + "::" + type);
            const std::string literal = "CAST('" + value + "' AS " + type + ")";
            const Strings server = queryColumn(*a, "SELECT CAST(" + literal + " AS text)");
            ASSERT_EQ(server.size(), 1u);
            // Beside an integer the result comes in binary, beside a numeric
            // in text.
            std::string doubles[2];
            for (std::string& asDouble : doubles) {
                const char* const beside = &asDouble == doubles ? "1" : "CAST(1 AS numeric)";
                SCOPED_TRACE(beside);
                std::string got;
                double d = 0;
                CursorGuard c(*a, "SELECT " + literal + ", " + literal + ", " + beside);
                c->addOutParam(1, &got, TypeDesc<std::string>::getType(), noMeta);
                c->addOutParam(2, &d, TypeDesc<double>::getType(), noMeta);
                c->execute();
                ASSERT_TRUE(c->fetchNext());
                EXPECT_EQ(got, server[0]);
                c.finish();
                char shown[40];
                std::snprintf(shown, sizeof shown, "%a", d);
                asDouble = shown;
            }
            EXPECT_EQ(doubles[0], doubles[1]) << "binary, then text";
        }
    }
}

// A stored value is read into a number output only as the number it is
// whole, as on SQLite: a fraction or a real past the 64-bit range into an
// integer output, and a text that is not wholly a decimal number (a text
// column's "NaN", "inf" or hex too), are refused ("cannot be read as a
// number"), never cut to what they start with; an integer past its output's
// range, and a real a float would hold as an infinity, are refused too. A
// genuine NaN or infinity of a double or numeric column is kept. Bad data,
// not a misuse of the call: a plain ZorvException. In binary results (a
// double or text column) and in text ones (a numeric column), also on the
// way back.
TEST_F(PgDriver, ANumberIsReadOnlyWholeAsOnSqlite) {
    const char* const unreadable = "ZorvException: Output 1: the value stored in column 1 cannot be read as a number";
    const char* const outOfRange = "ZorvException: Column 1 holds a value out of the range of ";
    struct Case {
        const char* column; // of v, with the stored value below
        const char* stored;
        const char* output; // "long", "ulong", "int", "double" or "float"
        const char* expected; // the value read, or what the refusal says
    };
    const Case cases[] = {
        {"d", "2.5", "long", unreadable},
        {"d", "-0.5", "long", unreadable},
        {"d", "1e20", "long", unreadable},
        {"d", "'NaN'", "long", unreadable},
        {"d", "3", "long", "3"},
        {"d", "1e10", "int", outOfRange},
        {"n", "2.5", "long", unreadable},
        {"n", "7", "long", "7"},
        {"n", "2.5", "double", "2.5"},
        {"s", "'abc'", "long", unreadable},
        {"s", "'12abc'", "long", unreadable},
        {"s", "''", "long", unreadable},
        {"s", "'42'", "long", "42"},
        {"s", "'2.0'", "long", "2"},
        // A whole number written with a fraction or an exponent.
        {"s", "'1e3'", "long", "1000"},   {"s", "'12.0e1'", "int", "120"},   {"s", "'0.5e1'", "long", "5"},
        {"s", "'-2.50e1'", "long", "-25"}, {"s", "'1e10'", "int", outOfRange}, {"s", "'25e-1'", "long", unreadable},
        // Past 2^53 too, where the number's double is another integer; a
        // negative zero stays one where a real takes it.
        {"s", "'9007199254740993.0'", "long", "9007199254740993"}, {"s", "'-0.0'", "double", "-0"},
        {"s", "'9007199254740993.000'", "ulong", "9007199254740993"},
        {"n", "9223372036854775808.0", "long", unreadable}, {"s", "'-9.007199254740993e15'", "long", "-9007199254740993"},
        {"n", "9007199254740993.0", "long", "9007199254740993"},
        {"n", "9223372036854775807.00", "long", "9223372036854775807"},
        // A fraction whose double is a whole number is a fraction all the same.
        {"s", "'9007199254740993.5'", "long", unreadable}, {"n", "4503599627370496.5", "long", unreadable},
        {"s", "'2.5'", "double", "2.5"},
        {"s", "'2.5x'", "double", unreadable},
        {"i", "4294967296", "int", outOfRange},
        // Genuine NaN and infinities are values of every floating type.
        {"d", "'NaN'", "double", "nan"},
        {"d", "'NaN'", "float", "nan"},
        {"d", "'Infinity'", "float", "inf"},
        {"d", "'-Infinity'", "double", "-inf"},
        {"n", "'NaN'", "double", "nan"},
        {"n", "'-Infinity'", "float", "-inf"},
        {"n", "'Infinity'", "long", unreadable},
        // Reals past a float's range; rounding.
        {"d", "1e300", "float", outOfRange},
        {"d", "-1e300", "float", outOfRange},
        {"d", "3.5e38", "float", outOfRange},
        {"d", "3.4028234663852886e38", "float", "3.40282e+38"},
        {"d", "3.4028235e38", "float", "3.40282e+38"},
        {"d", "3.4028236e38", "float", outOfRange},
        {"d", "1e-300", "float", "0"},
        {"n", "1e300", "float", outOfRange},
        // A numeric past the double range holds no number a double has.
        {"n", "1e400", "double", outOfRange},
        {"n", "1e400", "long", unreadable},
        // A text column's text is read as a decimal number only.
        {"s", "'NaN'", "double", unreadable},
        {"s", "'nan'", "long", unreadable},
        {"s", "'inf'", "double", unreadable},
        {"s", "'Infinity'", "float", unreadable},
        {"s", "'0x1A'", "long", unreadable},
        {"s", "'0x1A'", "double", unreadable},
        {"s", "'1e999'", "double", outOfRange},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.column) + " = " + tc.stored + " into " + tc.output);
        *a << "DELETE FROM v";
        *a << std::string("INSERT INTO v (id, ") + tc.column + ") VALUES (1, " + tc.stored + ")";
        // With the numeric column the result comes in text, else in binary.
        for (const std::string extra : {"i", "n"}) {
            SCOPED_TRACE("beside " + extra);
            zorvtest::NumberOutput out(tc.output);
            CursorGuard c(*a, std::string("SELECT ") + tc.column + ", " + extra + " FROM v");
            out.bind(*c);
            c->execute();
            // Forward, then back to the same row once past the end.
            for (bool forward : {true, false}) {
                if (!forward) {
                    ASSERT_EQ(out.fetch(*c), "<no row>");
                }
                const std::string got = out.fetch(*c, forward);
                EXPECT_TRUE(zorvtest::readsAs(got, tc.expected)) << got;
            }
            c.finish();
        }
    }
}

TEST_F(PgDriver, FetchPrevWalksRowsInMemoryWhileOtherStatementsRun) {
    for (long id = 1; id <= 3; ++id) insert(id, id * 10, 0, "r" + std::to_string(id));
    long i = 0;
    CursorGuard c(*a, "SELECT i FROM v ORDER BY id");
    c->addOutParam(1, &i, TypeDesc<long>::getType(), noMeta);
    c->execute();
    ASSERT_TRUE(c->fetchNext());
    ASSERT_TRUE(c->fetchNext());
    // The result is already read: the connection serves other statements.
    EXPECT_EQ(a->sqlNonQuery("UPDATE v SET i = 0"), 3);
    ASSERT_TRUE(c->fetchNext());
    EXPECT_EQ(i, 30);
    EXPECT_FALSE(c->fetchNext());
    ASSERT_TRUE(c->fetchPrev());
    EXPECT_EQ(i, 30);
    ASSERT_TRUE(c->fetchPrev());
    EXPECT_EQ(i, 20);
    ASSERT_TRUE(c->fetchPrev());
    EXPECT_EQ(i, 10);
    EXPECT_FALSE(c->fetchPrev());
    c.finish();
}

// A class derived from an exact one is not exact: the cursor fills it the
// general way, through its buffer.
template <class E>
struct NotExact : E {};

// What an output shows after a fetch, or the exception class it raised.
template <class E>
std::string outcomeOf(Cursor& c, const E& out) {
    try {
        if (!c.fetchNext()) return "no row";
    } catch (const std::exception& e) {
        return std::string("raised ") + typeid(e).name();
    }
    return out.toString() + (out.isNull() ? " null" : "") + (out.isDirty() ? " dirty" : "");
}

// An output of an exact class (ENumber<long>, <unsigned long>, <int>,
// <double>, EString) is filled directly from a binary column, yet every
// value (integers of each width at the range limits, reals, texts, NULL,
// booleans) ends as in an output of a derived class, which takes the
// general way: the same value, null and dirty state, or the same refusal;
// in binary and in text results.
TEST_F(PgDriver, AnExactClassOutputEndsAsTheGeneralWayLeavesIt) {
    insert(1, 7, 2.5, "42");
    insert(2, -1, -0.0, "text");
    insert(3, 4294967296L, 1e300, "");
    insert(4, INT64_MAX, 3.0, "0.1");
    *a << "INSERT INTO v (id) VALUES (5)";
    // Beside BIGINT, DOUBLE PRECISION and TEXT: INTEGER, SMALLINT, REAL,
    // VARCHAR and BOOLEAN columns; with the numeric column in text.
    const std::string columns = "i, d, s, CAST(id * 1000 AS INTEGER), CAST(-id AS SMALLINT), CAST(id * 0.5 AS REAL), "
                                "CAST(s AS VARCHAR(9)), id > 2";
    const std::string selects[] = {"SELECT " + columns + " FROM v WHERE id = ?",
                                   "SELECT " + columns + ", n FROM v WHERE id = ?"};
    // Each column of every row into a fresh output of class E.
    auto outcomes = [&](const std::string& select, int column, auto tag) {
        using E = decltype(tag);
        std::string all;
        for (long id = 1; id <= 5; ++id) {
            E out;
            out.setDirty(false);
            CursorGuard c(*a, select);
            c->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
            c->addEnhancedOutParam(column, out, noMeta);
            c->execute();
            all += outcomeOf(*c, out) + " | ";
            c.finish();
        }
        return all;
    };
    for (const std::string& select : selects)
        for (int column = 1; column <= 8; ++column) {
            SCOPED_TRACE(select + " column " + std::to_string(column));
            EXPECT_EQ(outcomes(select, column, ENumber<long>()), outcomes(select, column, NotExact<ENumber<long>>()));
            EXPECT_EQ(outcomes(select, column, ENumber<unsigned long>()),
                      outcomes(select, column, NotExact<ENumber<unsigned long>>()));
            EXPECT_EQ(outcomes(select, column, ENumber<int>()), outcomes(select, column, NotExact<ENumber<int>>()));
            EXPECT_EQ(outcomes(select, column, ENumber<double>()),
                      outcomes(select, column, NotExact<ENumber<double>>()));
            EXPECT_EQ(outcomes(select, column, EString()), outcomes(select, column, NotExact<EString>()));
        }
}

TEST_F(PgDriver, RefillFillsOutputsBoundAfterTheFetchFromTheRowItStandsOn) {
    for (long id = 1; id <= 2; ++id) insert(id, id * 10, 0, "r" + std::to_string(id));
    long id = 0, i = 0;
    CursorGuard c(*a, "SELECT id, i FROM v ORDER BY id");
    c->addOutParam(1, &id, TypeDesc<long>::getType(), noMeta);
    c->execute();
    EXPECT_FALSE(c->refill()) << "before the first row";
    ASSERT_TRUE(c->fetchNext());
    c->addOutParam(2, &i, TypeDesc<long>::getType(), noMeta);
    ASSERT_TRUE(c->refill());
    EXPECT_EQ(i, 10);
    c->dropOutParams(2);
    ASSERT_TRUE(c->fetchNext());
    EXPECT_EQ(id, 2);
    EXPECT_EQ(i, 10) << "a dropped output is left alone";
    ASSERT_TRUE(c->fetchPrev());
    c->addOutParam(2, &i, TypeDesc<long>::getType(), noMeta);
    ASSERT_TRUE(c->refill());
    EXPECT_EQ(i, 10);
    ASSERT_TRUE(c->fetchNext());
    EXPECT_EQ(i, 20);
    EXPECT_FALSE(c->fetchNext());
    EXPECT_FALSE(c->refill()) << "past the last row";
    c.finish();
}

TEST_F(PgDriver, QuestionMarksInQuotesAndCommentsAreNoParameters) {
    insert(1, 1, 0, "?");
    insert(2, 2, 0, "b");
    insert(3, 3, 0, "a''?");
    std::string s = "b";
    // The escape string holds both escapes of a quote: one literal, a''?.
    CursorGuard c(*a, "SELECT count(*) FROM v /* ? */ WHERE s = ? OR s = '?' OR s = E'a''\\'?' -- ?\n");
    long n = 0;
    c->addInParam(1, &s, TypeDesc<std::string>::getType(), noMeta);
    c->addOutParam(1, &n, TypeDesc<long>::getType(), noMeta);
    c->execute();
    ASSERT_TRUE(c->fetchNext());
    EXPECT_EQ(n, 3);
    c.finish();
}

// The driver's tests beside an SQLite connection, for what both databases
// must answer alike.
class PgDriverBesideSqlite : public PgDriver {
protected:
    void SetUp() override {
        PgDriver::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        onSqlite.reset(sqliteDb.get().getConnection("sqlite"));
    }
    void TearDown() override {
        onSqlite.reset();
        PgDriver::TearDown();
    }

    // A text, how many inputs it takes and the row it gives with inputs v1,
    // v2, ...
    struct TextCase {
        const char* text;
        int inputs;
        Strings row;
    };

    // The row the text gives with `inputs` inputs v1, v2, ... (as texts).
    static Strings row(Connection& c, const char* text, int inputs) {
        std::vector<std::string> values, out(4);
        for (int i = 1; i <= inputs; ++i) values.push_back("v" + std::to_string(i));
        CursorGuard cur(c, text);
        for (int i = 0; i < inputs; ++i)
            cur->addInParam(i + 1, &values[static_cast<size_t>(i)], TypeDesc<std::string>::getType(), noMeta);
        cur->execute();
        size_t columns = 0;
        for (; columns < out.size(); ++columns) {
            try {
                cur->addOutParam(static_cast<int>(columns) + 1, &out[columns], TypeDesc<std::string>::getType(),
                                 noMeta);
            } catch (const ZorvIncorrectUsageException&) {
                break; // past the last column
            }
        }
        EXPECT_TRUE(cur->fetchNext());
        cur.finish();
        return Strings(out.begin(), out.begin() + static_cast<long>(columns));
    }

    zorvtest::TestDatabase sqliteDb{":memory:", false};
    std::unique_ptr<Connection> onSqlite;
};

// ?NNN names its parameter, as on SQLite: each text gives the same row on
// both databases with the same inputs, and both want as many inputs.
TEST_F(PgDriverBesideSqlite, NumberedParametersMeanWhatTheyMeanOnSqlite) {
    const TextCase cases[] = {
        {"SELECT ?1, ?1", 1, {"v1", "v1"}},
        {"SELECT ?2, ?1", 2, {"v2", "v1"}},
        {"SELECT ?2, ?1, ?", 3, {"v2", "v1", "v3"}},
        {"SELECT ?, ?1, ?", 2, {"v1", "v1", "v2"}},
        {"SELECT ?3, ?, ?1, ?2", 4, {"v3", "v4", "v1", "v2"}},
        {"SELECT ?1, '?2', ? /* ?3 */", 2, {"v1", "?2", "v2"}},
        // An input no parameter names is bound all the same.
        {"SELECT ?2", 2, {"v2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(row(*onSqlite, c.text, c.inputs), c.row);
        EXPECT_EQ(row(*a, c.text, c.inputs), c.row);
        for (Connection* conn : {onSqlite.get(), a.get()})
            EXPECT_THROW(row(*conn, c.text, c.inputs - 1), ZorvIncorrectUsageException)
                << (conn == a.get() ? "PostgreSQL" : "SQLite") << " ran with an input missing";
    }
}

// A text of several statements numbers its parameters through the whole
// text, as one statement's are: the k-th input goes to the k-th `?`
// whichever statement holds it, and ?NNN names input NNN in any of them.
// SQLite refuses such a text.
TEST_F(PgDriverBesideSqlite, ParametersAreNumberedThroughATextOfSeveralStatements) {
    insert(1, 0, 0, "x");
    *onSqlite << "CREATE TABLE v (s TEXT)";
    const TextCase cases[] = {
        {"UPDATE v SET s = ? || ?; SELECT ?, s FROM v", 3, {"v3", "v1v2"}},
        {"UPDATE v SET s = ?2 || ?1; SELECT ?, s FROM v", 3, {"v3", "v2v1"}},
        {"UPDATE v SET s = ?; SELECT ?1, s FROM v", 1, {"v1", "v1"}},
        {"UPDATE v SET s = ?2; SELECT ?, ?1, s FROM v", 3, {"v3", "v1", "v2"}},
        {"UPDATE v SET s = 'k'; SELECT ?, s FROM v", 1, {"v1", "k"}},
        {"UPDATE v SET s = ?; UPDATE v SET s = s || ?; SELECT s, ? FROM v", 3, {"v1v2", "v3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(row(*a, c.text, c.inputs), c.row);
        EXPECT_THROW(row(*a, c.text, c.inputs - 1), ZorvIncorrectUsageException) << "ran with an input missing";
        EXPECT_THROW(row(*onSqlite, c.text, c.inputs), ZorvIncorrectUsageException);
    }
}

// sqlNonQuery tells the rows its statements changed, as on SQLite: a write
// that returns rows (RETURNING) changed them too; a read changed none.
TEST_F(PgDriverBesideSqlite, SqlNonQueryTellsTheRowsChangedAsOnSqlite) {
    const struct {
        const char* statement;
        long changed;
    } cases[] = {
        {"CREATE TABLE w (x BIGINT)", 0},
        {"INSERT INTO w (x) VALUES (1), (2), (3)", 3},
        {"UPDATE w SET x = x + 10 WHERE x >= 2", 2},
        {"SELECT * FROM w", 0},
        {"INSERT INTO w (x) VALUES (4), (5) RETURNING x", 2},
        {"UPDATE w SET x = 0 WHERE x = 4 RETURNING x", 1},
        {"DELETE FROM w WHERE x = 0 RETURNING x", 1},
        {"INSERT INTO w (x) VALUES (6); INSERT INTO w (x) VALUES (7) RETURNING x", 2},
        {"CREATE TABLE copied AS SELECT * FROM w", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        EXPECT_EQ(onSqlite->sqlNonQuery(c.statement), c.changed) << "on SQLite";
        EXPECT_EQ(a->sqlNonQuery(c.statement), c.changed) << "on PostgreSQL";
    }
}

TEST_F(PgDriver, RefusesUnboundParametersNulCharactersAndValuesOutOfRange) {
    insert(1, 300, 0, "x");
    {
        CursorGuard c(*a, "SELECT i FROM v WHERE id = ?");
        EXPECT_THROW(c->execute(), ZorvIncorrectUsageException); // would quietly match nothing
    }
    EXPECT_THROW(a->sql(std::string("SELECT 1\0; DROP TABLE v", 24)), ZorvIncorrectUsageException);
    {
        CursorGuard c(*a, "UPDATE v SET s = ?");
        const std::string withNul("a\0b", 3);
        EXPECT_THROW(c->addInParam(1, &withNul, TypeDesc<std::string>::getType(), noMeta),
                     ZorvIncorrectUsageException);
        // An enhanced string's copy ends at the NUL: refused before it is cut.
        EString enhanced(withNul);
        EXPECT_THROW(c->addEnhancedInParam(1, enhanced, noMeta), ZorvIncorrectUsageException);
        EXPECT_THROW(c->execute(), ZorvIncorrectUsageException); // left unbound
    }
    {
        unsigned char small = 0;
        CursorGuard c(*a, "SELECT i FROM v");
        c->addOutParam(1, &small, TypeDesc<unsigned char>::getType(), noMeta);
        c->execute();
        // A stored value the output cannot take is bad data: the plain kind.
        EXPECT_EQ(zorvtest::refusalOf([&] { c->fetchNext(); })
                      .rfind("ZorvException: Column 1 holds a value out of the range of ", 0),
                  0u);
    }
    // A value refused when bound leaves its place unbound, also in a
    // statement from the pool whose last run bound it: the run is refused,
    // never made with the last run's value.
    for (int run = 0; run < 2; ++run) {
        CursorGuard c(*a, "UPDATE v SET i = i + 1 WHERE id = ?");
        const unsigned long id = run == 0 ? 1 : ULONG_MAX;
        if (run == 0) {
            c->addInParam(1, &id, TypeDesc<unsigned long>::getType(), noMeta);
            c->execute();
        } else {
            EXPECT_THROW(c->addInParam(1, &id, TypeDesc<unsigned long>::getType(), noMeta),
                         ZorvIncorrectUsageException);
            EXPECT_THROW(c->execute(), ZorvIncorrectUsageException);
        }
    }
    EXPECT_EQ(queryColumn(*a, "SELECT i FROM v"), Strings{"301"});
    EXPECT_EQ(queryCount(*a, "SELECT count(*) FROM v"), 1);
    // A long double past the double range would be stored as an infinity.
    {
        CursorGuard c(*a, "UPDATE v SET d = ?");
        const long double huge = -1e400L;
        ENumber<long double> eHuge(1e400L);
        EXPECT_THROW(c->addInParam(1, &huge, TypeDesc<long double>::getType(), noMeta), ZorvIncorrectUsageException);
        EXPECT_THROW(c->addEnhancedInParam(1, eHuge, noMeta), ZorvIncorrectUsageException);
    }
    EXPECT_EQ(queryColumn(*a, "SELECT d FROM v"), Strings{"0"});
}

TEST_F(PgDriver, AFailedStatementAbortsTheTransactionUntilRolledBack) {
    insert(1, 1, 0, "kept");
    a->setAutoCommit(false);
    const unsigned long endedBefore = a->getTransactionsEndedByDatabase();
    insert(2, 2, 0, "in the transaction");
    const std::string duplicate =
        thrownMessage<ZorvDuplicateKeyException>([&] { insert(1, 3, 0, "duplicate"); });
    EXPECT_NE(duplicate.find("SQLSTATE 23505"), std::string::npos) << duplicate;
    EXPECT_EQ(duplicate.find("duplicate\""), std::string::npos) << "no value in the message: " << duplicate;
    EXPECT_EQ(a->getTransactionsEndedByDatabase(), endedBefore + 1);
    const std::string refused = thrownMessage<ZorvException>([&] { queryCount(*a, "SELECT count(*) FROM v"); });
    EXPECT_NE(refused.find("SQLSTATE 25P02"), std::string::npos) << refused;
    EXPECT_THROW(a->commit(), ZorvException); // commits nothing: the transaction is gone
    EXPECT_EQ(queryColumn(*a, "SELECT s FROM v ORDER BY id"), Strings{"kept"});

    // A savepoint taken before the failure saves the rest of the transaction.
    insert(2, 2, 0, "before");
    a->savepoint("sp");
    EXPECT_THROW(insert(1, 3, 0, "duplicate"), ZorvDuplicateKeyException);
    a->rollbackToSavepoint("sp");
    insert(3, 3, 0, "after");
    a->commit();
    EXPECT_EQ(queryColumn(*b, "SELECT s FROM v ORDER BY id"), (Strings{"kept", "before", "after"}));
    EXPECT_THROW(a->savepoint("bad name"), ZorvIncorrectUsageException);
}

// A COMMIT the server refuses (here a deferred unique constraint checked at
// commit) rolls the whole transaction back: the connection counts it as
// ended by the database, as it counts an aborted one, so the caches above
// drop what they believe written; nothing of it is stored, and the
// connection goes on. Whether the commit comes from commit() or from
// switching auto-commit on.
TEST_F(PgDriver, ACommitTheServerRefusesCountsItsTransactionAsEnded) {
    *a << "CREATE TABLE u (k BIGINT UNIQUE DEFERRABLE INITIALLY DEFERRED)";
    const struct {
        const char* name;
        void (*end)(Connection&);
    } endings[] = {
        {"commit", [](Connection& c) { c.commit(); }},
        {"auto-commit on", [](Connection& c) { c.setAutoCommit(true); }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        a->setAutoCommit(false);
        const unsigned long endedBefore = a->getTransactionsEndedByDatabase();
        insert(1, 1, 0, "lost");
        *a << "INSERT INTO u (k) VALUES (7)";
        *a << "INSERT INTO u (k) VALUES (7)"; // refused only at commit
        const std::string refused = thrownMessage<ZorvDuplicateKeyException>([&] { ending.end(*a); });
        EXPECT_NE(refused.find("SQLSTATE 23505"), std::string::npos) << refused;
        EXPECT_EQ(a->getTransactionsEndedByDatabase(), endedBefore + 1) << "the transaction went unnoticed";
        EXPECT_EQ(queryCount(*b, "SELECT count(*) FROM v"), 0);
        EXPECT_EQ(queryCount(*b, "SELECT count(*) FROM u"), 0);
        a->rollback(); // nothing left to roll back
        EXPECT_EQ(a->getTransactionsEndedByDatabase(), endedBefore + 1);
        a->setAutoCommit(true);
        insert(2, 2, 0, "kept");
        EXPECT_EQ(queryColumn(*b, "SELECT s FROM v"), Strings{"kept"});
        *a << "DELETE FROM v";
    }
}

// COPY talks to the client in a protocol of its own, which neither a script
// nor a cursor speaks: each is refused with the server's words (the copy
// ended at once, nothing read or written), never left hanging or leaving
// the connection stuck in the copy, and the connection goes on.
TEST_F(PgDriver, ACopyThroughTheClientIsRefusedAndTheConnectionGoesOn) {
    zorvtest::Watchdog watchdog(60);
    insert(1, 5, 0.5, "x");
    const std::pair<const char*, std::function<void()>> copies[] = {
        {"a script copying out", [&] { *a << "COPY v TO STDOUT"; }},
        {"a script copying in", [&] { *a << "COPY v FROM STDIN"; }},
        {"a cursor copying out", [&] {
             CursorGuard c(*a, "COPY v TO STDOUT");
             c->execute();
         }},
        {"a cursor copying in", [&] {
             CursorGuard c(*a, "COPY v FROM STDIN");
             c->execute();
         }},
        {"a cursor led by a copy", [&] {
             CursorGuard c(*a, "COPY v TO STDOUT; SELECT 1");
             c->execute();
         }},
        {"a cursor ending in a copy", [&] {
             CursorGuard c(*a, "SELECT 1; COPY v FROM STDIN");
             c->execute();
         }},
    };
    for (const bool autoCommit : {true, false}) {
        a->setAutoCommit(autoCommit);
        for (const auto& copy : copies) {
            SCOPED_TRACE(std::string(copy.first) + (autoCommit ? ", auto-commit on" : ", auto-commit off"));
            EXPECT_THROW(copy.second(), ZorvException);
            a->rollback();
            EXPECT_EQ(queryCount(*a, "SELECT count(*) FROM v"), 1);
            insert(2, 6, 0, "after");
            a->commit();
            EXPECT_EQ(queryCount(*b, "SELECT count(*) FROM v"), 2);
            *a << "DELETE FROM v WHERE id = 2";
            a->commit();
        }
    }
}

// A cursor goes back only to the connection that lent it, either way, and
// only once; the refused give-back leaves it usable. Savepoint names are
// quoted, so a keyword is a name like any other.
TEST_F(PgDriver, CursorsGoBackOnlyToTheirConnectionAndSavepointNamesAreQuoted) {
    insert(1, 5, 0.5, "x");
    Cursor* c = a->sql("SELECT i FROM v WHERE id = ?");
    long id = 1, got = 0;
    c->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
    c->addOutParam(1, &got, TypeDesc<long>::getType(), noMeta);
    EXPECT_THROW(b->closeAndReturnCursor(c), ZorvIncorrectUsageException);
    EXPECT_THROW(b->returnCursor(c), ZorvIncorrectUsageException);
    c->execute();
    ASSERT_TRUE(c->fetchNext());
    EXPECT_EQ(got, 5);
    a->closeAndReturnCursor(c);
    EXPECT_THROW(a->closeAndReturnCursor(c), ZorvIncorrectUsageException);

    a->savepoint("select");
    *a << "UPDATE v SET i = 6 WHERE id = 1";
    a->rollbackToSavepoint("select");
    a->commit();
    EXPECT_EQ(queryColumn(*b, "SELECT i FROM v"), Strings{"5"});
}

TEST_F(PgDriver, AutoCommitOffKeepsWritesToTheTransaction) {
    a->setAutoCommit(false);
    insert(1, 1, 0, "x");
    EXPECT_EQ(queryCount(*b, "SELECT count(*) FROM v"), 0);
    a->rollback();
    insert(2, 2, 0, "y");
    a->commit();
    EXPECT_EQ(queryColumn(*b, "SELECT s FROM v"), Strings{"y"});
    insert(3, 3, 0, "z");
    a->setAutoCommit(true); // commits what is open
    EXPECT_EQ(queryCount(*b, "SELECT count(*) FROM v"), 2);
    a->close(); // closing rolls back; a closed connection refuses work
    EXPECT_THROW(a->sqlNonQuery("SELECT 1"), ZorvInvalidStateException);
    a->open();
    EXPECT_EQ(queryCount(*a, "SELECT count(*) FROM v"), 2);
}

// With auto-commit off, a transaction the application begins itself is its
// own to end, whatever stands before its BEGIN (a comment, as a script's
// statement often starts): its ROLLBACK leaves the connection working.
TEST_F(PgDriver, ABeginAfterACommentOpensTheApplicationsOwnTransaction) {
    for (const char* begin : {"BEGIN", "-- undone below\nBEGIN", "/* a */ /* b */ start transaction",
                              "\t/* a\n */ -- b\n BEGIN"}) {
        SCOPED_TRACE(begin);
        a->setAutoCommit(false);
        *a << begin;
        insert(1, 1, 0, "x");
        *a << "ROLLBACK";
        EXPECT_NO_THROW(a->commit());
        EXPECT_EQ(queryCount(*a, "SELECT count(*) FROM v"), 0);
        a->setAutoCommit(true);
    }
}

// A close of the connection by another thread while a write unit is under
// way rolls the unit's statements back with its transaction (or the
// application's, around the unit's savepoint): the unit's end reports a
// failure, also when the connection was opened again before it. On the
// reopened connection, a statement of the unit's thread before that end is
// refused as well, rather than committed on its own as part of a write
// reported failed; another thread's statement runs. The next unit is kept
// as usual.
TEST_F(PgDriver, AWriteUnitClosedUnderItsWriterEndsAsAFailure) {
    const struct {
        const char* name;
        bool autoCommit, reopened;
    } cases[] = {
        {"its own transaction", true, false},
        {"its own transaction, reopened before its end", true, true},
        {"a savepoint in the application's transaction", false, false},
        {"a savepoint, reopened before its end", false, true},
    };
    long id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a->setAutoCommit(c.autoCommit);
        a->beginWriteUnit(false);
        insert(++id, 1, 0, "written in the unit");
        std::thread([&] { a->close(); }).join();
        if (c.reopened) {
            a->open();
            EXPECT_NE(thrownMessage<ZorvException>([&] { insert(++id, 3, 0, "after the reopen"); })
                          .find("closed during the write"),
                      std::string::npos);
            EXPECT_NE(thrownMessage<ZorvException>([&] { *a << "DELETE FROM v"; }).find("closed during the write"),
                      std::string::npos);
            long seen = -1;
            std::thread([&] { seen = queryCount(*a, "SELECT count(*) FROM v"); }).join();
            EXPECT_EQ(seen, 0) << "another thread's statement runs";
        }
        EXPECT_NE(thrownMessage<ZorvException>([&] { a->endWriteUnit(true); }).find("closed during the write"),
                  std::string::npos);
        EXPECT_EQ(queryCount(*b, "SELECT count(*) FROM v"), 0);

        if (!c.reopened) a->open();
        a->beginWriteUnit(false);
        insert(++id, 2, 0, "the next unit");
        EXPECT_NO_THROW(a->endWriteUnit(true));
        EXPECT_EQ(queryCount(*b, "SELECT count(*) FROM v"), 1);
        *b << "DELETE FROM v";
    }
}

// The server's id for a connection's session.
long backendPid(Connection& c) { return queryCount(c, "SELECT pg_backend_pid()"); }

// Until the session `pid` waits for a lock: the server shows it, no guessing
// at how long it takes.
void awaitLockWait(Connection& watcher, long pid) {
    while (queryCount(watcher, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = " +
                                   std::to_string(pid)) == 0)
        std::this_thread::yield();
}

// After the transaction the server gave up is rolled back, the connection
// writes and commits again.
void expectUsableAfterRollback(Connection& c, Connection& other, long id) {
    c.rollback();
    c.sqlNonQuery("UPDATE v SET s = 'after' WHERE id = " + std::to_string(id));
    c.commit();
    EXPECT_EQ(queryColumn(other, "SELECT s FROM v WHERE id = " + std::to_string(id)), Strings{"after"});
}

// Two SERIALIZABLE transactions each read both rows and change a different
// one (a write skew): the server refuses one of them, which the caller sees
// as a ZorvException with the server's message and SQLSTATE 40001.
TEST_F(PgDriver, ASerializationFailureRaisesWithItsStateAndTheConnectionGoesOn) {
    insert(1, 50, 0, "x");
    insert(2, 50, 0, "y");
    for (Connection* c : {a.get(), b.get()}) {
        c->setAutoCommit(false);
        c->sqlNonQuery("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
        EXPECT_EQ(queryCount(*c, "SELECT sum(i) FROM v"), 100);
    }
    *a << "UPDATE v SET i = i - 100 WHERE id = 1";
    a->commit();
    const std::string refused = thrownMessage<ZorvException>([&] {
        *b << "UPDATE v SET i = i - 100 WHERE id = 2";
        b->commit();
    });
    EXPECT_NE(refused.find("could not serialize access"), std::string::npos) << refused;
    EXPECT_NE(refused.find("SQLSTATE 40001"), std::string::npos) << refused;
    expectUsableAfterRollback(*b, *a, 2);
    EXPECT_EQ(queryColumn(*a, "SELECT i FROM v ORDER BY id"), (Strings{"-50", "50"})) << "b's change was not kept";
}

// Two transactions lock two rows in opposite orders: the server breaks the
// deadlock by failing one of them with SQLSTATE 40P01 and its message, the
// other goes on, and the failed one's connection works after rollback.
TEST_F(PgDriver, ADeadlockRaisesWithItsStateOnOneSideAndTheOtherProceeds) {
    zorvtest::Watchdog watchdog(60);
    insert(1, 1, 0, "x");
    insert(2, 2, 0, "y");
    a->setAutoCommit(false);
    b->setAutoCommit(false);
    *a << "UPDATE v SET i = 10 WHERE id = 1";
    *b << "UPDATE v SET i = 20 WHERE id = 2";
    const long aPid = backendPid(*a);
    std::string fromA;
    std::thread second([&] { fromA = thrownMessage<ZorvException>([&] { *a << "UPDATE v SET i = 10 WHERE id = 2"; }); });
    std::unique_ptr<Connection> watcher(testDb->get().getConnection("watcher"));
    awaitLockWait(*watcher, aPid);
    const std::string fromB = thrownMessage<ZorvException>([&] { *b << "UPDATE v SET i = 20 WHERE id = 1"; });
    second.join();

    const bool aFailed = fromA != "<nothing thrown>";
    const std::string& failure = aFailed ? fromA : fromB;
    EXPECT_NE(failure.find("deadlock detected"), std::string::npos) << failure;
    EXPECT_NE(failure.find("SQLSTATE 40P01"), std::string::npos) << failure;
    EXPECT_EQ(aFailed ? fromB : fromA, "<nothing thrown>") << "both sides failed";
    Connection& winner = aFailed ? *b : *a;
    winner.commit();
    const std::string won = aFailed ? "20" : "10";
    EXPECT_EQ(queryColumn(*watcher, "SELECT i FROM v ORDER BY id"), (Strings{won, won}));
    expectUsableAfterRollback(aFailed ? *a : *b, *watcher, 1);
}

// Prepared statements belong to their connection: a text is prepared on the
// server once and its statement kept while the connection lives, a cursor
// given back is lent again for the same text, and only as many idle
// statements per text as the pool keeps stay on the server.
// A kept statement that no longer fits the database (a column added to the
// table it reads, so the server refuses its plan of another result type; or
// the session's statements deallocated) fails once; it is not lent again:
// the next run of the text prepares it afresh (and reads the new columns),
// as SQLite's statements do.
TEST_F(PgDriver, AKeptStatementThatNoLongerFitsIsPreparedAfresh) {
    insert(1, 5, 0.5, "x");
    const std::string text = "SELECT * FROM v WHERE id = ?";
    // The result columns of the text's run, counted by binding outputs.
    auto columns = [&]() -> int {
        long id = 1;
        int count = 0;
        CursorGuard c(*a, text);
        c->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
        c->execute();
        for (std::string value;; ++count) {
            try {
                c->addOutParam(count + 1, &value, TypeDesc<std::string>::getType(), noMeta);
            } catch (const ZorvIncorrectUsageException&) {
                break; // past the last column
            }
        }
        c.finish();
        return count;
    };
    EXPECT_EQ(columns(), 5);
    const struct {
        const char* name;
        std::function<void()> change;
        int columns;
    } changes[] = {
        {"a column added", [&] { *b << "ALTER TABLE v ADD COLUMN extra BIGINT"; }, 6},
        {"the session's statements deallocated", [&] { *a << "DEALLOCATE ALL"; }, 6},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        change.change();
        try {
            columns();
        } catch (const ZorvException&) {
            // The kept statement may fail this once.
        }
        EXPECT_EQ(columns(), change.columns) << "the kept statement was lent again";
        EXPECT_EQ(columns(), change.columns);
    }
}

TEST_F(PgDriver, StatementsArePreparedOncePerTextAndKeptByTheirConnection) {
    insert(1, 5, 0, "x");
    const std::string text = "SELECT i FROM v WHERE id = ?";
    // Statements of the text prepared in c's session, and in all.
    auto preparedOf = [](Connection& c) {
        return queryCount(c, "SELECT count(*) FROM pg_prepared_statements WHERE statement = "
                             "'SELECT i FROM v WHERE id = $1'");
    };
    auto preparedInAll = [](Connection& c) { return queryCount(c, "SELECT count(*) FROM pg_prepared_statements"); };
    auto run = [&](Connection& c) {
        long id = 1, i = 0;
        CursorGuard cur(c, text);
        cur->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
        cur->addOutParam(1, &i, TypeDesc<long>::getType(), noMeta);
        cur->execute();
        EXPECT_TRUE(cur->fetchNext());
        EXPECT_EQ(i, 5);
        cur.finish();
    };
    EXPECT_EQ(preparedOf(*a), 0);
    run(*a);
    EXPECT_EQ(preparedOf(*a), 1);
    const long before = preparedInAll(*a);
    run(*a);
    run(*a);
    EXPECT_EQ(preparedOf(*a), 1) << "the text was prepared again";
    EXPECT_EQ(preparedInAll(*a), before) << "running a kept text prepared something";
    EXPECT_EQ(preparedOf(*b), 0) << "another connection's session holds it";

    Cursor* lent = a->sql(text);
    a->returnCursor(lent);
    Cursor* again = a->sql(text);
    EXPECT_EQ(again, lent) << "the cursor given back was not lent again";
    // Cursors open at once each hold a statement; given back, the pool keeps
    // a few per text and lets the server drop the rest.
    std::vector<Cursor*> open{again};
    while (open.size() < SqlConnection::maxIdlePerText + 2) open.push_back(a->sql(text));
    EXPECT_EQ(preparedOf(*a), static_cast<long>(open.size()));
    for (Cursor* c : open) a->returnCursor(c);
    EXPECT_EQ(preparedOf(*a), static_cast<long>(SqlConnection::maxIdlePerText));
    run(*a);
    EXPECT_EQ(preparedOf(*a), static_cast<long>(SqlConnection::maxIdlePerText));
}

// Every allocation of lending a cursor for a new text of two statements (a
// lead and the last one) in turn fails: what the server prepared for it is
// let go again, so a failure leaves no statement in the session.
TEST_F(PgDriver, RunningOutOfMemoryWhilePreparingLeavesNothingPrepared) {
    const std::string text = "SELECT 1; SELECT i FROM v WHERE id = ?";
    const auto prepared = [&] {
        return queryCount(*a, "SELECT count(*) FROM pg_prepared_statements WHERE statement IN "
                              "('SELECT 1', ' SELECT i FROM v WHERE id = $1')");
    };
    for (long attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 100000);
        zorvtest::failAllocationAfter(attempt);
        try {
            Cursor* cursor = a->sql(text);
            const bool allPassed = zorvtest::disarmAllocationFailure();
            a->returnCursor(cursor);
            EXPECT_EQ(prepared(), 2);
            if (allPassed) break;
        } catch (const std::exception&) {
            zorvtest::disarmAllocationFailure();
            EXPECT_EQ(prepared(), 0) << "allocation " << attempt;
        }
    }
}

// A statement the connection lets go leaves the server also when it cannot
// be deallocated at once: inside an aborted transaction, which refuses every
// statement but its end, or inside one that goes on, which a DEALLOCATE the
// server refuses (the statement gone with DEALLOCATE ALL) would abort.
TEST_F(PgDriver, StatementsLetGoLeaveTheServerAndNeverAbortTheTransaction) {
    insert(1, 5, 0, "x");
    const std::string text = "SELECT i FROM v WHERE id = ?";
    auto preparedOf = [&](const std::string& numbered) {
        return queryCount(*a, "SELECT count(*) FROM pg_prepared_statements WHERE statement = '" + numbered + "'");
    };
    // More cursors of the text than the pool keeps, lent at once.
    auto lendPastThePool = [&] {
        std::vector<Cursor*> lent;
        while (lent.size() < SqlConnection::maxIdlePerText + 1) lent.push_back(a->sql(text));
        return lent;
    };
    for (const bool autoCommit : {true, false}) {
        SCOPED_TRACE(autoCommit ? "auto-commit on" : "auto-commit off");
        a->setAutoCommit(autoCommit);
        a->savepoint("open"); // a transaction in either mode

        // A script whose second statement the server refuses to prepare
        // lets the first go.
        EXPECT_THROW(a->sql("SELECT 'lead'; SELECT * FROM nosuch"), ZorvException);
        a->rollback();
        EXPECT_EQ(preparedOf("SELECT ''lead''"), 0) << "the lead of a refused script stayed prepared";

        // The pool lets one go after the transaction was aborted.
        a->savepoint("open");
        std::vector<Cursor*> lent = lendPastThePool();
        EXPECT_THROW(insert(1, 1, 0, "duplicate"), ZorvDuplicateKeyException);
        for (Cursor* c : lent) a->returnCursor(c);
        a->rollback();
        EXPECT_EQ(preparedOf("SELECT i FROM v WHERE id = $1"), static_cast<long>(SqlConnection::maxIdlePerText))
            << "a statement let go in an aborted transaction stayed prepared";
    }

    // Inside a transaction that goes on, the one the pool lets go leaves the
    // server at once: a long transaction does not gather them.
    a->setAutoCommit(false);
    std::vector<Cursor*> lent = lendPastThePool();
    for (Cursor* c : lent) a->returnCursor(c);
    EXPECT_EQ(preparedOf("SELECT i FROM v WHERE id = $1"), static_cast<long>(SqlConnection::maxIdlePerText));
    a->commit();

    // The pool lets one go whose statement the session dropped: the
    // transaction goes on. (Its writes run as scripts: the kept INSERT went
    // with DEALLOCATE ALL too.)
    lent = lendPastThePool();
    *a << "DEALLOCATE ALL";
    *a << "INSERT INTO v (id, i, d, s) VALUES (2, 2, 0, 'before')";
    for (Cursor* c : lent) a->returnCursor(c);
    *a << "INSERT INTO v (id, i, d, s) VALUES (3, 3, 0, 'after')";
    a->commit();
    EXPECT_EQ(queryColumn(*b, "SELECT s FROM v ORDER BY id"), (Strings{"x", "before", "after"}));
}

// The shared fixture's schema beside the driver tests' table.
class PgMapping : public PgDriver {
protected:
    void SetUp() override {
        PgDriver::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        zorvtest::runScript(*a, ScriptsGenerator::getDbCreateScript(testDb->get().getDriver()));
    }

    OidType storedPerson(int age) {
        app::Person p;
        p.age = age;
        p.name = std::string("P");
        PersIdentification id(TypeDesc<app::Person>::getType());
        id.initIdentity(*a, p);
        id.insert(*a, p);
        return p.oid;
    }
};

TEST_F(PgMapping, ObjectIdsComeFromSequencesThatRollbacksDoNotRewind) {
    a->setAutoCommit(false);
    const OidType first = DbTypeManager::getNextOid(*a);
    a->rollback();
    const OidType second = DbTypeManager::getNextOid(*b);
    EXPECT_GT(second.get(), first.get());
}

// Ids are drawn a block at a time, one statement per block, and kept for
// every connection of the database object.
TEST_F(PgMapping, IdsAreDrawnInBlocksSharedByTheDatabasesConnections) {
    testDb->get().getDriver()["db.sequence.blockSize"].setIntValue(5);
    std::set<unsigned long> ids;
    for (int i = 0; i < 6; ++i) {
        ids.insert(DbTypeManager::getNextOid(*a).get());
        ids.insert(DbTypeManager::getNextOid(*b).get());
    }
    EXPECT_EQ(ids.size(), 12u);
    EXPECT_EQ(*ids.begin(), 1u);
    EXPECT_EQ(*ids.rbegin(), 12u); // handed out lowest first
    // Three blocks of five drawn from the sequence, the last one partly used.
    EXPECT_EQ(queryColumn(*a, "SELECT last_value FROM \"ZORV_oid_SEQ\""), Strings{"15"});
    EXPECT_EQ(queryColumn(*a, "SELECT last_value FROM \"ZORV_serial_SEQ\""), Strings{"1"}); // not yet called
}

TEST_F(PgMapping, TwoDatabaseObjectsOnOneSchemaNeverHandOutTheSameId) {
    std::unique_ptr<Database> other(testDb->openAgain());
    for (Database* d : {&testDb->get(), other.get()}) d->getDriver()["db.sequence.blockSize"].setIntValue(3);
    std::unique_ptr<Connection> c(other->getConnection("c"));
    a->setAutoCommit(false);
    std::set<unsigned long> ids;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(ids.insert(DbTypeManager::getNextSerialId(*a).get()).second);
        EXPECT_TRUE(ids.insert(DbTypeManager::getNextSerialId(*c).get()).second);
        if (i % 3 == 0) a->rollback(); // blocks drawn inside stay drawn
    }
}

TEST_F(PgMapping, IdsAreDrawnOnTheDatabasesOwnConnectionsOnly) {
    std::unique_ptr<Database> other(testDb->openAgain());
    std::unique_ptr<Connection> c(other->getConnection("c"));
    const IdSequenceFeature& ids = testDb->get().getDriver().getFeature<IdSequenceFeature>();
    EXPECT_THROW(ids.nextValue(*c, IdSequenceFeature::OBJECT_ID), ZorvIncorrectUsageException);
    EXPECT_EQ(ids.nextValue(*a, IdSequenceFeature::OBJECT_ID), 1u);
}

TEST_F(PgMapping, ABlockSizeBelowOneIsRefused) {
    testDb->get().getDriver()["db.sequence.blockSize"].setIntValue(0);
    EXPECT_THROW(DbTypeManager::getNextOid(*a), ZorvIncorrectUsageException);
}

TEST_F(PgMapping, ObjectTypesAreTablesInheritingTheirParents) {
    EXPECT_EQ(queryColumn(*a, "SELECT inhparent::regclass::text FROM pg_inherits WHERE inhrelid = '\"tCircle\"'::regclass"),
              Strings{"\"tShape\""});
    app::Circle c;
    c.color = std::string("red");
    c.radius = 2.0;
    PersIdentification id(TypeDesc<app::Circle>::getType());
    id.initIdentity(*a, c);
    id.insert(*a, c);
    // The circle's row is the shape table's too, and only stored once.
    EXPECT_EQ(queryColumn(*a, "SELECT \"color\" FROM \"tShape\""), Strings{"red"});
    EXPECT_EQ(queryCount(*a, "SELECT count(*) FROM ONLY \"tShape\""), 0);
}

// One object's write is one unit: a statement of it that the server refuses
// (here a CHECK on the last of three tables) undoes the unit's other
// statements, the serial id's claim included, and leaves the application's
// transaction usable, so a retry is neither refused as stale nor as aborted.
TEST_F(PgMapping, AFailedWriteUndoesItsOtherStatementsAndTheTransactionGoesOn) {
    *a << "ALTER TABLE \"Employee\" ADD CHECK (\"salary\" >= 0)";
    for (const bool autoCommit : {true, false}) {
        SCOPED_TRACE(autoCommit ? "auto-commit on" : "auto-commit off");
        a->setAutoCommit(autoCommit);
        const OidType earlier = storedPerson(30); // in the transaction, with auto-commit off

        app::Employee refused;
        refused.name = std::string("refused");
        refused.salary = -1.0;
        PersIdentification refusedId(TypeDesc<app::Employee>::getType());
        refusedId.initIdentity(*a, refused);
        EXPECT_THROW(refusedId.insert(*a, refused), ZorvException);

        app::Employee e;
        e.name = std::string("e");
        e.salary = 10.0;
        PersIdentification id(TypeDesc<app::Employee>::getType());
        id.initIdentity(*a, e);
        id.insert(*a, e);
        const auto serial = e.serialId.get();
        e.salary = -5.0;
        EXPECT_THROW(id.update(*a, e), ZorvException);
        EXPECT_EQ(e.serialId.get(), serial);
        e.salary = 20.0;
        EXPECT_NO_THROW(id.update(*a, e)); // neither stale nor in an aborted transaction
        a->commit();

        for (const char* table : {"OidObject", "Person", "Employee"})
            EXPECT_EQ(queryCount(*b, std::string("SELECT count(*) FROM \"") + table + "\" WHERE \"OID\" = " +
                                         refused.oid.toString()),
                      0)
                << "a row of the refused insert in " << table;
        EXPECT_EQ(queryColumn(*b, "SELECT \"salary\" FROM \"Employee\" WHERE \"OID\" = " + e.oid.toString()),
                  Strings{"20"});
        EXPECT_EQ(queryCount(*b, "SELECT count(*) FROM \"Person\" WHERE \"OID\" = " + earlier.toString()), 1);
    }
}

TEST_F(PgMapping, NowaitRaisesAtOnceAndALockingLoadWaitsForTheCommit) {
    zorvtest::Watchdog watchdog(60);
    const OidType oid = storedPerson(40);
    a->setAutoCommit(false);
    b->setAutoCommit(false);
    PersIdentification id(TypeDesc<app::Person>::getType(), oid, false);
    std::unique_ptr<DatabaseObject> held(id.load(*a, true, true)); // a locks the rows

    const std::string conflict = thrownMessage<ZorvException>([&] { delete id.load(*b, false, true); });
    EXPECT_NE(conflict.find("SQLSTATE 55P03"), std::string::npos) << conflict;
    b->rollback();

    int seenAge = 0;
    const long bPid = backendPid(*b);
    std::thread waiter([&] {
        std::unique_ptr<DatabaseObject> o(id.load(*b, true, true));
        seenAge = static_cast<app::Person&>(*o).age.get();
        b->commit();
    });
    // Until b waits for a's lock (not any other session's wait: tests run
    // side by side on the server).
    std::unique_ptr<Connection> watcher(testDb->get().getConnection("watcher"));
    awaitLockWait(*watcher, bPid);
    a->sqlNonQuery("UPDATE \"Person\" SET \"age\" = 41 WHERE \"OID\" = " + oid.toString());
    a->commit();
    waiter.join();
    EXPECT_EQ(seenAge, 41); // it proceeded after the commit and read what a committed
}

// The lock and the read of a locking load travel together; a lock that
// fails stops the read and leaves the connection ready for the next
// statement, with auto-commit on as well.
TEST_F(PgMapping, AFailedLockingLoadLeavesTheConnectionReady) {
    const OidType oid = storedPerson(40);
    a->setAutoCommit(false);
    PersIdentification id(TypeDesc<app::Person>::getType(), oid, false);
    std::unique_ptr<DatabaseObject> held(id.load(*a, true, true));
    for (int i = 0; i < 2; ++i) {
        const std::string conflict = thrownMessage<ZorvException>([&] { delete id.load(*b, false, true); });
        EXPECT_NE(conflict.find("SQLSTATE 55P03"), std::string::npos) << conflict;
        EXPECT_EQ(queryCount(*b, "SELECT count(*) FROM \"Person\""), 1);
    }
    a->commit();
    std::unique_ptr<DatabaseObject> now(id.load(*b, false, true));
    EXPECT_EQ(static_cast<app::Person&>(*now).age.get(), 40);
    const OidType missing(oid.get() + 1000);
    EXPECT_THROW(delete PersIdentification(TypeDesc<app::Person>::getType(), missing, false).load(*b, true, true),
                 ZorvNotFoundException);
}

TEST(PgDatabase, TheConnectionStringIsNeverShown) {
    SKIP_WITHOUT_DATABASE(true);
    std::string conninfo = std::getenv("ZORV_PG");
    const std::string secret = "Wr0ngSecret";
    const size_t at = conninfo.find("password=");
    if (at != std::string::npos) conninfo.erase(at);
    conninfo += " password=" + secret + " connect_timeout=10";
    PgDatabase db(conninfo);
    EXPECT_EQ(db.describe().find(secret), std::string::npos);
    EXPECT_NE(db.describe().find("database "), std::string::npos);
    const std::string refused = thrownMessage<ZorvException>([&] { delete db.getConnection("login"); });
    EXPECT_NE(refused, "<nothing thrown>");
    EXPECT_EQ(refused.find(secret), std::string::npos) << refused;
    EXPECT_NE(refused.find(db.describe()), std::string::npos) << refused;

    const std::string unreadable =
        thrownMessage<ZorvIncorrectUsageException>([&] { PgDatabase bad("host=x password=" + secret + " ="); });
    EXPECT_NE(unreadable, "<nothing thrown>");
    EXPECT_EQ(unreadable.find(secret), std::string::npos) << unreadable;
}

// As on SQLite, a database destroyed before its connections ends them
// through their link: the open transaction rolled back, an ERROR naming the
// host and database (never the connection string), and the connections
// refusing use, getDatabase and getDriver included.
TEST(PgDatabase, DestroyedBeforeItsConnectionsEndsThemAndLeavesThemRefusingUse) {
    SKIP_WITHOUT_DATABASE(true);
    zorvtest::TestDatabase data(":memory:", true);
    std::unique_ptr<Database> db(data.openAgain());
    const std::string name = static_cast<PgDatabase&>(*db).describe();
    std::unique_ptr<Connection> writer(db->getConnection("writer"));
    std::unique_ptr<Connection> closed(db->getConnection("closed"));
    *writer << "CREATE TABLE t (id BIGINT PRIMARY KEY)";
    *writer << "INSERT INTO t VALUES (1)";
    writer->setAutoCommit(false);
    *writer << "INSERT INTO t VALUES (2)";
    closed->close();
    Cursor* lent = writer->sql("SELECT id FROM t");
    lent->execute();

    const std::string logFile = "/tmp/zorv_pg_destroyed_first_" + std::to_string(getpid()) + ".log";
    const std::string log = zorvtest::logOf(logFile, [&] { db.reset(); });
    std::remove(logFile.c_str());
    EXPECT_NE(log.find("Database " + name + " destroyed while 1 of its connections were still open"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("'writer' closed with an open transaction"), std::string::npos) << log;
    const std::string conninfo = std::getenv("ZORV_PG");
    const size_t password = conninfo.find("password=");
    if (password != std::string::npos) {
        const std::string secret = conninfo.substr(password + 9, conninfo.find(' ', password) - password - 9);
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }

    for (Connection* c : {writer.get(), closed.get()}) zorvtest::expectOrphaned(*c, name);
    EXPECT_THROW(lent->fetchNext(), ZorvInvalidStateException); // its result went with the session
    writer->returnCursor(lent);
    writer.reset();
    closed.reset();

    std::unique_ptr<Connection> check(data.get().getConnection("check"));
    EXPECT_EQ(queryColumn(*check, "SELECT id FROM t"), Strings{"1"});
}

} // namespace
