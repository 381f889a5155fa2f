#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "zorvcommon/exceptionBase.h"
#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/enhancedString.h"
#include "zorvmeta/type.h"

using namespace zorv;

// A value a driver read, taken without the buffer, ends exactly as one
// taken through the buffer: null flag, raw value and dirty flag, from every
// starting state (null or not, clean or dirty, the same value or another,
// NaN onto NaN).
TEST(ENumber, AValueFromADriverIsTakenAsThroughTheBuffer) {
    struct Case {
        bool null;
        bool dirty;
        double before;
        double read;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {true, false, 0, 0},   {true, false, 1, 2},   {false, false, 2, 2},   {false, false, 2, 3},
        {false, true, 2, 2},   {true, true, 4, 4},    {false, false, nan, nan}, {false, false, -0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.null << c.dirty << c.before << "->" << c.read);
        ENumber<double> buffered(c.before), direct(c.before);
        for (ENumber<double>* v : {&buffered, &direct}) {
            if (c.null) v->setNull(true);
            v->setDirty(c.dirty);
        }
        *static_cast<double*>(buffered.externalizeEmptyBuffer(0)) = c.read;
        buffered.updateFromExternalized();
        direct.assignFromDriver(c.read);
        EXPECT_EQ(direct.isNull(), buffered.isNull());
        EXPECT_EQ(direct.isDirty(), buffered.isDirty());
        EXPECT_EQ(std::memcmp(&direct.value, &buffered.value, sizeof(double)), 0);
    }
}

TEST(ENumber, NullAndDirtyTransitions) {
    EULong v; // null, 0, clean
    EXPECT_TRUE(v.isNull());
    EXPECT_FALSE(v.isDirty());

    // A row holding 0 makes the value non-null: a stored 0 is not NULL.
    *static_cast<unsigned long*>(v.externalizeEmptyBuffer(0)) = 0;
    v.updateFromExternalized();
    EXPECT_FALSE(v.isNull());
    EXPECT_TRUE(v.isDirty()); // the null flag changed
    v.resetDirty();

    // The same raw value from a row again changes nothing.
    *static_cast<unsigned long*>(v.externalizeEmptyBuffer(0)) = 0;
    v.updateFromExternalized();
    EXPECT_FALSE(v.isDirty());

    *static_cast<unsigned long*>(v.externalizeEmptyBuffer(0)) = 5;
    v.updateFromExternalized();
    EXPECT_EQ(v.value, 5u);
    EXPECT_TRUE(v.isDirty());

    // Null onto non-null: null and dirty, raw value kept.
    EULong nul;
    v.resetDirty();
    v = nul;
    EXPECT_TRUE(v.isNull());
    EXPECT_TRUE(v.isDirty());
    EXPECT_EQ(v.value, 5u);
    // Null onto null changes nothing.
    v.resetDirty();
    v = nul;
    EXPECT_FALSE(v.isDirty());

    // Copies start clean, with the source's null flag.
    EULong w(7);
    w = 8;
    EULong c(w);
    EXPECT_FALSE(c.isDirty());
    EXPECT_FALSE(c.isNull());
    EXPECT_EQ(c.value, 8u);

    // Assigning the current raw value to a non-null value changes nothing.
    c = 8;
    EXPECT_FALSE(c.isDirty());
    // setNull marks dirty only on a change.
    c.setNull(false);
    EXPECT_FALSE(c.isDirty());
    c.setNull(true);
    EXPECT_TRUE(c.isDirty());
}

TEST(ENumber, NanNeverEqualsSoAssignmentMarksDirty) {
    ENumber<double> d(NAN);
    d = static_cast<double>(NAN);
    EXPECT_TRUE(d.isDirty());
}

TEST(ENumber, CompareOrdersNullFirstAndRefusesOtherTypes) {
    ENumber<int> a(3), b(4), n;
    EXPECT_EQ(a.compare(b), -1);
    EXPECT_EQ(b.compare(a), 1);
    EXPECT_EQ(a.compare(ENumber<int>(3)), 0);
    EXPECT_EQ(n.compare(a), -1);
    EXPECT_EQ(a.compare(n), 1);
    EXPECT_EQ(n.compare(ENumber<int>()), 0);
    ENumber<long> l(3);
    try {
        a.compare(l);
        FAIL();
    } catch (const ZorvIncorrectUsageException& e) {
        EXPECT_EQ(std::string(e.what()), "Can't compare ENumber with type zorv::ENumber<long>");
    }
    EStr<wchar_t> ws(L"x");
    EString s("x");
    try {
        ws.compare(s);
        FAIL();
    } catch (const ZorvIncorrectUsageException& e) {
        EXPECT_EQ(std::string(e.what()), "Can't compare EString with type zorv::EStr<char>");
    }
}

TEST(ENumber, ToStringPerType) {
    EXPECT_EQ(ENumber<int>().toString(), "null");
    EXPECT_EQ(ENumber<char>(65).toString(), "A");
    EXPECT_EQ(ENumber<wchar_t>(65).toString(), "65");
    EXPECT_EQ(ENumber<bool>(true).toString(), "1");
    EXPECT_EQ(ENumber<int>(-12).toString(), "-12");
    EXPECT_EQ(ENumber<double>(1000000.0).toString(), "1e+06");
    EXPECT_EQ(ENumber<float>(0.5f).toString(), "0.5");
    EXPECT_EQ(ENumber<unsigned long>(18446744073709551615UL).toString(), "18446744073709551615");
}

TEST(ENumber, BufferIsTheMemberAndDescriptorsMatch) {
    ENumber<short> s(3);
    void* p1 = s.externalizeCopy(0);
    void* p2 = s.externalizeCopy(0);
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(*static_cast<short*>(p1), 3);
    EXPECT_EQ(s.getBufferSize(), sizeof(short));
    EXPECT_EQ(&s.getInnerType(), &TypeDesc<short>::getType());
    EXPECT_EQ(s.getType().getDataType(), Type::ZORV_TYPE_ESHORT);
    EXPECT_EQ(s.getType().getDataTypeClass(), Type::ZORV_TYPECLASS_ENHANCED);
    EXPECT_EQ(TypeDesc<short>::getType().getDataType(), Type::ZORV_TYPE_SHORT);
    EXPECT_EQ(TypeDesc<EString>::getType().getDataType(), Type::ZORV_TYPE_ESTRING);
    EXPECT_EQ(TypeDesc<EStr<wchar_t>>::getType().getDataTypeClass(), Type::ZORV_TYPECLASS_ENHANCED);
    EXPECT_EQ(TypeDesc<std::string>::getType().getDataType(), Type::ZORV_TYPE_STRING);
}

TEST(EStr, AssignmentBufferAndLimits) {
    EString s;
    EXPECT_TRUE(s.isNull());
    EXPECT_EQ(s.getBufferSize(), 0u);
    s = std::string("abcdef");
    EXPECT_TRUE(s.isDirty());
    EXPECT_FALSE(s.isNull());
    s.resetDirty();
    s = std::string("abcdef"); // unchanged text still marks dirty
    EXPECT_TRUE(s.isDirty());

    char* buf = static_cast<char*>(s.externalizeCopy(10));
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(s.getBufferSize(), 11u);
    EXPECT_THROW(s.externalizeCopy(3), ZorvIncorrectUsageException); // never cut silently

    char* in = static_cast<char*>(s.externalizeEmptyBuffer(5));
    std::strcpy(in, "xyz");
    s.resetDirty();
    s.updateFromExternalized();
    EXPECT_EQ(s.value, "xyz");
    EXPECT_TRUE(s.isDirty());

    EStr<wchar_t> w(L"abc");
    w.externalizeCopy(3);
    EXPECT_EQ(w.getBufferSize(), 16u);
    EXPECT_EQ(w.toString(), "abc");
    EXPECT_EQ(EString().toString(), "null");
    EXPECT_EQ(EString("").compare(EString()), 1); // empty is a value, null is not
}

// A driver's text is kept up to its first NUL, whatever its length and
// wherever the NUL is (short texts are tested a word at a time): every length
// of 0 to 20 bytes, with no NUL or one at every position, the other bytes
// ones whose bits sit near a zero byte's (0x01, 0x80, 0xff), read into an
// empty value and over an older text, by each of the driver's setters.
TEST(EStr, DriverTextIsKeptUpToItsFirstNul) {
    const char fill[] = {'\x01', '\x80', '\xff', 'a', '\x7f', '\x81'};
    for (size_t length = 0; length <= 20; ++length) {
        for (size_t nul = 0; nul <= length; ++nul) { // nul == length: none
            // At an odd address, so no word read is aligned.
            std::vector<char> buffer(length + 1);
            char* text = buffer.data() + 1;
            for (size_t i = 0; i < length; ++i) text[i] = fill[(i + length) % sizeof fill];
            if (nul < length) text[nul] = '\0';
            const std::string want(text, nul);
            SCOPED_TRACE("length " + std::to_string(length) + ", NUL at " + std::to_string(nul));
            for (const bool older : {false, true}) {
                EString a, b, c;
                if (older) a = b = c = std::string("an older text of some length");
                a.assignFromDriver(text, length);
                b.assignFromDriverExact(text, length);
                c.loadFromDriverExact(text, length);
                EXPECT_EQ(a.value, want);
                EXPECT_EQ(b.value, want);
                EXPECT_EQ(c.value, want);
                EXPECT_TRUE(a.isDirty() && b.isDirty());
                EXPECT_FALSE(c.isDirty());
                EXPECT_FALSE(a.isNull() || b.isNull() || c.isNull());
            }
            std::wstring wide(text, text + length);
            EStr<wchar_t> w;
            w.assignFromDriver(wide.data(), length);
            EXPECT_EQ(w.value, wide.substr(0, nul));
        }
    }
}

// Wide text to UTF-8: every Unicode character by its encoding, the edges of
// each length and of the surrogate range included. A value that is no
// character (a surrogate, beyond U+10FFFF, negative) has no UTF-8 form: the
// conversion for the database refuses it, naming it; a value's text for
// messages and logs shows it as U+FFFD instead, so it never throws.
TEST(EStr, WideTextToUtf8) {
    struct Case {
        std::wstring wide;
        const char* utf8;    // null: no UTF-8 form
        const char* refusal; // what the refusal names
    };
    const Case cases[] = {
        {L"", "", nullptr},
        {std::wstring(L"a") + wchar_t(0x7F), "a\x7F", nullptr},
        {std::wstring(1, wchar_t(0x80)) + wchar_t(0x7FF), "\xC2\x80\xDF\xBF", nullptr},
        {std::wstring(1, wchar_t(0x800)) + wchar_t(0xD7FF), "\xE0\xA0\x80\xED\x9F\xBF", nullptr},
        {std::wstring(1, wchar_t(0xE000)) + wchar_t(0xFFFF), "\xEE\x80\x80\xEF\xBF\xBF", nullptr},
        {std::wstring(1, wchar_t(0x10000)) + wchar_t(0x10FFFF), "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", nullptr},
        {std::wstring(L"a") + wchar_t(0xD800), nullptr, "U+D800"},
        {std::wstring(1, wchar_t(0xDFFF)), nullptr, "U+DFFF"},
        {std::wstring(1, wchar_t(0x110000)), nullptr, "U+110000"},
        {std::wstring(1, wchar_t(0x7FFFFFFF)), nullptr, "U+7FFFFFFF"},
        {std::wstring(1, wchar_t(-1)), nullptr, "U+FFFFFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal != nullptr ? c.refusal : c.utf8);
        if (c.utf8 != nullptr) {
            EXPECT_EQ(meta::toUtf8(c.wide), c.utf8);
            EXPECT_EQ(EWString(c.wide).toString(), c.utf8);
            continue;
        }
        try {
            meta::toUtf8(c.wide);
            ADD_FAILURE() << "converted";
        } catch (const ZorvIncorrectUsageException& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
        std::string shown = c.wide.size() == 2 ? "a" : "";
        EXPECT_EQ(EWString(c.wide).toString(), shown + "\xEF\xBF\xBD");
    }
}

// The length of UTF-8 text in characters, as a VARCHAR counts it: every
// character one, whatever its bytes; a byte that starts no whole sequence
// (a stray continuation byte, a cut sequence, a byte no sequence starts
// with) one each. checkLength asks only text with more bytes than its
// limit, and names the length in characters.
TEST(EStr, Utf8TextIsCountedInCharacters) {
    struct Case {
        std::string utf8;
        size_t length;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9", 1},                          // é
        {"\xE2\x82\xAC", 1},                      // €
        {"\xF0\x9F\x98\x80", 1},                  // U+1F600
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 5},
        {"\xFF", 1},
        {"\x80\x80", 2},                          // continuation bytes alone
        {"\xC3", 1},                              // cut at the end
        {"\xE2\x82", 2},                          // cut: each byte alone
        {"\xC3(", 2},                             // a lead byte without its continuation
        {"\xF8\x88\x80\x80\x80", 5},              // no sequence starts with 0xF8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(meta::utf8Length(c.utf8.data(), c.utf8.size()), c.length);
        EXPECT_NO_THROW(meta::checkLength(c.utf8.data(), c.utf8.size(), c.length));
        if (c.length == 0) continue;
        try {
            meta::checkLength(c.utf8.data(), c.utf8.size(), c.length - 1);
            ADD_FAILURE() << "not refused";
        } catch (const ZorvIncorrectUsageException& e) {
            EXPECT_EQ(std::string(e.what()), "String of length " + std::to_string(c.length) +
                                                 " exceeds the maximal length " + std::to_string(c.length - 1));
        }
    }
}
