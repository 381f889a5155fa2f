/*
 * Tests KeyValues, a collection of named values in which the first value added under a name stays,
 * copies own their values, and compare orders by the number of names, then the names, then the
 * values. orderKey turns a KeyValues into a byte string and a shape pointer: within one shape,
 * comparing the bytes must agree with compare. Helpers build one-name keys and check every pair of
 * an ascending table, so each table states both the expected order and which values count as
 * equal.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "zorv/keyValues.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;

TEST(KeyValues, FirstValueWinsAndCopiesAreDeep) {
    KeyValues kv;
    kv.add("a", 1);
    kv.add("a", 2);
    EXPECT_EQ(kv.size(), 1);
    // The second add of "a" was ignored, so the first value, 1, is still there.
    EXPECT_EQ(static_cast<ENumber<int>&>(kv.get("a")).get(), 1);

    auto* mine = new ENumber<int>(5);
    EXPECT_FALSE(kv.addNoCopy("a", mine)); // still the caller's
    delete mine;
    auto* taken = new ENumber<int>(6);
    // Unlike mine, taken is never deleted: once addNoCopy returns true, kv owns the object.
    EXPECT_TRUE(kv.addNoCopy("b", taken));

    KeyValues* source = new KeyValues(kv);
    KeyValues copy(*source);
    // The source is deleted before copy is read, so the values that toString shows next are ones
    // copy holds itself.
    delete source;
    EXPECT_EQ(copy.toString(), "a: 1, b: 6, ");
    EXPECT_FALSE(copy.get("a").isDirty());
    try {
        copy.get("zz");
        FAIL();
    } catch (const ZorvNotFoundException& e) {
        EXPECT_STREQ(e.what(), "KeyValues does not contain key zz");
    }
    KeyValues nul;
    // A default-built ENumber<int> has no value, and toString prints it as null.
    nul.add("n", ENumber<int>());
    EXPECT_EQ(nul.toString(), "n: null, ");
}

TEST(KeyValues, OrderBySizeThenNamesThenValues) {
    auto one = [](const char* name, int v) {
        KeyValues k;
        k.add(name, v);
        return k;
    };
    KeyValues two;
    two.add("a", 0);
    two.add("b", 0);
    struct Case {
        KeyValues left, right;
        int expected;
    } cases[] = {
        {one("z", 99), two, -1},       // fewer names first, whatever the contents
        {one("a", 9), one("b", 1), -1}, // then names
        {one("a", 1), one("a", 2), -1}, // then values
        {one("a", 2), one("a", 2), 0},
        {KeyValues(), KeyValues(), 0},
    };
    // Each case is checked from both sides, so swapping them must negate the result: {one("a", 1),
    // one("a", 2)} gives -1 one way and 1 the other.
    for (const auto& c : cases) {
        EXPECT_EQ(c.left.compare(c.right), c.expected);
        EXPECT_EQ(c.right.compare(c.left), -c.expected);
    }
    KeyValues longKey;
    longKey.add("a", 1L);
    // The name is the same, but an int value and a long value are of different classes, and
    // compare refuses to order them.
    EXPECT_THROW(one("a", 1).compare(longKey), ZorvIncorrectUsageException);
}

namespace {

// std::string::compare may return any negative or positive number, so both results are reduced to
// -1, 0 or 1 before they are compared.
int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

template <class T>
KeyValues keyOf(const char* name, T value) {
    KeyValues k;
    k.add(name, value);
    return k;
}

KeyValues nullKey(const char* name, const EnhancedTypeBase& nullValue) {
    KeyValues k;
    k.add(name, nullValue);
    return k;
}

// For every pair of a table of key values of one shape: the value bytes
// order as compare does and are equal exactly when compare says equal. Each
// table is written in ascending order, so the order itself is checked too.
void expectOrderKeysAgree(const std::vector<KeyValues>& ascending, const char* what) {
    std::vector<std::string> bytes(ascending.size());
    const std::string* shape = nullptr;
    for (size_t i = 0; i < ascending.size(); ++i) {
        const std::string* s = nullptr;
        // All keys in one table have the same names and value classes, so every call must hand
        // back the same shape pointer.
        ASSERT_TRUE(ascending[i].orderKey(s, bytes[i])) << what << " #" << i;
        if (i == 0) shape = s;
        EXPECT_EQ(s, shape) << what << " #" << i << ": one shape, one pointer";
    }
    for (size_t i = 0; i < ascending.size(); ++i)
        for (size_t j = 0; j < ascending.size(); ++j) {
            const int expected = sign(ascending[i].compare(ascending[j]));
            EXPECT_EQ(sign(bytes[i].compare(bytes[j])), expected) << what << " #" << i << " against #" << j;
            // Only pairs with i before j are checked for order; the pair of an entry with itself
            // is covered by the sign check above.
            if (i < j) {
                EXPECT_LE(expected, 0) << what << ": the table is ascending, #" << i << " against #" << j;
            }
        }
}

} // namespace

TEST(KeyValues, OrderKeysOrderAsCompareWithinOneShape) {
    using L = std::numeric_limits<long>;
    using D = std::numeric_limits<double>;
    // The null value comes first, even before the smallest int.
    expectOrderKeysAgree({nullKey("k", ENumber<int>()), keyOf("k", std::numeric_limits<int>::min()), keyOf("k", -1),
                          keyOf("k", 0), keyOf("k", 1), keyOf("k", std::numeric_limits<int>::max())},
                         "int");
    expectOrderKeysAgree({keyOf("k", L::min()), keyOf("k", -256L), keyOf("k", -1L), keyOf("k", 0L), keyOf("k", 255L),
                          keyOf("k", 256L), keyOf("k", L::max())},
                         "long");
    expectOrderKeysAgree({nullKey("k", ENumber<unsigned long>()), keyOf("k", 0UL), keyOf("k", 1UL),
                          keyOf("k", 1UL << 63), keyOf("k", std::numeric_limits<unsigned long>::max())},
                         "unsigned long");
    expectOrderKeysAgree({keyOf("k", static_cast<char>(-128)), keyOf("k", static_cast<char>(-1)),
                          keyOf("k", static_cast<char>(0)), keyOf("k", 'a'), keyOf("k", static_cast<char>(127))},
                         "char");
    expectOrderKeysAgree({keyOf("k", false), keyOf("k", true)}, "bool");
    // -0.0 and 0.0 compare equal, so their bytes must be equal too; the EXPECT_LE in the helper
    // allows equal neighbours.
    expectOrderKeysAgree({nullKey("k", ENumber<double>()), keyOf("k", -D::infinity()), keyOf("k", -D::max()),
                          keyOf("k", -1.5), keyOf("k", -D::denorm_min()), keyOf("k", -0.0), keyOf("k", 0.0),
                          keyOf("k", D::denorm_min()), keyOf("k", 2.5), keyOf("k", D::infinity())},
                         "double (-0.0 equals 0.0)");
    expectOrderKeysAgree({keyOf("k", -1.5f), keyOf("k", 0.0f), keyOf("k", 0.25f)}, "float");
    // "a" before "a\0" before "ab" checks that a prefix sorts first even when a NUL follows it;
    // "\xff" last means bytes above 127 sort above the rest.
    expectOrderKeysAgree({nullKey("k", EString()), keyOf("k", std::string()), keyOf("k", std::string(1, '\0')),
                          keyOf("k", std::string("\0\0", 2)), keyOf("k", std::string("\0\x01", 2)),
                          keyOf("k", std::string("\x01")), keyOf("k", std::string("a")),
                          keyOf("k", std::string("a\0", 2)), keyOf("k", std::string("ab")),
                          keyOf("k", std::string("b")), keyOf("k", std::string("\xff"))},
                         "string (NUL inside, prefixes, bytes above 127)");

    // Two names: the first decides, then the second; nulls first.
    auto pair = [](const char* a, const std::string& b) {
        KeyValues k;
        k.add("a", std::string(a));
        k.add("b", b);
        return k;
    };
    // With the first value "x" on both sides, a null second value sorts before the empty string of
    // pair("x", "").
    KeyValues nullSecond;
    nullSecond.add("a", std::string("x"));
    nullSecond.add("b", EString());
    expectOrderKeysAgree({pair("", "z"), nullSecond, pair("x", ""), pair("x", "a"), pair("xa", "")}, "two strings");
}

TEST(KeyValues, OrderKeyShapesDifferByNamesAndValueClassesAndSomeValuesHaveNone) {
    const std::string* intShape = nullptr;
    const std::string* other = nullptr;
    std::string bytes;
    ASSERT_TRUE(keyOf("k", 1).orderKey(intShape, bytes));
    ASSERT_TRUE(keyOf("j", 1).orderKey(other, bytes));
    EXPECT_NE(other, intShape) << "another name";
    ASSERT_TRUE(keyOf("k", 1L).orderKey(other, bytes));
    EXPECT_NE(other, intShape) << "another value class";
    ASSERT_TRUE(nullKey("k", ENumber<int>()).orderKey(other, bytes));
    EXPECT_EQ(other, intShape) << "a null value keeps its class";
    // Scoped (an identity gives its class): one pointer tells scope and shape.
    const char scopes[2] = {};
    const std::string* scoped = nullptr;
    ASSERT_TRUE(keyOf("k", 1).orderKey(scoped, bytes, &scopes[0]));
    EXPECT_NE(scoped, intShape) << "a scope of its own";
    ASSERT_TRUE(keyOf("k", 2).orderKey(other, bytes, &scopes[0]));
    EXPECT_EQ(other, scoped) << "one scope, one shape";
    ASSERT_TRUE(keyOf("k", 1).orderKey(other, bytes, &scopes[1]));
    EXPECT_NE(other, scoped) << "another scope";

    // No order key: these compare the long way.
    for (const KeyValues& none : {keyOf("k", static_cast<long double>(1)), keyOf("k", std::wstring(L"w")),
                                  keyOf("k", std::numeric_limits<double>::quiet_NaN())}) {
        const std::string* shape = intShape;
        std::string untouched = "kept";
        // When orderKey returns false it leaves both outputs as they were; long double, wide
        // string and NaN values give no order key.
        EXPECT_FALSE(none.orderKey(shape, untouched)) << none.toString();
        EXPECT_EQ(shape, intShape);
        EXPECT_EQ(untouched, "kept");
    }
}
