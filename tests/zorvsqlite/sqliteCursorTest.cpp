// Values through the SQLite cursor: every plain and enhanced type in and
// out, NULL, range and length refusals, moving back and forth in a result.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>
#include <memory>
#include <string>

#include "sqliteTestSupport.h"
#include "support/numberOutput.h"
#include "support/refusal.h"
#include "zorv/cache/failingAllocations.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvdb/cursorGuard.h"
#include "zorvdb/outputLayout.h"
#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/enhancedString.h"
#include "zorvsqlite/sqliteDatabase.h"

using namespace zorv;
using zorvtest::queryLong;

namespace {

const MetadataHolder& noMeta = MetadataHolder::emptyMeta;

class SqliteCursorTest : public ::testing::Test {
protected:
    void SetUp() override {
        conn.reset(db.getConnection("cursor test"));
        *conn << "CREATE TABLE v(id INTEGER PRIMARY KEY, x)";
    }

    // Inserts (id, value) through a bind callback.
    void insert(long id, const std::function<void(Cursor&)>& bindValue) {
        CursorGuard c(*conn, "INSERT INTO v(id, x) VALUES(?, ?)");
        c->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
        bindValue(*c);
        c->execute();
        c.finish();
    }

    // Reads x of row id through a bind callback; false when there is no row.
    bool select(long id, const std::function<void(Cursor&)>& bindTarget) {
        CursorGuard c(*conn, "SELECT x FROM v WHERE id = ?");
        c->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
        bindTarget(*c);
        c->execute();
        bool found = c->fetchNext();
        c.finish();
        return found;
    }

    template <class T>
    void expectPlainRoundTrip(T value) {
        SCOPED_TRACE(TypeDesc<T>::getType().getName());
        *conn << "DELETE FROM v";
        insert(1, [&](Cursor& c) { c.addInParam(2, &value, TypeDesc<T>::getType(), noMeta); });
        T out{};
        ASSERT_TRUE(select(1, [&](Cursor& c) { c.addOutParam(1, &out, TypeDesc<T>::getType(), noMeta); }));
        EXPECT_EQ(out, value);
    }

    SqliteDatabase db{":memory:"};
    std::unique_ptr<Connection> conn;
};

TEST_F(SqliteCursorTest, EveryPlainTypeRoundTrips) {
    expectPlainRoundTrip<bool>(true);
    expectPlainRoundTrip<char>('\xf0');
    expectPlainRoundTrip<unsigned char>(UCHAR_MAX);
    expectPlainRoundTrip<signed char>(SCHAR_MIN);
    expectPlainRoundTrip<short>(SHRT_MIN);
    expectPlainRoundTrip<unsigned short>(USHRT_MAX);
    expectPlainRoundTrip<int>(INT_MIN);
    expectPlainRoundTrip<unsigned int>(UINT_MAX);
    expectPlainRoundTrip<long>(LONG_MIN);
    expectPlainRoundTrip<unsigned long>(static_cast<unsigned long>(INT64_MAX));
    expectPlainRoundTrip<float>(-1.25e-30f);
    expectPlainRoundTrip<double>(DBL_MAX);
    expectPlainRoundTrip<long double>(0.5L); // stored through double
    expectPlainRoundTrip<wchar_t>(L'\x1F600');
    expectPlainRoundTrip<std::string>("plain text");
    expectPlainRoundTrip<std::string>("");
    expectPlainRoundTrip<std::wstring>(L"gr\u00fc\u00dfe \U0001F30D");
}

// Infinities are stored and read back as they are. SQLite stores no NaN
// (it would bind NULL, and the value would read back as "no value"): a NaN
// is refused when bound, plain or enhanced, whatever its width, and so is a
// long double past the double range (it would be stored as an infinity);
// nothing is written.
TEST_F(SqliteCursorTest, InfinitiesRoundTripAndANaNIsRefusedNotStoredAsNull) {
    const double inf = std::numeric_limits<double>::infinity();
    expectPlainRoundTrip<double>(inf);
    expectPlainRoundTrip<double>(-inf);
    expectPlainRoundTrip<float>(-std::numeric_limits<float>::infinity());
    ENumber<double> eInf(-inf);
    *conn << "DELETE FROM v";
    insert(1, [&](Cursor& c) { c.addEnhancedInParam(2, eInf, noMeta); });
    ENumber<double> eOut(0.5);
    ASSERT_TRUE(select(1, [&](Cursor& c) { c.addEnhancedOutParam(1, eOut, noMeta); }));
    EXPECT_FALSE(eOut.isNull());
    EXPECT_EQ(eOut.get(), -inf);

    *conn << "DELETE FROM v";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float nanF = std::numeric_limits<float>::quiet_NaN();
    const long double nanL = std::numeric_limits<long double>::quiet_NaN();
    ENumber<double> eNan(nan);
    ENumber<float> eNanF(nanF);
    const long double hugeL = 1e400L;
    ENumber<long double> eHugeL(-1e400L);
    const std::pair<const char*, std::function<void(Cursor&)>> binds[] = {
        {"long double past the double range",
         [&](Cursor& c) { c.addInParam(2, &hugeL, TypeDesc<long double>::getType(), noMeta); }},
        {"ENumber<long double> past the double range", [&](Cursor& c) { c.addEnhancedInParam(2, eHugeL, noMeta); }},
        {"double", [&](Cursor& c) { c.addInParam(2, &nan, TypeDesc<double>::getType(), noMeta); }},
        {"float", [&](Cursor& c) { c.addInParam(2, &nanF, TypeDesc<float>::getType(), noMeta); }},
        {"long double", [&](Cursor& c) { c.addInParam(2, &nanL, TypeDesc<long double>::getType(), noMeta); }},
        {"ENumber<double>", [&](Cursor& c) { c.addEnhancedInParam(2, eNan, noMeta); }},
        {"ENumber<float>", [&](Cursor& c) { c.addEnhancedInParam(2, eNanF, noMeta); }},
    };
    for (const auto& bind : binds) {
        SCOPED_TRACE(bind.first);
        EXPECT_THROW(insert(1, bind.second), ZorvIncorrectUsageException);
    }
    EXPECT_EQ(queryLong(*conn, "SELECT count(*) FROM v"), 0);
}

TEST_F(SqliteCursorTest, NullInputLeavesPlainTargetUnchanged) {
    insert(1, [](Cursor& c) { c.addNullInParam(2, TypeDesc<int>::getType(), noMeta); });
    EXPECT_EQ(queryLong(*conn, "SELECT count(*) FROM v WHERE x IS NULL"), 1);
    int n = 42;
    std::string s = "kept";
    ASSERT_TRUE(select(1, [&](Cursor& c) { c.addOutParam(1, &n, TypeDesc<int>::getType(), noMeta); }));
    ASSERT_TRUE(select(1, [&](Cursor& c) { c.addOutParam(1, &s, TypeDesc<std::string>::getType(), noMeta); }));
    EXPECT_EQ(n, 42);
    EXPECT_EQ(s, "kept");
}

// One enhanced type with a non-null sample value.
struct EnhancedCase {
    const char* name;
    std::function<std::unique_ptr<EnhancedTypeBase>()> sample;
    std::function<std::unique_ptr<EnhancedTypeBase>()> fresh; // a null value of the same type
};

template <class E, class V>
EnhancedCase enhancedCase(const char* name, V v) {
    return {name, [v] { return std::make_unique<E>(v); }, [] { return std::make_unique<E>(); }};
}

TEST_F(SqliteCursorTest, EveryEnhancedTypeRoundTripsWithNull) {
    const EnhancedCase cases[] = {
        enhancedCase<ENumber<bool>>("bool true", true),
        enhancedCase<ENumber<bool>>("bool false", false),
        enhancedCase<ENumber<char>>("char", 'z'),
        enhancedCase<ENumber<char>>("negative char", static_cast<char>(-5)),
        enhancedCase<ENumber<unsigned char>>("unsigned char", static_cast<unsigned char>(250)),
        enhancedCase<ENumber<signed char>>("signed char", static_cast<signed char>(SCHAR_MIN)),
        enhancedCase<ENumber<short>>("short", static_cast<short>(SHRT_MIN)),
        enhancedCase<ENumber<unsigned short>>("unsigned short", static_cast<unsigned short>(USHRT_MAX)),
        enhancedCase<ENumber<int>>("int", INT_MIN),
        enhancedCase<ENumber<int>>("zero int", 0), // a stored 0 is not NULL
        enhancedCase<ENumber<unsigned int>>("unsigned int", UINT_MAX),
        enhancedCase<ENumber<long>>("long min", LONG_MIN),
        enhancedCase<ENumber<long>>("long max", LONG_MAX),
        enhancedCase<ENumber<unsigned long>>("unsigned long at INT64_MAX", static_cast<unsigned long>(INT64_MAX)),
        enhancedCase<ENumber<float>>("float", -3.25e10f),
        enhancedCase<ENumber<double>>("double", 0.1),
        enhancedCase<ENumber<double>>("tiny double", -4.9e-324),
        enhancedCase<ENumber<long double>>("long double", 2.5L),
        enhancedCase<ENumber<wchar_t>>("wchar_t", L'\u00e9'),
        enhancedCase<ENumber<wchar_t>>("wchar_t beyond the BMP", L'\x1F600'),
        enhancedCase<EString>("string", "hello"),
        enhancedCase<EString>("empty string", ""), // empty is not NULL
        enhancedCase<EString>("UTF-8 string", "Gr\xc3\xbc\xc3\x9f" "e"),
        enhancedCase<EWString>("wide string", L"gr\u00fc\u00dfe \U0001F30D"),
        enhancedCase<EWString>("empty wide string", L""),
    };
    for (const EnhancedCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        *conn << "DELETE FROM v";
        auto sample = tc.sample();
        auto null = tc.fresh();
        insert(1, [&](Cursor& c) { c.addEnhancedInParam(2, *sample, noMeta); });
        insert(2, [&](Cursor& c) { c.addEnhancedInParam(2, *null, noMeta); });
        EXPECT_EQ(queryLong(*conn, "SELECT count(*) FROM v WHERE x IS NULL"), 1);

        auto out = tc.fresh();
        ASSERT_TRUE(select(1, [&](Cursor& c) { c.addEnhancedOutParam(1, *out, noMeta); }));
        EXPECT_FALSE(out->isNull());
        EXPECT_EQ(out->compare(*sample), 0) << out->toString() << " != " << sample->toString();

        // A NULL column makes a non-null value null.
        auto wasSet = tc.sample();
        ASSERT_TRUE(select(2, [&](Cursor& c) { c.addEnhancedOutParam(1, *wasSet, noMeta); }));
        EXPECT_TRUE(wasSet->isNull());
    }
}

// A string read into an enhanced value is set where it is stored: marked
// dirty and not null, a long text whole, a text holding a NUL character up
// to it, for narrow and wide strings alike.
TEST_F(SqliteCursorTest, EnhancedStringsReadFromARowAreDirtyNotNullAndEndAtANul) {
    const std::string longText(300, 'x');
    *conn << "INSERT INTO v(id, x) VALUES(1, '" + longText + "'), (2, CAST(x'6162006364' AS TEXT))";
    struct Case {
        long id;
        std::string narrow;
        std::wstring wide;
    };
    const Case cases[] = {{1, longText, std::wstring(300, L'x')}, {2, "ab", L"ab"}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.id);
        EString narrow;
        EWString wide;
        ASSERT_TRUE(select(tc.id, [&](Cursor& c) { c.addEnhancedOutParam(1, narrow, noMeta); }));
        ASSERT_TRUE(select(tc.id, [&](Cursor& c) { c.addEnhancedOutParam(1, wide, noMeta); }));
        EXPECT_EQ(narrow.get(), tc.narrow);
        EXPECT_TRUE(wide.get() == tc.wide);
        for (const EnhancedTypeBase* v : {static_cast<const EnhancedTypeBase*>(&narrow),
                                          static_cast<const EnhancedTypeBase*>(&wide)}) {
            EXPECT_TRUE(v->isDirty());
            EXPECT_FALSE(v->isNull());
        }
    }
}

TEST_F(SqliteCursorTest, EnhancedTypeBoundThroughAddInParamAndAddOutParam) {
    // Cursor routes a Type of the enhanced class through the buffer protocol.
    EString in("routed");
    insert(1, [&](Cursor& c) { c.addInParam(2, &in, in.getType(), noMeta); });
    EString out;
    ASSERT_TRUE(select(1, [&](Cursor& c) { c.addOutParam(1, &out, out.getType(), noMeta); }));
    EXPECT_EQ(out.get(), "routed");
}

// An enhanced string holding a NUL character is refused as an object's or a
// query's is, bound itself or through its Type, narrow or wide: the copy a
// driver reads ends at the NUL, and the shorter text would be stored.
TEST_F(SqliteCursorTest, AnEnhancedStringHoldingANulIsRefusedNotStoredCut) {
    const char* const refused = "ZorvIncorrectUsageException: Input 2 holds a NUL character, which the database "
                                "cannot store: INSERT INTO v(id, x) VALUES(?, ?)";
    EString narrow(std::string("a\0b", 3));
    EWString wide(std::wstring(L"a\0b", 3));
    EnhancedTypeBase* const values[] = {&narrow, &wide};
    for (EnhancedTypeBase* value : values) {
        for (const bool throughType : {false, true}) {
            SCOPED_TRACE(value->getType().getName() + (throughType ? " through its Type" : " itself"));
            CursorGuard c(*conn, "INSERT INTO v(id, x) VALUES(?, ?)");
            const long id = 1;
            c->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
            EXPECT_EQ(zorvtest::refusalOf([&] {
                          if (throughType)
                              c->addInParam(2, value, value->getType(), noMeta);
                          else
                              c->addEnhancedInParam(2, *value, noMeta);
                      }),
                      refused);
            EXPECT_THROW(c->execute(), ZorvIncorrectUsageException); // left unbound
        }
    }
    EXPECT_EQ(queryLong(*conn, "SELECT count(*) FROM v"), 0);
}

// Wide text goes to the database as UTF-8. A wide string holding a value
// that is no Unicode character (a surrogate, or beyond U+10FFFF) has no
// UTF-8 form: it is refused when bound, plain or enhanced, and nothing is
// written (stored, it was invalid UTF-8 or, past U+1FFFFF, another text).
// The characters next to those values go through unchanged.
TEST_F(SqliteCursorTest, AWideStringHoldingNoUnicodeTextIsRefusedNotStoredMangled) {
    const std::wstring edges = std::wstring(L"\uD7FF\uE000\uFFFD") + wchar_t(0x10FFFF);
    expectPlainRoundTrip<std::wstring>(edges);
    *conn << "DELETE FROM v";
    const std::wstring refused[] = {
        std::wstring(L"a") + wchar_t(0xD800) + L"b", std::wstring(1, wchar_t(0xDFFF)),
        std::wstring(1, wchar_t(0x110000)), std::wstring(1, wchar_t(0x7FFFFFFF)), std::wstring(1, wchar_t(-1))};
    for (const std::wstring& text : refused) {
        SCOPED_TRACE(static_cast<unsigned long>(text.size() == 1 ? text[0] : text[1]));
        EWString enhanced(text);
        EXPECT_THROW(insert(1, [&](Cursor& c) { c.addInParam(2, &text, TypeDesc<std::wstring>::getType(), noMeta); }),
                     ZorvIncorrectUsageException);
        EXPECT_THROW(insert(2, [&](Cursor& c) { c.addEnhancedInParam(2, enhanced, noMeta); }),
                     ZorvIncorrectUsageException);
    }
    EXPECT_EQ(queryLong(*conn, "SELECT count(*) FROM v"), 0);
}

// A text SQLite holds as bytes that are no UTF-8 (another program wrote
// them) reads into a wide string with U+FFFD for each malformed sequence:
// an overlong form (C0 80 would be a NUL that ends an enhanced string
// there), an encoded surrogate or a value past U+10FFFF is no character,
// and the value read can be written back.
TEST_F(SqliteCursorTest, MalformedUtf8ReadsIntoAWideStringAsReplacementCharacters) {
    const std::wstring r(1, L'\uFFFD');
    struct Case {
        const char* hex; // the stored bytes
        std::wstring wide;
    };
    const Case cases[] = {
        {"61C08062", L"a" + r + L"b"},       {"E080AF", r},         {"F08082AC", r},
        {"EDA080", r},                        {"EDBFBF", r},         {"F4908080", r},
        {"FF", r},                            {"C3A9", L"\u00E9"},   {"F09F9880", std::wstring(1, wchar_t(0x1F600))},
        {"EFBFBD", r},                        {"ED9FBF", L"\uD7FF"}, {"F48FBFBF", std::wstring(1, wchar_t(0x10FFFF))},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.hex);
        CursorGuard c(*conn, std::string("SELECT CAST(x'") + tc.hex + "' AS TEXT), CAST(x'" + tc.hex + "' AS TEXT)");
        std::wstring plain;
        EWString enhanced;
        c->addOutParam(1, &plain, TypeDesc<std::wstring>::getType(), noMeta);
        c->addEnhancedOutParam(2, enhanced, noMeta);
        c->execute();
        ASSERT_TRUE(c->fetchNext());
        c.finish();
        EXPECT_TRUE(plain == tc.wide);
        EXPECT_TRUE(enhanced.get() == tc.wide);
        EXPECT_NO_THROW(meta::toUtf8(enhanced.get()));
    }
}

TEST_F(SqliteCursorTest, StringLengthLimits) {
    MetadataHolder three;
    three["db.type.length"] = Metadata(3);
    struct Case {
        const char* name;
        std::function<void(Cursor&)> bind;
        bool refused;
    };
    EString longE("abcdef"), fitE("abc");
    EWString longW(L"abcdef");
    std::string longS = "abcdef";
    std::wstring longWS = L"abcdef", fitWS = L"\u00e9\u00e9\u00e9"; // three characters, six UTF-8 bytes
    // Three characters of two, three and four UTF-8 bytes, and four of two.
    std::string fitS = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", longUtf8 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    EString fitUtf8E(fitS), longUtf8E(longUtf8);
    const Case cases[] = {
        {"enhanced string", [&](Cursor& c) { c.addEnhancedInParam(2, longE, three); }, true},
        {"enhanced wide string", [&](Cursor& c) { c.addEnhancedInParam(2, longW, three); }, true},
        {"plain string", [&](Cursor& c) { c.addInParam(2, &longS, TypeDesc<std::string>::getType(), three); }, true},
        {"plain wide string",
         [&](Cursor& c) { c.addInParam(2, &longWS, TypeDesc<std::wstring>::getType(), three); }, true},
        {"enhanced string at the limit", [&](Cursor& c) { c.addEnhancedInParam(2, fitE, three); }, false},
        {"wide string counted in characters",
         [&](Cursor& c) { c.addInParam(2, &fitWS, TypeDesc<std::wstring>::getType(), three); }, false},
        {"string counted in characters",
         [&](Cursor& c) { c.addInParam(2, &fitS, TypeDesc<std::string>::getType(), three); }, false},
        {"enhanced string counted in characters", [&](Cursor& c) { c.addEnhancedInParam(2, fitUtf8E, three); },
         false},
        {"four characters of two bytes",
         [&](Cursor& c) { c.addInParam(2, &longUtf8, TypeDesc<std::string>::getType(), three); }, true},
        {"enhanced, four characters of two bytes", [&](Cursor& c) { c.addEnhancedInParam(2, longUtf8E, three); },
         true},
    };
    long id = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ++id;
        if (tc.refused)
            EXPECT_THROW(insert(id, tc.bind), ZorvIncorrectUsageException);
        else
            EXPECT_NO_THROW(insert(id, tc.bind));
    }
    // Refused binds left nothing behind; the connection still works.
    EXPECT_EQ(queryLong(*conn, "SELECT count(*) FROM v"), 4);
}

TEST_F(SqliteCursorTest, IntegersOutOfRangeAreRefusedNotWrapped) {
    const unsigned long above = static_cast<unsigned long>(INT64_MAX) + 1;
    EULong aboveE(ULONG_MAX);
    EXPECT_THROW(insert(1, [&](Cursor& c) { c.addInParam(2, &above, TypeDesc<unsigned long>::getType(), noMeta); }),
                 ZorvIncorrectUsageException);
    EXPECT_THROW(insert(1, [&](Cursor& c) { c.addEnhancedInParam(2, aboveE, noMeta); }), ZorvIncorrectUsageException);
    EXPECT_EQ(queryLong(*conn, "SELECT count(*) FROM v"), 0);

    struct Case {
        const char* stored;
        std::function<void(Cursor&)> bindTarget;
    };
    unsigned long ul = 7;
    EULong eul(7);
    unsigned char uc = 7;
    short sh = 7;
    ENumber<int> ei(7);
    const Case cases[] = {
        {"-1", [&](Cursor& c) { c.addOutParam(1, &ul, TypeDesc<unsigned long>::getType(), noMeta); }},
        {"-1", [&](Cursor& c) { c.addEnhancedOutParam(1, eul, noMeta); }},
        {"300", [&](Cursor& c) { c.addOutParam(1, &uc, TypeDesc<unsigned char>::getType(), noMeta); }},
        {"70000", [&](Cursor& c) { c.addOutParam(1, &sh, TypeDesc<short>::getType(), noMeta); }},
        {"4294967296", [&](Cursor& c) { c.addEnhancedOutParam(1, ei, noMeta); }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.stored);
        *conn << "DELETE FROM v";
        *conn << std::string("INSERT INTO v VALUES(1, ") + tc.stored + ")";
        // A stored value the output cannot take is bad data: the plain kind.
        EXPECT_EQ(zorvtest::refusalOf([&] { select(1, tc.bindTarget); })
                      .rfind("ZorvException: Column 1 holds a value out of the range of ", 0),
                  0u);
    }
    EXPECT_EQ(ul, 7u);
    EXPECT_EQ(eul.get(), 7u);
    EXPECT_EQ(uc, 7);
    EXPECT_EQ(sh, 7);
    EXPECT_EQ(ei.get(), 7);
}

// A stored value is read into a number output only as the number it is
// whole: a fraction or a real past the 64-bit range into an integer output,
// and a text that is not wholly a decimal number ("nan", "inf" and hex,
// which SQLite reads as 0, too), are refused ("cannot be read as a number"),
// never cut to what they start with; an integer past its output's range,
// and a real a float would hold as an infinity, are refused too. A genuine
// infinity is kept, and a real too small for a float rounds to 0. Bad data,
// not a misuse of the call: a plain ZorvException. On the row the statement
// holds and on a kept one. (The PostgreSQL driver's test reads the same
// table alike.)
TEST_F(SqliteCursorTest, ANumberIsReadOnlyWhole) {
    const char* const unreadable = "ZorvException: Output 1: the value stored in column 1 cannot be read as a number";
    const char* const outOfRange = "ZorvException: Column 1 holds a value out of the range of ";
    struct Case {
        const char* stored;
        const char* output;   // "long", "ulong", "int", "double" or "float"
        const char* expected; // the value read, or what the refusal says
    };
    const Case cases[] = {
        {"2.5", "long", unreadable},   {"-0.5", "long", unreadable},  {"1e20", "long", unreadable},
        {"3.0", "long", "3"},          {"1e10", "int", outOfRange},   {"'abc'", "long", unreadable},
        {"'12abc'", "long", unreadable}, {"''", "long", unreadable},  {"'42'", "long", "42"},
        {"'2.0'", "long", "2"},        {"'2.5'", "double", "2.5"},    {"'2.5x'", "double", unreadable},
        // A whole number written with a fraction or an exponent is that
        // number, not the digits before its point or its "e".
        {"'1e3'", "long", "1000"},     {"'12.0e1'", "int", "120"},    {"'0.5e1'", "long", "5"},
        {"'-2.50e1'", "long", "-25"},  {"'1e10'", "int", outOfRange}, {"'25e-1'", "long", unreadable},
        // Past 2^53 too, where the number's double is another integer; a
        // negative zero stays one where a real takes it.
        {"'9007199254740993.0'", "long", "9007199254740993"}, {"'9007199254740993.000'", "ulong", "9007199254740993"},
        {"'-9007199254740993.0'", "long", "-9007199254740993"}, {"'9.007199254740993e15'", "long", "9007199254740993"},
        {"'9223372036854775807.0'", "long", "9223372036854775807"}, {"'-0.0'", "double", "-0"},
        {"'9223372036854775808.0'", "long", unreadable}, {"'-1.0'", "ulong", outOfRange},
        // A fraction whose double is a whole number is a fraction all the same.
        {"'9007199254740993.5'", "long", unreadable}, {"'4503599627370496.5'", "long", unreadable},
        {"4294967296", "int", outOfRange},
        // 2^63 and just past it, which SQLite's own reading clamps to 2^63 - 1.
        {"9223372036854775808.0", "long", unreadable}, {"'9223372036854775808'", "long", unreadable},
        {"'9223372036854775809'", "long", unreadable}, {"-9223372036854775808.0", "long", "-9223372036854775808"},
        {"9223372036854774784.0", "long", "9223372036854774784"},
        // Texts a C library reads as numbers and SQLite as 0.
        {"'nan'", "long", unreadable}, {"'nan'", "double", unreadable}, {"'NaN'", "float", unreadable},
        {"'inf'", "long", unreadable}, {"'inf'", "double", unreadable}, {"'-infinity'", "double", unreadable},
        {"'infinity'", "float", unreadable}, {"'0x1A'", "long", unreadable}, {"'0x1A'", "double", unreadable},
        {"'0x1p3'", "double", unreadable}, {"'1e'", "double", unreadable}, {"'.'", "double", unreadable},
        {"' 7'", "long", "7"}, {"'-.5e1'", "double", "-5"}, {"'+1.'", "float", "1"},
        // A decimal text past the double range holds no number a double has.
        {"'1e999'", "double", outOfRange}, {"'-1e999'", "float", outOfRange}, {"'1e999'", "long", unreadable},
        // Reals past a float's range; a genuine infinity; rounding.
        {"1e300", "float", outOfRange}, {"-1e300", "float", outOfRange}, {"3.5e38", "float", outOfRange},
        {"'3.5e38'", "float", outOfRange}, {"3.4028234663852886e38", "float", "3.40282e+38"},
        // Past a float's largest, yet nearer to it than to the next power of
        // two: rounding (the float's shortest text reads as this double).
        {"3.4028235e38", "float", "3.40282e+38"}, {"-3.40282356e38", "float", "-3.40282e+38"},
        {"3.4028236e38", "float", outOfRange},
        {"9e999", "float", "inf"}, {"-9e999", "double", "-inf"}, {"1e-300", "float", "0"},
        {"1e300", "double", "1e+300"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.stored) + " into " + tc.output);
        *conn << "DELETE FROM v";
        // Twice: the second row is kept as it is read.
        *conn << std::string("INSERT INTO v VALUES (1, ") + tc.stored + "), (2, " + tc.stored + ")";
        zorvtest::NumberOutput out(tc.output);
        CursorGuard c(*conn, "SELECT x FROM v ORDER BY id");
        out.bind(*c);
        c->execute();
        for (int row = 1; row <= 2; ++row) {
            const std::string got = out.fetch(*c);
            EXPECT_TRUE(zorvtest::readsAs(got, tc.expected)) << "row " << row << ": " << got;
        }
        c.finish();
    }
}

TEST_F(SqliteCursorTest, FetchPrevWalksBackOverFetchedRowsIncludingNull) {
    *conn << "INSERT INTO v VALUES(1, 'a'); INSERT INTO v VALUES(2, NULL); INSERT INTO v VALUES(3, 'c')";
    Cursor* c = conn->sql("SELECT id, x FROM v ORDER BY id");
    EString x("unset");
    c->addEnhancedOutParam(2, x, noMeta); // column 1 has no output: ignored
    c->execute();
    struct Move {
        bool next;
        bool found;
        const char* value; // "null" for a NULL column
    };
    const Move moves[] = {
        {true, true, "a"},   {true, true, "null"}, {false, true, "a"},  {true, true, "null"},
        {true, true, "c"},   {true, false, "c"},   {true, false, "c"},  {false, true, "c"},
        {false, true, "null"}, {false, true, "a"}, {false, false, "a"}, {false, false, "a"},
        {true, true, "a"},   {true, true, "null"}, {true, true, "c"},
    };
    int step = 0;
    for (const Move& m : moves) {
        SCOPED_TRACE("move " + std::to_string(step++));
        EXPECT_EQ(m.next ? c->fetchNext() : c->fetchPrev(), m.found);
        EXPECT_EQ(x.toString(), m.value);
    }
    conn->returnCursor(c);
}

TEST_F(SqliteCursorTest, AWalkBackReadsEveryStorageClassAsTheFirstPassDid) {
    *conn << "INSERT INTO v VALUES(1, 7); INSERT INTO v VALUES(2, -9223372036854775808);"
             "INSERT INTO v VALUES(3, 2.5); INSERT INTO v VALUES(4, '42'); INSERT INTO v VALUES(5, '0.1');"
             "INSERT INTO v VALUES(6, NULL); INSERT INTO v VALUES(7, 1e300); INSERT INTO v VALUES(8, 0.1)";
    Cursor* c = conn->sql("SELECT x, x FROM v ORDER BY id");
    std::string asText;
    double asNumber = 0;
    c->addOutParam(1, &asText, TypeDesc<std::string>::getType(), noMeta);
    c->addOutParam(2, &asNumber, TypeDesc<double>::getType(), noMeta);
    c->execute();
    // A NULL column leaves a plain target as it was: mark it before each row.
    const auto fetch = [&](bool next) {
        asText = "unset";
        asNumber = -1;
        return next ? c->fetchNext() : c->fetchPrev();
    };
    std::vector<std::pair<std::string, double>> firstPass;
    while (fetch(true)) firstPass.emplace_back(asText, asNumber);
    ASSERT_EQ(firstPass.size(), 8u);
    EXPECT_EQ(firstPass[0].first, "7");
    EXPECT_EQ(firstPass[1].first, "-9223372036854775808");
    EXPECT_EQ(firstPass[5].first, "unset");
    for (size_t row = firstPass.size(); row-- > 0;) {
        SCOPED_TRACE("row " + std::to_string(row + 1));
        ASSERT_TRUE(fetch(false));
        EXPECT_EQ(asText, firstPass[row].first);
        EXPECT_EQ(asNumber, firstPass[row].second);
    }
    EXPECT_FALSE(fetch(false));
    conn->returnCursor(c);
}

namespace {
// Row `row` (from 0) of `select` alone, read into a T straight from the
// statement: the first row of a cursor is delivered before anything is kept.
template <class T>
T firstRowOf(Connection& conn, const std::string& select, size_t row) {
    Cursor* c = conn.sql(select + " LIMIT 1 OFFSET " + std::to_string(row));
    T out{};
    c->addOutParam(1, &out, TypeDesc<T>::getType(), noMeta);
    c->execute();
    EXPECT_TRUE(c->fetchNext());
    conn.returnCursor(c);
    return out;
}

// Every row of `select` read into a T forward, then again walking back: the
// rows the cursor kept (every row after the first as it arrives, and again
// on the walk back) must read as each reads straight from the statement.
template <class T>
void expectTheWalkBackReadsAsTheFirstPass(Connection& conn, const std::string& select) {
    SCOPED_TRACE(select);
    Cursor* c = conn.sql(select);
    T out{};
    c->addOutParam(1, &out, TypeDesc<T>::getType(), noMeta);
    c->execute();
    std::vector<T> firstPass;
    while (c->fetchNext()) firstPass.push_back(out);
    ASSERT_FALSE(firstPass.empty());
    for (size_t row = 0; row < firstPass.size(); ++row)
        EXPECT_EQ(firstPass[row], firstRowOf<T>(conn, select, row)) << "row " << row + 1;
    for (size_t row = firstPass.size(); row-- > 0;) {
        SCOPED_TRACE("row " + std::to_string(row + 1));
        out = T{};
        ASSERT_TRUE(c->fetchPrev());
        EXPECT_EQ(out, firstPass[row]);
    }
    conn.returnCursor(c);
}
} // namespace

TEST_F(SqliteCursorTest, AWalkBackConvertsKeptRealsTextsAndBlobsAsSqliteDoes) {
    // Kept rows hold reals and texts as plain values: read as another
    // storage class they must still convert exactly as SQLite converts.
    *conn << "INSERT INTO v VALUES(1, 3.0); INSERT INTO v VALUES(2, '42'); INSERT INTO v VALUES(3, '-7');"
             "INSERT INTO v VALUES(4, -0.0); INSERT INTO v VALUES(5, 1e15); INSERT INTO v VALUES(6, '  12');"
             "INSERT INTO v VALUES(7, 123456789.125); INSERT INTO v VALUES(8, x'616263');"
             "INSERT INTO v VALUES(9, 'caf' || char(233)); INSERT INTO v VALUES(10, '')";
    const std::string numbers = "SELECT x FROM v WHERE id <= 7 ORDER BY id";
    // An integer output takes only integral values within its range.
    expectTheWalkBackReadsAsTheFirstPass<long>(*conn, "SELECT x FROM v WHERE id <= 6 ORDER BY id");
    expectTheWalkBackReadsAsTheFirstPass<int>(*conn, "SELECT x FROM v WHERE id IN (1, 2, 3, 4, 6) ORDER BY id");
    expectTheWalkBackReadsAsTheFirstPass<double>(*conn, numbers);
    expectTheWalkBackReadsAsTheFirstPass<float>(*conn, numbers);
    expectTheWalkBackReadsAsTheFirstPass<std::string>(*conn, "SELECT x FROM v ORDER BY id");
    expectTheWalkBackReadsAsTheFirstPass<std::wstring>(*conn, "SELECT x FROM v ORDER BY id");
}

// A row is kept and delivered in one pass over its columns: a value refused
// half way through it (or a failed allocation) must leave no part of the row
// kept, and the cursor standing on it, so that walking back and forth still
// reads every row, the refused one included, as it is stored.
TEST_F(SqliteCursorTest, ARowWhoseValueIsRefusedLeavesTheCursorOnItAndEveryRowReadable) {
    *conn << "INSERT INTO v VALUES(1, 'a'); INSERT INTO v VALUES(2, 'b'); INSERT INTO v VALUES(3, 'c')";
    // Row 2's id is read from column 2 as well: 'b' is no number.
    Cursor* c = conn->sql("SELECT x, CASE id WHEN 2 THEN x ELSE id END, x FROM v ORDER BY id");
    EString before, after;
    long number = 0;
    c->addEnhancedOutParam(1, before, noMeta);
    c->addOutParam(2, &number, TypeDesc<long>::getType(), noMeta);
    c->addEnhancedOutParam(3, after, noMeta);
    c->execute();
    ASSERT_TRUE(c->fetchNext());
    EXPECT_EQ(number, 1);
    EXPECT_THROW(c->fetchNext(), ZorvException);
    EXPECT_EQ(before.get(), "b"); // the columns before the refused one are filled
    EXPECT_EQ(after.get(), "a");
    EXPECT_THROW(c->refill(), ZorvException); // standing on row 2
    ASSERT_TRUE(c->fetchPrev());
    EXPECT_EQ(before.get(), "a");
    EXPECT_EQ(after.get(), "a");
    EXPECT_THROW(c->fetchNext(), ZorvException); // row 2 again, from the statement
    ASSERT_TRUE(c->fetchNext());
    EXPECT_EQ(number, 3);
    EXPECT_EQ(after.get(), "c");
    c->dropOutParams(2); // the number and the text after it
    ASSERT_TRUE(c->fetchPrev()); // row 2, kept on the way to row 3
    EXPECT_EQ(before.get(), "b");
    EXPECT_EQ(after.get(), "c");
    ASSERT_TRUE(c->fetchPrev());
    EXPECT_EQ(before.get(), "a");
    EXPECT_FALSE(c->fetchPrev());
    conn->returnCursor(c);
}

TEST_F(SqliteCursorTest, OutputsReboundBetweenFetchesReceiveTheNextRow) {
    *conn << "INSERT INTO v VALUES(1, 10); INSERT INTO v VALUES(2, 20)";
    Cursor* c = conn->sql("SELECT x FROM v ORDER BY id");
    ENumber<int> first, second;
    c->addEnhancedOutParam(1, first, noMeta);
    c->execute();
    ASSERT_TRUE(c->fetchNext());
    c->addEnhancedOutParam(1, second, noMeta);
    ASSERT_TRUE(c->fetchNext());
    EXPECT_EQ(first.get(), 10);
    EXPECT_EQ(second.get(), 20);
    ASSERT_TRUE(c->fetchPrev()); // a copied row goes to the current output too
    EXPECT_EQ(second.get(), 10);
    conn->returnCursor(c);
}

// A caller reads a row's first columns, decides, and only then binds and
// refills the rest, from the live row or from a copied one; dropped outputs
// are left alone by later fetches.
TEST_F(SqliteCursorTest, RefillFillsOutputsBoundAfterTheFetchFromTheRowItStandsOn) {
    *conn << "INSERT INTO v VALUES(1, 'a'); INSERT INTO v VALUES(2, NULL); INSERT INTO v VALUES(3, 'c')";
    Cursor* c = conn->sql("SELECT id, x FROM v ORDER BY id");
    long id = 0;
    c->addOutParam(1, &id, TypeDesc<long>::getType(), noMeta);
    EXPECT_THROW(c->refill(), ZorvInvalidStateException) << "not executed";
    c->execute();
    EXPECT_FALSE(c->refill()) << "before the first row";
    struct Step {
        bool next;     // fetchNext, else fetchPrev
        bool found;
        long id;       // where the cursor stands
        bool bindX;    // bind x after the fetch and refill
        const char* x; // x afterwards ("unset": never written)
    };
    const Step steps[] = {
        {true, true, 1, true, "a"},      // live row
        {true, true, 2, false, "unset"}, // x dropped: the fetch leaves it alone
        {true, true, 3, true, "c"},
        {false, true, 2, true, "null"},  // a copied row
        {false, true, 1, true, "a"},
        {true, true, 2, false, "unset"},
        {true, true, 3, true, "c"},      // the live row again
        {true, false, 3, false, "unset"},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        EString x("unset");
        ASSERT_EQ(s.next ? c->fetchNext() : c->fetchPrev(), s.found);
        EXPECT_EQ(id, s.id);
        if (s.bindX) {
            c->addEnhancedOutParam(2, x, noMeta);
            EXPECT_TRUE(c->refill());
            EXPECT_EQ(id, s.id) << "refilled, not moved";
            c->dropOutParams(2);
        } else if (!s.found) {
            EXPECT_FALSE(c->refill()) << "past the last row";
        }
        EXPECT_EQ(x.toString(), s.x);
    }
    EXPECT_THROW(c->dropOutParams(0), ZorvIncorrectUsageException);
    conn->returnCursor(c);
}

TEST_F(SqliteCursorTest, OutputPastTheLastColumnIsRefused) {
    Cursor* c = conn->sql("SELECT id FROM v");
    int n = 0;
    EXPECT_THROW(c->addOutParam(2, &n, TypeDesc<int>::getType(), noMeta), ZorvIncorrectUsageException);
    conn->returnCursor(c);
    c = conn->sql("DELETE FROM v");
    EXPECT_THROW(c->addOutParam(1, &n, TypeDesc<int>::getType(), noMeta), ZorvIncorrectUsageException);
    conn->returnCursor(c);
}

// A statement the pool kept from before a schema change counts the columns
// of the schema it runs on, whichever connection changed it: an output
// within the new columns is taken (also one bound under selectOne's hold),
// one past them is refused, never left unfilled.
TEST_F(SqliteCursorTest, APooledStatementCountsTheColumnsOfTheSchemaItRunsOn) {
    std::unique_ptr<Connection> other(db.getConnection("other"));
    const std::string text = "SELECT * FROM w";
    for (Connection* changer : {conn.get(), other.get()}) {
        SCOPED_TRACE(changer == conn.get() ? "changed here" : "changed by another connection");
        *conn << "DROP TABLE IF EXISTS w";
        *conn << "CREATE TABLE w(a, b, c); INSERT INTO w VALUES(1, 2, 3)";
        // Column `position` of the row, through a statement of the pool.
        auto read = [&](int position, bool underSelectOne) {
            long value = -1;
            auto bind = [&](Cursor& c) { c.addOutParam(position, &value, TypeDesc<long>::getType(), noMeta); };
            if (underSelectOne) {
                conn->selectOne(text, bind);
                return value;
            }
            CursorGuard c(*conn, text);
            bind(*c);
            c->execute();
            c->fetchNext();
            c.finish();
            return value;
        };
        EXPECT_EQ(read(3, false), 3); // the pool keeps it, with three columns

        *changer << "ALTER TABLE w DROP COLUMN b"; // a, c
        EXPECT_THROW(read(3, false), ZorvIncorrectUsageException);
        EXPECT_THROW(read(3, true), ZorvIncorrectUsageException);
        EXPECT_EQ(read(2, false), 3);

        *changer << "ALTER TABLE w ADD COLUMN d DEFAULT 4"; // a, c, d
        EXPECT_EQ(read(3, true), 4);
        *changer << "ALTER TABLE w ADD COLUMN e DEFAULT 5"; // a, c, d, e
        EXPECT_EQ(read(4, false), 5);
        EXPECT_THROW(read(5, false), ZorvIncorrectUsageException);
    }
}

// A row's outputs prepared once: a plain number and string, enhanced number
// and string, and an enhanced value whose column is NULL.
struct LaidOutRow {
    long number = -1;
    std::string text = "unset";
    ENumber<double> real;
    EString name;
    ENumber<int> missing = 5;
};

OutputLayout layoutOf(const LaidOutRow& sample) {
    OutputLayout layout;
    layout.add(&sample, &sample.number, TypeDesc<long>::getType(), noMeta);
    layout.add(&sample, &sample.text, TypeDesc<std::string>::getType(), noMeta);
    layout.add(&sample, &sample.real, TypeDesc<ENumber<double>>::getType(), noMeta);
    layout.add(&sample, &sample.name, TypeDesc<EString>::getType(), noMeta);
    layout.add(&sample, &sample.missing, TypeDesc<ENumber<int>>::getType(), noMeta);
    return layout;
}

// A row object of two columns: an id, plainly, and x, enhanced.
struct IdAndX {
    long id = -1;
    ENumber<long> x;
};

OutputLayout layoutOf(const IdAndX& sample) {
    OutputLayout layout;
    layout.add(&sample, &sample.id, TypeDesc<long>::getType(), noMeta);
    layout.add(&sample, &sample.x, TypeDesc<ENumber<long>>::getType(), noMeta);
    return layout;
}

// Through a layout, from any first position, a row reads exactly as with its
// outputs bound one by one; a layout reaching past the last column is
// refused.
TEST_F(SqliteCursorTest, ALayoutBindsARowAsItsOutputsBoundOneByOne) {
    const LaidOutRow sample;
    const OutputLayout layout = layoutOf(sample);
    const std::string columns = "7, 'seven', 2.5, 'Anna', NULL";
    for (int first : {1, 3}) {
        SCOPED_TRACE(first);
        const std::string text = "SELECT " + std::string(first == 1 ? "" : "0, 0, ") + columns;
        LaidOutRow oneByOne, laidOut;
        {
            CursorGuard c(*conn, text);
            int pos = first;
            c->addOutParam(pos++, &oneByOne.number, TypeDesc<long>::getType(), noMeta);
            c->addOutParam(pos++, &oneByOne.text, TypeDesc<std::string>::getType(), noMeta);
            c->addOutParam(pos++, &oneByOne.real, TypeDesc<ENumber<double>>::getType(), noMeta);
            c->addOutParam(pos++, &oneByOne.name, TypeDesc<EString>::getType(), noMeta);
            c->addOutParam(pos++, &oneByOne.missing, TypeDesc<ENumber<int>>::getType(), noMeta);
            c->execute();
            ASSERT_TRUE(c->fetchNext());
            c.finish();
        }
        {
            CursorGuard c(*conn, text);
            c->addOutParams(first, layout, &laidOut);
            c->execute();
            ASSERT_TRUE(c->fetchNext());
            c.finish();
        }
        EXPECT_EQ(laidOut.number, 7);
        EXPECT_EQ(laidOut.text, "seven");
        EXPECT_EQ(laidOut.real.get(), 2.5);
        EXPECT_EQ(laidOut.name.get(), "Anna");
        EXPECT_TRUE(laidOut.missing.isNull());
        EXPECT_EQ(laidOut.number, oneByOne.number);
        EXPECT_EQ(laidOut.text, oneByOne.text);
        EXPECT_EQ(laidOut.real.toString(), oneByOne.real.toString());
        EXPECT_EQ(laidOut.name.toString(), oneByOne.name.toString());
        EXPECT_EQ(laidOut.missing.isNull(), oneByOne.missing.isNull());
        EXPECT_EQ(laidOut.name.isDirty(), oneByOne.name.isDirty());
    }
    LaidOutRow untouched;
    CursorGuard c(*conn, "SELECT " + columns);
    EXPECT_THROW(c->addOutParams(2, layout, &untouched), ZorvIncorrectUsageException);
    EXPECT_THROW(c->addOutParams(0, layout, &untouched), ZorvIncorrectUsageException);
    c.finish();
}

// A query binds one layout into a new object for every row and forgets it
// after the fetch, by hand or in one fetchInto. Each fetch fills exactly
// what is bound at that moment: objects bound before and forgotten keep
// their values, also when other outputs are bound in between at positions
// the layout covered.
TEST_F(SqliteCursorTest, ALayoutBoundAgainRowByRowFillsOnlyTheObjectBoundNow) {
    for (long id = 1; id <= 4; ++id)
        insert(id, [&](Cursor& c) { c.addInParam(2, &id, TypeDesc<long>::getType(), noMeta); });
    const IdAndX sample;
    const OutputLayout layout = layoutOf(sample);
    enum Bind { LAYOUT, LAYOUT_AT_2, X_ALONE, NOTHING, INTO, INTO_AT_2 };
    struct Step {
        Bind bind;
        bool next;   // fetchNext, else fetchPrev
        long wantId; // the row's id as the layout's object reads it (-1: not filled)
        long wantX;  // x as read by what is bound (-1: not filled)
    };
    const Step steps[] = {
        {LAYOUT, true, 1, 1},       {LAYOUT, true, 2, 2},  {NOTHING, true, -1, -1},
        {X_ALONE, true, -1, 4},     {LAYOUT, false, 3, 3}, {LAYOUT_AT_2, false, 2, -1},
        {LAYOUT, true, 3, 3},       {NOTHING, false, -1, -1}, {INTO, true, 3, 3},
        {INTO, true, 4, 4},         {X_ALONE, false, -1, 3},  {INTO_AT_2, true, 4, -1},
        {LAYOUT, false, 3, 3},      {INTO, false, 2, 2},      {NOTHING, true, -1, -1},
        {INTO, true, 4, 4},
    };
    CursorGuard c(*conn, "SELECT id, x, x FROM v ORDER BY id");
    c->execute();
    std::vector<std::unique_ptr<IdAndX>> filled; // every object bound so far, with what it read
    std::vector<std::pair<long, long>> read;
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        filled.push_back(std::make_unique<IdAndX>());
        IdAndX& now = *filled.back();
        ENumber<long> alone;
        if (s.bind == LAYOUT) c->addOutParams(1, layout, &now);
        if (s.bind == LAYOUT_AT_2) c->addOutParams(2, layout, &now);
        if (s.bind == X_ALONE) c->addEnhancedOutParam(3, alone, noMeta);
        if (s.bind == INTO || s.bind == INTO_AT_2) {
            ASSERT_TRUE(c->fetchInto(s.next, s.bind == INTO ? 1 : 2, layout, &now));
        } else {
            ASSERT_TRUE(s.next ? c->fetchNext() : c->fetchPrev());
            c->dropOutParams(1);
        }
        const bool atTwo = s.bind == LAYOUT_AT_2 || s.bind == INTO_AT_2;
        const long x = s.bind == X_ALONE ? (alone.isNull() ? -1 : alone.get()) : (now.x.isNull() ? -1 : now.x.get());
        // At 2 the layout reads x into id and the third column into x.
        EXPECT_EQ(atTwo ? now.x.get() : now.id, s.wantId);
        if (!atTwo) {
            EXPECT_EQ(x, s.wantX);
        }
        read.emplace_back(now.id, now.x.isNull() ? -1 : now.x.get());
        for (size_t i = 0; i + 1 < filled.size(); ++i)
            EXPECT_EQ(std::make_pair(filled[i]->id, filled[i]->x.isNull() ? -1 : filled[i]->x.get()), read[i])
                << "object of step " << i << " was written after it was forgotten";
    }
    c.finish();
}

// A query's row objects are made and freed one after another, so the next
// row's object is often made where the last one was. fetchInto into an
// object at the same place fills it as into a new one, also after other
// outputs were bound in between at positions the layout covered, or the
// layout at another first position.
TEST_F(SqliteCursorTest, AFetchIntoAnObjectWhereTheLastOneWasFillsItAsANewOne) {
    for (long id = 1; id <= 4; ++id)
        insert(id, [&](Cursor& c) { c.addInParam(2, &id, TypeDesc<long>::getType(), noMeta); });
    const IdAndX sample;
    const OutputLayout layout = layoutOf(sample);
    enum Bind { INTO, INTO_AT_2, X_AT_2, NOTHING };
    struct Step {
        Bind bind;
        bool next;   // fetchNext, else fetchPrev
        long wantId; // id as the step's object reads it (-1: not filled)
        long wantX;  // x as the step's object reads it (-1: not filled)
        long wantAlone; // the value bound alone at 2 (-1: not filled)
    };
    const Step steps[] = {
        {INTO, true, 1, 1, -1},      {INTO, true, 2, 2, -1},     {X_AT_2, true, -1, -1, 3},
        {INTO, true, 4, 4, -1},      {INTO_AT_2, false, 3, 3, -1}, {INTO, false, 2, 2, -1},
        {NOTHING, true, -1, -1, -1}, {INTO, true, 4, 4, -1},     {X_AT_2, false, -1, -1, 3},
        {INTO, false, 2, 2, -1},
    };
    CursorGuard c(*conn, "SELECT id, x, x FROM v ORDER BY id");
    c->execute();
    alignas(IdAndX) unsigned char place[sizeof(IdAndX)];
    IdAndX* row = new (place) IdAndX();
    ENumber<long> alone; // outlives every step: bound alone, it stays reachable
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        // The step's object, where the last one was.
        row->~IdAndX();
        row = new (place) IdAndX();
        alone.setNull(true);
        if (s.bind == INTO || s.bind == INTO_AT_2) {
            ASSERT_TRUE(c->fetchInto(s.next, s.bind == INTO ? 1 : 2, layout, row));
        } else {
            if (s.bind == X_AT_2) c->addEnhancedOutParam(2, alone, noMeta);
            ASSERT_TRUE(s.next ? c->fetchNext() : c->fetchPrev());
            c->dropOutParams(1);
        }
        EXPECT_EQ(row->id, s.wantId);
        EXPECT_EQ(row->x.isNull() ? -1 : row->x.get(), s.wantX);
        EXPECT_EQ(alone.isNull() ? -1 : alone.get(), s.wantAlone);
    }
    row->~IdAndX();
    c.finish();
}

// fetchInto lets go of its object also when the fetch fails: no later fetch
// writes into it.
TEST_F(SqliteCursorTest, AFetchIntoThatFailsLetsGoOfItsObject) {
    *conn << "INSERT INTO v VALUES(1, 'one'); INSERT INTO v VALUES(2, 'two')";
    const IdAndX sample;
    const OutputLayout layout = layoutOf(sample);
    CursorGuard c(*conn, "SELECT id, x FROM v ORDER BY id");
    c->execute();
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "back");
        if (!forward) { // onto row 2, to walk back to row 1
            ASSERT_TRUE(c->fetchNext());
            ASSERT_TRUE(c->fetchNext());
        }
        IdAndX refused;
        EXPECT_THROW(c->fetchInto(forward, 1, layout, &refused), ZorvException); // 'one' is no number
        EXPECT_EQ(refused.id, 1);
        long id = 0;
        c->addOutParam(1, &id, TypeDesc<long>::getType(), noMeta);
        ASSERT_TRUE(c->fetchNext());
        EXPECT_EQ(id, 2);
        EXPECT_EQ(refused.id, 1);
        EXPECT_TRUE(refused.x.isNull());
        c->dropOutParams(1);
        while (c->fetchPrev()) {
        }
    }
    c.finish();
}

// A row object of every kind of enhanced value a row fills: exact classes,
// filled directly (an int, a real from an integer column, a text), a wide
// text, filled the general way, and a value a NULL column makes null.
struct LoadedRow {
    ENumber<int> count;
    ENumber<double> real;
    EString name;
    EWString wide;
    ENumber<int> missing = 5;
};

OutputLayout layoutOf(const LoadedRow& sample, bool clean) {
    OutputLayout layout;
    layout.add(&sample, &sample.count, TypeDesc<ENumber<int>>::getType(), noMeta);
    layout.add(&sample, &sample.real, TypeDesc<ENumber<double>>::getType(), noMeta);
    layout.add(&sample, &sample.name, TypeDesc<EString>::getType(), noMeta);
    layout.add(&sample, &sample.wide, TypeDesc<EWString>::getType(), noMeta);
    layout.add(&sample, &sample.missing, TypeDesc<ENumber<int>>::getType(), noMeta);
    if (clean) layout.setFillsClean();
    return layout;
}

// A row is kept as it leaves the statement, so that a walk back reads it
// again: every text comes back byte for byte, whatever its length (the short
// ones are copied a word at a time), with the row's other columns around it.
TEST_F(SqliteCursorTest, TextsOfEveryLengthReadBackAsKept) {
    std::vector<std::string> texts;
    for (size_t n = 0; n <= 40; ++n) {
        std::string t;
        for (size_t i = 0; i < n; ++i) t += static_cast<char>('a' + (i * 7 + n) % 26);
        texts.push_back(t);
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        const long id = static_cast<long>(i) + 1;
        const std::string& t = texts[i];
        insert(id, [&](Cursor& c) { c.addInParam(2, &t, TypeDesc<std::string>::getType(), noMeta); });
    }
    CursorGuard c(*conn, "SELECT id, x, id FROM v ORDER BY id");
    long before = 0, after = 0;
    std::string text;
    c->addOutParam(1, &before, TypeDesc<long>::getType(), noMeta);
    c->addOutParam(2, &text, TypeDesc<std::string>::getType(), noMeta);
    c->addOutParam(3, &after, TypeDesc<long>::getType(), noMeta);
    c->execute();
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(c->fetchNext());
        EXPECT_EQ(text, texts[i]);
    }
    for (size_t i = texts.size() - 1; i-- > 0;) {
        SCOPED_TRACE("length " + std::to_string(i));
        ASSERT_TRUE(c->fetchPrev());
        EXPECT_EQ(text, texts[i]);
        EXPECT_EQ(before, static_cast<long>(i) + 1);
        EXPECT_EQ(after, static_cast<long>(i) + 1);
    }
    c.finish();
}

// A layout that fills clean leaves every value it fills clean, as a reset
// after the fill would, on every way a row arrives: the first row, a later
// one, a row walked back to, and one read again after its outputs were
// bound (refill); its values are those any fill reads. Without it, every
// value filled is dirty.
TEST_F(SqliteCursorTest, ALayoutThatFillsCleanLeavesEveryValueItFillsClean) {
    for (long id = 1; id <= 3; ++id)
        insert(id, [&](Cursor& c) { c.addInParam(2, &id, TypeDesc<long>::getType(), noMeta); });
    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "fills clean" : "fills dirty");
        const LoadedRow sample;
        const OutputLayout layout = layoutOf(sample, clean);
        EXPECT_EQ(layout.fillsClean(), clean);
        const OutputLayout dirty = layoutOf(sample, false);
        if (clean) {
            EXPECT_NE(layout.getStamp(), dirty.getStamp()) << "a layout that fills clean is known apart";
        }
        CursorGuard c(*conn, "SELECT x, x, 'n' || x, 'w' || x, NULL FROM v ORDER BY id");
        c->execute();
        enum Move { NEXT, PREV, REFILL };
        const std::pair<Move, int> moves[] = {{NEXT, 1}, {NEXT, 2}, {NEXT, 3}, {PREV, 2}, {PREV, 1}, {REFILL, 1}};
        for (const auto& move : moves) {
            SCOPED_TRACE("row " + std::to_string(move.second));
            LoadedRow row;
            if (move.first == REFILL) {
                c->addOutParams(1, layout, &row);
                ASSERT_TRUE(c->refill());
                c->dropOutParams(1);
            } else {
                ASSERT_TRUE(c->fetchInto(move.first == NEXT, 1, layout, &row));
            }
            EXPECT_EQ(row.count.get(), move.second);
            EXPECT_EQ(row.real.get(), move.second);
            EXPECT_EQ(row.name.get(), "n" + std::to_string(move.second));
            EXPECT_EQ(row.wide.get(), L"w" + std::to_wstring(move.second));
            EXPECT_TRUE(row.missing.isNull());
            for (const EnhancedTypeBase* v : {static_cast<const EnhancedTypeBase*>(&row.count),
                                              static_cast<const EnhancedTypeBase*>(&row.real),
                                              static_cast<const EnhancedTypeBase*>(&row.name),
                                              static_cast<const EnhancedTypeBase*>(&row.wide),
                                              static_cast<const EnhancedTypeBase*>(&row.missing)})
                EXPECT_EQ(v->isDirty(), !clean) << v->getType().getQualifiedName();
            EXPECT_FALSE(row.count.isNull());
        }
        c.finish();
    }
}

// A layout with a column no database column can hold is refused each time
// it is bound, also right after a good one on the same cursor, and a layout
// that grew such a column after it was bound is refused from then on.
TEST_F(SqliteCursorTest, ALayoutWithAColumnNoColumnCanHoldIsRefusedWheneverItIsBound) {
    struct WithObject {
        long number = -1;
        Object complex;
    } row;
    OutputLayout good;
    good.add(&row, &row.number, TypeDesc<long>::getType(), noMeta);
    OutputLayout bad = good;
    bad.add(&row, &row.complex, TypeDesc<Object>::getType(), noMeta);
    CursorGuard c(*conn, "SELECT 7, 8");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        c->addOutParams(1, good, &row);
        EXPECT_THROW(c->addOutParams(1, bad, &row), ZorvNotSupportedException);
    }
    c->addOutParams(1, good, &row);
    good.add(&row, &row.complex, TypeDesc<Object>::getType(), noMeta);
    EXPECT_THROW(c->addOutParams(1, good, &row), ZorvNotSupportedException);
    c.finish();
}

// An enhanced number of a class derived from ENumber still takes a column's
// value through its own updateFromExternalized, bound alone or in a layout.
TEST_F(SqliteCursorTest, ADerivedEnhancedNumberIsFilledThroughItsOwnUpdate) {
    struct CountingInt : ENumber<int> {
        int updates = 0;
        void updateFromExternalized() override {
            ++updates;
            ENumber<int>::updateFromExternalized();
        }
    };
    struct Row {
        CountingInt counted;
        ENumber<int> plain;
    };
    for (bool laidOut : {false, true}) {
        SCOPED_TRACE(laidOut);
        Row row;
        OutputLayout layout;
        layout.add(&row, &row.counted, TypeDesc<ENumber<int>>::getType(), noMeta);
        layout.add(&row, &row.plain, TypeDesc<ENumber<int>>::getType(), noMeta);
        CursorGuard c(*conn, "SELECT 42, 43");
        if (laidOut) {
            c->addOutParams(1, layout, &row);
        } else {
            c->addOutParam(1, &row.counted, TypeDesc<ENumber<int>>::getType(), noMeta);
            c->addOutParam(2, &row.plain, TypeDesc<ENumber<int>>::getType(), noMeta);
        }
        c->execute();
        ASSERT_TRUE(c->fetchNext());
        c.finish();
        EXPECT_EQ(row.counted.updates, 1);
        EXPECT_EQ(row.counted.get(), 42);
        EXPECT_FALSE(row.counted.isNull());
        EXPECT_EQ(row.plain.get(), 43);
        EXPECT_FALSE(row.plain.isNull());
        EXPECT_TRUE(row.plain.isDirty());
    }
}

// A class derived from an exact one is not exact: the cursor fills it the
// general way, through its buffer.
template <class E>
struct NotExact : E {};

// What an output shows after a fetch, or the exception class the fetch
// raised.
template <class E>
std::string outcomeOf(const std::function<bool()>& fetch, const E& out) {
    try {
        if (!fetch()) return "no row";
    } catch (const std::exception& e) {
        return std::string("raised ") + typeid(e).name();
    }
    return out.toString() + (out.isNull() ? " null" : "") + (out.isDirty() ? " dirty" : "");
}

// An output of an exact class (ENumber<long>, <unsigned long>, <int>,
// <double>, EString) is filled directly, yet every stored value (each
// storage class, the range limits, NULL, a blob) ends as it does in an
// output of a derived class, which takes the general way: the same value,
// null and dirty state, or the same refusal. On the live first row, on a
// kept later row and on a row walked back to.
TEST_F(SqliteCursorTest, AnExactClassOutputEndsAsTheGeneralWayLeavesIt) {
    const char* stored[] = {"7",   "-1",     "0",      "4294967296", "9223372036854775807", "-9223372036854775808",
                            "2.5", "-0.0",   "3.0",    "'42'",       "'0.1'",               "'text'",
                            "''",  "'a''b'", "NULL",   "x'00ff'",    "1e300"};
    // Fills a fresh output of class E from three rows of the value, moving
    // next, next, back; one outcome per move.
    auto outcomes = [&](auto tag) {
        using E = decltype(tag);
        std::string all;
        CursorGuard c(*conn, "SELECT x FROM v ORDER BY id");
        E out;
        out.setDirty(false);
        c->addEnhancedOutParam(1, out, noMeta);
        c->execute();
        all += outcomeOf([&] { return c->fetchNext(); }, out) + " | ";
        out.setDirty(false);
        all += outcomeOf([&] { return c->fetchNext(); }, out) + " | ";
        out.setDirty(false);
        all += outcomeOf([&] { return c->fetchPrev(); }, out);
        c.finish();
        return all;
    };
    for (const char* value : stored) {
        SCOPED_TRACE(value);
        *conn << "DELETE FROM v";
        for (int id = 1; id <= 3; ++id)
            *conn << "INSERT INTO v VALUES(" + std::to_string(id) + ", " + value + ")";
        EXPECT_EQ(outcomes(ENumber<long>()), outcomes(NotExact<ENumber<long>>()));
        EXPECT_EQ(outcomes(ENumber<unsigned long>()), outcomes(NotExact<ENumber<unsigned long>>()));
        EXPECT_EQ(outcomes(ENumber<int>()), outcomes(NotExact<ENumber<int>>()));
        EXPECT_EQ(outcomes(ENumber<double>()), outcomes(NotExact<ENumber<double>>()));
        EXPECT_EQ(outcomes(EString()), outcomes(NotExact<EString>()));
    }
}

// The rows a cursor keeps for walking back are stored in a store it reuses
// run after run: a kept row read as text reads as the live row of the same
// value does (through the statement), whatever its place held in an earlier
// run (a blob, a text, a number).
TEST_F(SqliteCursorTest, AKeptRowReadsItsOwnValueWhateverItsCellHeldBefore) {
    const char* const runs[] = {"x'4142'", "2.5", "'text'", "x'41'", "NULL", "7", "x'4142'", "1e300", "x'43'", "-0.5"};
    for (const char* value : runs) {
        SCOPED_TRACE(value);
        *conn << "DELETE FROM v";
        for (int id = 1; id <= 3; ++id) *conn << "INSERT INTO v VALUES(" + std::to_string(id) + ", " + value + ")";
        CursorGuard c(*conn, "SELECT x FROM v ORDER BY id");
        c->execute();
        for (int row = 1; row <= 3; ++row) ASSERT_TRUE(c->fetchNext());
        EString kept, live;
        ASSERT_TRUE(c->fetchPrev()); // row 2: kept, away from the statement
        c->addEnhancedOutParam(1, kept, noMeta);
        ASSERT_TRUE(c->refill());
        c->dropOutParams(1);
        ASSERT_TRUE(c->fetchNext()); // row 3: the statement's own row
        c->addEnhancedOutParam(1, live, noMeta);
        ASSERT_TRUE(c->refill());
        EXPECT_EQ(kept.toString(), live.toString());
        c.finish();
    }
}

// A row kept for walking back costs about its values' bytes: a walk
// forward over 4,096 rows of 8 integers allocates, for all its kept rows,
// well under the 48 bytes a cell holding any kind of value would take per
// column (an integer keeps 9, and the store grows by doubling), and walking
// back reads every row as it was.
TEST_F(SqliteCursorTest, ARowKeptForWalkingBackCostsAboutItsValuesBytes) {
    const int rows = 4096, columns = 8;
    std::string select = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(rows) + ") SELECT i";
    for (int c = 1; c < columns; ++c) select += ", i * " + std::to_string(c + 1);
    select += " FROM n";
    CursorGuard c(*conn, select);
    long first = 0, last = 0;
    c->addOutParam(1, &first, TypeDesc<long>::getType(), noMeta);
    c->addOutParam(columns, &last, TypeDesc<long>::getType(), noMeta);
    c->execute();
    const unsigned long long before = zorvtest::bytesOfThisThread();
    int walked = 0;
    while (c->fetchNext()) ASSERT_EQ(++walked * columns, last);
    const unsigned long long kept = zorvtest::bytesOfThisThread() - before;
    ASSERT_EQ(rows, walked);
    EXPECT_GT(24.0, static_cast<double>(kept) / (rows * columns)) << kept << " bytes";
    for (int row = rows; row >= 1; --row) { // from past the last row
        ASSERT_TRUE(c->fetchPrev());
        ASSERT_EQ(row, first);
        ASSERT_EQ(row * columns, last);
    }
    EXPECT_FALSE(c->fetchPrev());
    c.finish();
}

// The values an input row holds, each bound by its address, through a
// layout column, and as a layout of its own.
struct InputRow {
    long number = 7;
    std::string text = "plain";
    ENumber<double> real = 2.5;
    ENumber<long> whole = -7;
    ENumber<unsigned long> id = 12;
    ENumber<unsigned long> huge = ~0UL; // past SQLite's INTEGER
    EString name = std::string("Anna");
    EString cut = std::string("be\0fore", 7);
    EWString wide = std::wstring(L"w\u00efde");
    ENumber<int> missing;
    EString bounded = std::string("four");
    EString tooLong = std::string("fives");
};

// An input bound through a layout column, or through a layout (addInParams),
// stores exactly what the value bound by its address stores (numbers, wide
// texts, plain members, NULL); a text over the column's "db.type.length" is
// refused alike, and so are a negative limit, an enhanced text holding a NUL
// and an unsigned number past the INTEGER range.
TEST_F(SqliteCursorTest, ALayoutColumnBindsAnInputAsItsValueBoundByAddress) {
    InputRow row;
    row.missing.setNull(true);
    MetadataHolder four, negative;
    four["db.type.length"].setIntValue(4);
    negative["db.type.length"].setIntValue(-1);
    struct Case {
        const char* name;
        const void* value;
        const Type& type;
        const MetadataHolder& meta;
        bool refused;
    };
    const Case cases[] = {
        {"number", &row.number, TypeDesc<long>::getType(), noMeta, false},
        {"text", &row.text, TypeDesc<std::string>::getType(), four, true},
        {"real", &row.real, TypeDesc<ENumber<double>>::getType(), noMeta, false},
        {"whole", &row.whole, TypeDesc<ENumber<long>>::getType(), noMeta, false},
        {"id", &row.id, TypeDesc<ENumber<unsigned long>>::getType(), noMeta, false},
        {"huge", &row.huge, TypeDesc<ENumber<unsigned long>>::getType(), noMeta, true},
        {"name", &row.name, TypeDesc<EString>::getType(), noMeta, false},
        {"cut", &row.cut, TypeDesc<EString>::getType(), noMeta, true},
        {"wide", &row.wide, TypeDesc<EWString>::getType(), noMeta, false},
        {"missing", &row.missing, TypeDesc<ENumber<int>>::getType(), noMeta, false},
        {"bounded", &row.bounded, TypeDesc<EString>::getType(), four, false},
        {"tooLong", &row.tooLong, TypeDesc<EString>::getType(), four, true},
        {"negative", &row.name, TypeDesc<EString>::getType(), negative, true},
    };
    OutputLayout layout;
    for (const Case& k : cases) layout.add(&row, k.value, k.type, k.meta);
    long id = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.name);
        OutputLayout own; // the value alone, bound as a whole layout
        own.add(&row, k.value, k.type, k.meta);
        const long byAddress = ++id, byColumn = ++id, byLayout = ++id;
        const long ways[] = {byAddress, byColumn, byLayout};
        std::string refusals[3];
        for (int w = 0; w < 3; ++w) {
            try {
                insert(ways[w], [&](Cursor& c) {
                    if (w == 0)
                        c.addInParam(2, k.value, k.type, k.meta);
                    else if (w == 1)
                        c.addInParam(2, layout.getColumns()[i], &row);
                    else
                        c.addInParams(2, own, &row);
                });
            } catch (const ZorvException& e) {
                refusals[w] = std::string(typeid(e).name()) + ": " + e.what();
            }
        }
        EXPECT_EQ(refusals[0], refusals[1]);
        EXPECT_EQ(refusals[0], refusals[2]);
        EXPECT_EQ(!refusals[0].empty(), k.refused) << refusals[0];
        std::string stored[3];
        for (int w = 0; w < 3; ++w) {
            CursorGuard c(*conn, "SELECT hex(x) || ' ' || typeof(x) FROM v WHERE id = ?");
            c->addInParam(1, &ways[w], TypeDesc<long>::getType(), noMeta);
            c->addOutParam(1, &stored[w], TypeDesc<std::string>::getType(), noMeta);
            c->execute();
            EXPECT_EQ(c->fetchNext(), !k.refused);
            c.finish();
        }
        EXPECT_EQ(stored[0], stored[1]);
        EXPECT_EQ(stored[0], stored[2]);
    }
}

// A layout binds its columns as the inputs from its first position on, as
// addInParam would one by one; a first position below 1, or a layout
// reaching past the last parameter, is refused.
TEST_F(SqliteCursorTest, ALayoutBindsInputsAsTheyAreBoundOneByOne) {
    InputRow row;
    OutputLayout layout;
    layout.add(&row, &row.number, TypeDesc<long>::getType(), noMeta);
    layout.add(&row, &row.name, TypeDesc<EString>::getType(), noMeta);
    layout.add(&row, &row.real, TypeDesc<ENumber<double>>::getType(), noMeta);
    std::string read[2];
    for (int w = 0; w < 2; ++w) {
        CursorGuard c(*conn, "SELECT quote(?) || quote(?) || quote(?) || quote(?)");
        c->addIntegerInParam(1, 0);
        if (w == 0) {
            c->addInParam(2, &row.number, TypeDesc<long>::getType(), noMeta);
            c->addInParam(3, &row.name, TypeDesc<EString>::getType(), noMeta);
            c->addInParam(4, &row.real, TypeDesc<ENumber<double>>::getType(), noMeta);
        } else {
            c->addInParams(2, layout, &row);
        }
        c->addOutParam(1, &read[w], TypeDesc<std::string>::getType(), noMeta);
        c->execute();
        ASSERT_TRUE(c->fetchNext());
        c.finish();
    }
    EXPECT_EQ(read[0], "07'Anna'2.5");
    EXPECT_EQ(read[1], read[0]);
    CursorGuard c(*conn, "SELECT ?, ?, ?");
    EXPECT_THROW(c->addInParams(0, layout, &row), ZorvIncorrectUsageException);
    EXPECT_THROW(c->addInParams(2, layout, &row), ZorvIncorrectUsageException);
    c.finish();
}

TEST_F(SqliteCursorTest, ReturnedCursorStartsAfresh) {
    const std::string insertText = "INSERT INTO v(id, x) VALUES(?, ?)";
    for (long id : {1L, 2L}) {
        Cursor* c = conn->sql(insertText);
        c->addInParam(1, &id, TypeDesc<long>::getType(), noMeta);
        std::string value = "only the first row";
        if (id == 1) c->addInParam(2, &value, TypeDesc<std::string>::getType(), noMeta);
        if (id == 1)
            c->execute();
        else // the second use saw no stale input: its second value is missing
            EXPECT_THROW(c->execute(), ZorvIncorrectUsageException);
        conn->returnCursor(c);
    }
    EXPECT_EQ(queryLong(*conn, "SELECT count(*) FROM v WHERE id = 2"), 0);

    // A cursor with outputs only, left on its first row, runs from the start
    // again on its next use; so does one closed before it is given back.
    for (bool closeFirst : {false, false, true, true}) {
        Cursor* c = conn->sql("SELECT id FROM v ORDER BY id");
        long id = 0;
        c->addOutParam(1, &id, TypeDesc<long>::getType(), noMeta);
        c->execute();
        ASSERT_TRUE(c->fetchNext());
        EXPECT_EQ(id, 1);
        if (closeFirst) c->close();
        conn->returnCursor(c);
    }
}

TEST_F(SqliteCursorTest, AffectedRowsOfTheLastExecute) {
    *conn << "INSERT INTO v VALUES(1, 1); INSERT INTO v VALUES(2, 1); INSERT INTO v VALUES(3, 2)";
    Cursor* c = conn->sql("UPDATE v SET x = x + 10 WHERE x = ?");
    int one = 1;
    c->addInParam(1, &one, TypeDesc<int>::getType(), noMeta);
    c->execute();
    EXPECT_EQ(c->getAffectedRows(), 2);
    conn->returnCursor(c);

    c = conn->sql("SELECT x FROM v");
    c->execute();
    EXPECT_EQ(c->getAffectedRows(), 0); // not the previous UPDATE's count
    conn->returnCursor(c);

    // A write that returns rows counts them once they are all read.
    for (const char* returning : {"UPDATE v SET x = x + 1 WHERE x >= 11 RETURNING id", "DELETE FROM v RETURNING id"}) {
        SCOPED_TRACE(returning);
        CursorGuard r(*conn, returning);
        long id = 0;
        r->addOutParam(1, &id, TypeDesc<long>::getType(), noMeta);
        r->execute();
        int rows = 0;
        while (r->fetchNext()) ++rows;
        EXPECT_GT(rows, 1);
        EXPECT_EQ(r->getAffectedRows(), rows);
        r.finish();
    }
    EXPECT_EQ(queryLong(*conn, "SELECT count(*) FROM v"), 0);
}

TEST_F(SqliteCursorTest, TwoCursorsOnOneTextIterateIndependently) {
    *conn << "INSERT INTO v VALUES(1, 1); INSERT INTO v VALUES(2, 2); INSERT INTO v VALUES(3, 3)";
    const std::string text = "SELECT x FROM v ORDER BY id";
    Cursor* a = conn->sql(text);
    Cursor* b = conn->sql(text);
    ASSERT_NE(a, b);
    int va = 0, vb = 0;
    a->addOutParam(1, &va, TypeDesc<int>::getType(), noMeta);
    b->addOutParam(1, &vb, TypeDesc<int>::getType(), noMeta);
    a->execute();
    ASSERT_TRUE(a->fetchNext());
    ASSERT_TRUE(a->fetchNext());
    b->execute();
    ASSERT_TRUE(b->fetchNext());
    EXPECT_EQ(va, 2);
    EXPECT_EQ(vb, 1);
    ASSERT_TRUE(a->fetchNext());
    EXPECT_EQ(va, 3);
    EXPECT_FALSE(a->fetchNext());
    conn->returnCursor(a);
    ASSERT_TRUE(b->fetchNext());
    EXPECT_EQ(vb, 2);
    conn->returnCursor(b);
}

// A REAL read into a string is SQLite's text of it where that reads back as
// the same double; where SQLite's 15 digits do not, the shortest text that
// does. On the row the statement holds, on a kept one and walking back.
TEST_F(SqliteCursorTest, ARealReadAsTextReadsBackAsTheSameDouble) {
    const struct {
        double stored;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {3.0, "3.0"},
        {-0.0, "0.0"}, // equal to the zero stored
        {1e300, "1.0e+300"},
        {0.30000000000000004, "0.30000000000000004"},
        {1.0000000000000002, "1.0000000000000002"},
        {1234567890123456.8, "1234567890123456.8"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {HUGE_VAL, "Inf"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        *conn << "DELETE FROM v";
        for (long id : {1L, 2L})
            insert(id, [&](Cursor& c) { c.addInParam(2, &tc.stored, TypeDesc<double>::getType(), noMeta); });
        std::string text;
        EString enhanced;
        CursorGuard c(*conn, "SELECT x, x FROM v ORDER BY id");
        c->addOutParam(1, &text, TypeDesc<std::string>::getType(), noMeta);
        c->addEnhancedOutParam(2, enhanced, noMeta);
        c->execute();
        for (bool forward : {true, true, false}) {
            ASSERT_TRUE(forward ? c->fetchNext() : c->fetchPrev());
            EXPECT_EQ(text, tc.text);
            EXPECT_EQ(enhanced.get(), tc.text);
        }
        c.finish();
    }
}

// A TEXT read into a double is the double nearest the number it writes, as
// on PostgreSQL (SQLite's own reading is off by a unit or two for some
// numbers of extreme exponents). On the row the statement holds and a kept one.
TEST_F(SqliteCursorTest, ATextReadAsARealIsTheDoubleNearestItsNumber) {
    const char* const texts[] = {"2.9567278141094218e-305", "-1.7318627314141253e-295", "1.3786325065511765e-292",
                                 "-8.4287596201013823e-308", "0.1", "9007199254740993", "1e300"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        *conn << "DELETE FROM v";
        *conn << std::string("INSERT INTO v VALUES (1, '") + t + "'), (2, '" + t + "')";
        double d = 0;
        CursorGuard c(*conn, "SELECT x FROM v ORDER BY id");
        c->addOutParam(1, &d, TypeDesc<double>::getType(), noMeta);
        c->execute();
        for (bool forward : {true, true, false}) {
            ASSERT_TRUE(forward ? c->fetchNext() : c->fetchPrev());
            EXPECT_EQ(d, std::strtod(t, nullptr));
        }
        c.finish();
    }
}

TEST_F(SqliteCursorTest, ColumnsConvertBetweenStorageClasses) {
    *conn << "INSERT INTO v VALUES(1, '42'); INSERT INTO v VALUES(2, 7); INSERT INTO v VALUES(3, 2.5)";
    long fromText = 0;
    std::string fromInteger;
    double fromReal = 0;
    ASSERT_TRUE(select(1, [&](Cursor& c) { c.addOutParam(1, &fromText, TypeDesc<long>::getType(), noMeta); }));
    ASSERT_TRUE(
        select(2, [&](Cursor& c) { c.addOutParam(1, &fromInteger, TypeDesc<std::string>::getType(), noMeta); }));
    ASSERT_TRUE(select(3, [&](Cursor& c) { c.addOutParam(1, &fromReal, TypeDesc<double>::getType(), noMeta); }));
    EXPECT_EQ(fromText, 42);
    EXPECT_EQ(fromInteger, "7");
    EXPECT_EQ(fromReal, 2.5);
}

} // namespace
