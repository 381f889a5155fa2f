// Values as an object's attributes hold them and as the database holds
// them: a stored value that does not fit its attribute's type is refused on
// loading, naming the class and the attribute, never read as another value;
// a string's "db.type.length" counts the characters the database counts.
// On SQLite (where any value goes into any column, put there by a
// plain statement) or a PostgreSQL schema (genuine values of the column's
// type). A process of its own, since its class is its own.
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <memory>
#include <string>

#include "support/madeLocale.h"
#include "support/refusal.h"
#include "support/testDatabase.h"
#include "zorv/oidObject.h"
#include "zorv/persIdentification.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvdb/cursorGuard.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"

namespace sv {
class Sample : public zorv::OidObject {
public:
    zorv::ENumber<float> f;
    zorv::ENumber<double> d;
    zorv::ENumber<long> l;
    zorv::ENumber<int> i;
    zorv::ENumber<short> sh;
    zorv::ENumber<unsigned char> uc;
    zorv::ENumber<unsigned long> ul;
    zorv::EString name;
    zorv::EWString wname;
};
} // namespace sv

META_BLOCK1(sv::Sample)
META_PARENT1(zorv::OidObject)
META_ATTR1(f, zorv::ENumber<float>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(d, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(l, zorv::ENumber<long>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(i, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(sh, zorv::ENumber<short>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(uc, zorv::ENumber<unsigned char>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(ul, zorv::ENumber<unsigned long>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(name, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(wname, zorv::EWString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(sv::Sample)
META_ATTR2(sv::Sample, f)
META_ATTR2(sv::Sample, d)
META_ATTR2(sv::Sample, l)
META_ATTR2(sv::Sample, i)
META_ATTR2(sv::Sample, sh)
META_ATTR2(sv::Sample, uc)
META_ATTR2(sv::Sample, ul)
META_ATTR2(sv::Sample, name)
META_ATTR2(sv::Sample, wname)
META_BLOCK3(sv::Sample, Sample, sv)
META_BLOCK4
META_REGISTER_TYPE(sv::Sample)

using namespace zorv;

namespace {

const Type& sampleType() { return TypeDesc<sv::Sample>::getType(); }

class SampleMetadata : public MetadataInitializer {
public:
    void initialize() override {
        for (const char* s : {"name", "wname"}) sampleType().getAttribute(s)["db.type.length"].setIntValue(60);
    }
};

// n copies of the UTF-8 text `c`.
std::string repeated(const std::string& c, size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += c;
    return out;
}

class StoredValues : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SampleMetadata init;
        Zorv::init(&init, LogWriter::WARNING | LogWriter::ERROR, 0, "");
    }
    void SetUp() override {
        SKIP_WITHOUT_DATABASE();
        db.reset(new zorvtest::TestDatabase());
        conn.reset(db->get().getConnection("c"));
        for (const std::string& st : ScriptsGenerator::getDbCreateScript(db->get().getDriver()))
            conn->sqlNonQuery(st);
    }
    void TearDown() override {
        conn.reset();
        db.reset();
    }

    // A sample with every attribute set; its object id.
    OidType store(const std::function<void(sv::Sample&)>& set = nullptr) {
        sv::Sample s;
        s.f = 1.5f;
        s.d = 2.5;
        s.l = 3;
        s.i = 4;
        s.sh = 5;
        s.uc = 6;
        s.ul = 7;
        s.name = std::string("n");
        s.wname = std::wstring(L"w");
        if (set) set(s);
        const PersIdentification pending(sampleType());
        pending.initIdentity(*conn, s);
        pending.insert(*conn, s);
        return s.oid;
    }

    // The stored sample `id`, loaded.
    std::unique_ptr<sv::Sample> load(const OidType& id) {
        const PersIdentification identity(sampleType(), id, false);
        return std::unique_ptr<sv::Sample>(static_cast<sv::Sample*>(identity.load(*conn, true, false)));
    }

    // What loading sample `id` reads into `attribute`: its value as text,
    // or the refusal ("<class>: <message>").
    std::string loaded(const OidType& id, const std::string& attribute) {
        std::unique_ptr<sv::Sample> s;
        const std::string refused = zorvtest::refusalOf([&] { s = load(id); });
        if (!refused.empty()) return refused;
        const AttributeValue v = s->getAttributeValue(attribute);
        if (attribute == "uc") return std::to_string(s->uc.get()); // not as a character
        return static_cast<const EnhancedTypeBase*>(v.getValue())->toString();
    }

    std::unique_ptr<zorvtest::TestDatabase> db;
    std::unique_ptr<Connection> conn;
};

} // namespace

// A value stored in an attribute's column is loaded only as a value of the
// attribute's type: a text that is no decimal number (SQLite reads "nan",
// "inf" and hex as 0), a real a float would hold as an infinity, an integer
// past the type's range are refused with a plain ZorvException naming the
// class and the attribute, the same kind as for any other failure of the
// database (never the one for a misuse of the API), whatever the column's
// affinity. A genuine NaN or infinity is a value of a floating type, and a
// real too small for a float rounds to 0.
TEST_F(StoredValues, AValueThatDoesNotFitItsAttributeIsRefusedNamingIt) {
    const std::string refused = "refused";
    struct Case {
        const char* attribute; // and column
        const char* stored;    // an SQL literal
        std::string expected;  // the value loaded, or `refused`
    };
    // Both databases: genuine values of the column's type.
    const Case everywhere[] = {
        {"f", "1e300", refused},       {"f", "-1e300", refused},    {"f", "3.5e38", refused},
        {"f", "1e-300", "0"},          {"f", "-2.5", "-2.5"},       {"d", "1e300", "1e+300"},
        {"i", "4294967296", refused},  {"i", "-2147483648", "-2147483648"},
        {"sh", "70000", refused},      {"sh", "-32768", "-32768"},  {"uc", "300", refused},
        {"uc", "-1", refused},         {"uc", "255", "255"},        {"ul", "-1", refused},
        {"l", "-9223372036854775808", "-9223372036854775808"},
    };
    // SQLite: texts put into integer (l, i) and real (f, d) columns, and
    // an infinity as a real.
    const Case onSqlite[] = {
        {"l", "'nan'", refused},  {"l", "'inf'", refused},      {"l", "'infinity'", refused},
        {"l", "'0x1A'", refused}, {"l", "'12abc'", refused},    {"l", "'42'", "42"},
        {"i", "'NaN'", refused},  {"i", "'-inf'", refused},     {"d", "'nan'", refused},
        {"d", "'inf'", refused},  {"d", "'infinity'", refused}, {"d", "'0x1A'", refused},
        {"d", "'12abc'", refused}, {"d", "'42'", "42"},         {"f", "'nan'", refused},
        {"f", "'Infinity'", refused}, {"f", "'0x1p3'", refused}, {"f", "'3.5e38'", refused},
        {"d", "9e999", "inf"},    {"f", "-9e999", "-inf"},
    };
    // PostgreSQL: NaN and the infinities a double precision column holds.
    const Case onPostgres[] = {
        {"f", "'NaN'", "nan"}, {"f", "'Infinity'", "inf"}, {"d", "'NaN'", "nan"}, {"d", "'-Infinity'", "-inf"},
    };
    std::vector<Case> cases(std::begin(everywhere), std::end(everywhere));
    if (zorvtest::onPostgres())
        cases.insert(cases.end(), std::begin(onPostgres), std::end(onPostgres));
    else
        cases.insert(cases.end(), std::begin(onSqlite), std::end(onSqlite));
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.attribute) + " = " + tc.stored);
        const OidType id = store();
        conn->sqlNonQuery(std::string("UPDATE \"Sample\" SET \"") + tc.attribute + "\" = " + tc.stored +
                          " WHERE \"OID\" = " + std::to_string(id.get()));
        const std::string got = loaded(id, tc.attribute);
        if (tc.expected != refused) {
            EXPECT_EQ(got, tc.expected);
            continue;
        }
        EXPECT_EQ(got.rfind("ZorvException: ", 0), 0u) << got;
        EXPECT_NE(got.find(std::string("sv::Sample.") + tc.attribute + ": "), std::string::npos) << got;
    }
}

// "db.type.length" counts characters, as a VARCHAR does: 60 two-, three-
// or four-byte characters (or 60 bytes of no character, on SQLite) fit a
// length of 60 and read back whole; one more is refused before anything is
// written, naming the class and the attribute; a wide string alike.
TEST_F(StoredValues, AStringsLengthIsCountedInCharacters) {
    std::vector<std::string> characters{"a", "\xC3\xA9" /* é */, "\xE2\x82\xAC" /* € */, "\xF0\x9F\x98\x80"};
    if (!zorvtest::onPostgres()) characters.push_back("\xFF"); // PostgreSQL takes no invalid UTF-8
    for (const std::string& c : characters) {
        SCOPED_TRACE(c);
        const OidType id = store([&](sv::Sample& s) { s.name = repeated(c, 60); });
        EXPECT_EQ(load(id)->name.get(), repeated(c, 60));
        const std::string tooLong =
            zorvtest::refusalOf([&] { store([&](sv::Sample& s) { s.name = repeated(c, 61); }); });
        EXPECT_EQ(tooLong.rfind("ZorvIncorrectUsageException: sv::Sample.name: string of length 61", 0), 0u)
            << tooLong;
    }
    for (const std::wstring& w : {std::wstring(60, L'\u00E9'), std::wstring(60, L'\U0001F600')}) {
        const OidType id = store([&](sv::Sample& s) { s.wname = w; });
        EXPECT_EQ(load(id)->wname.get(), w);
        const std::string tooLong =
            zorvtest::refusalOf([&] { store([&](sv::Sample& s) { s.wname = w + w.substr(0, 1); }); });
        EXPECT_EQ(tooLong.rfind("ZorvIncorrectUsageException: sv::Sample.wname: string of length 61", 0), 0u)
            << tooLong;
    }
}

namespace {
// An EString of a class of its own: bound through its buffer, not as an EStr.
class OwnString : public EString {
public:
    using EString::operator=;
};
} // namespace

// The same count for every way a statement binds a string with the
// attribute's length: a plain std::string, an EString, one of a derived
// class (through its buffer), and a whole object's row.
TEST_F(StoredValues, EveryStringInputCountsCharacters) {
    const Attribute& name = sampleType().getAttribute("name");
    const OidType id = store();
    const std::string update = "UPDATE \"Sample\" SET \"name\" = ? WHERE \"OID\" = " + std::to_string(id.get());
    const std::string e60 = repeated("\xC3\xA9", 60);
    const std::string e61 = repeated("\xC3\xA9", 61);
    std::string plain;
    EString enhanced;
    OwnString own;
    const std::function<void(Cursor&, const std::string&)> binds[] = {
        [&](Cursor& c, const std::string& s) {
            plain = s;
            c.addInParam(1, &plain, TypeDesc<std::string>::getType(), name);
        },
        [&](Cursor& c, const std::string& s) {
            enhanced = s;
            c.addEnhancedInParam(1, enhanced, name);
        },
        [&](Cursor& c, const std::string& s) {
            own = s;
            c.addEnhancedInParam(1, own, name);
        },
    };
    int way = 0;
    for (const auto& bind : binds) {
        SCOPED_TRACE("way " + std::to_string(way++));
        {
            CursorGuard c(*conn, update);
            bind(*c, e60);
            c->execute();
            c.finish();
        }
        EXPECT_EQ(load(id)->name.get(), e60);
        CursorGuard c(*conn, update);
        const std::string tooLong = zorvtest::refusalOf([&] { bind(*c, e61); });
        EXPECT_EQ(tooLong.rfind("ZorvIncorrectUsageException: String of length 61 exceeds the maximal length 60", 0),
                  0u)
            << tooLong;
        c.finish();
    }
    // A whole row, past the object's own check.
    std::unique_ptr<sv::Sample> s = load(id);
    s->name = e60;
    const PersIdentification identity(sampleType(), id, false);
    identity.update(*conn, *s);
    EXPECT_EQ(load(id)->name.get(), e60);
}

// Numbers go to the database and come back in its own form whatever the
// process's locale: with a decimal comma in effect, a real is written, read
// back from a column and read from a text ("2.5", which the locale's own
// reading would cut at its point) as the same number.
TEST_F(StoredValues, NumbersKeepTheirValueUnderADecimalCommaLocale) {
    const zorvtest::MadeLocale locale(LC_NUMERIC, "de_DE", "UTF-8");
    SKIP_WITHOUT_LOCALE(locale, "German");
    ASSERT_EQ(*std::localeconv()->decimal_point, ',');
    const OidType id = store([](sv::Sample& s) {
        s.d = 2.5;
        s.f = -0.125f;
    });
    EXPECT_EQ(loaded(id, "d"), "2.5");
    EXPECT_EQ(loaded(id, "f"), "-0.125");
    struct Case {
        const char* select; // one value, read into a double
        std::string expected; // as printed, or the start of the refusal
    };
    const Case cases[] = {
        {"SELECT '2.5'", "2.5"}, {"SELECT ' -1.25e2'", "-125"}, {"SELECT 0.75", "0.75"},
        {zorvtest::onPostgres() ? "SELECT CAST(3.5 AS NUMERIC)" : "SELECT CAST('3.5' AS TEXT)", "3.5"},
        // Past a double's range: no number, not 1 nor an infinity.
        {"SELECT '1.5e999'", "ZorvException: Column 1 holds a value out of the range of double"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.select);
        ENumber<double> out;
        CursorGuard c(*conn, tc.select);
        c->addEnhancedOutParam(1, out, MetadataHolder::emptyMeta);
        c->execute();
        const std::string refused = zorvtest::refusalOf([&] { ASSERT_TRUE(c->fetchNext()); });
        c.finish();
        const std::string got = refused.empty() ? out.toString() : refused.substr(0, tc.expected.size());
        EXPECT_EQ(got, tc.expected);
    }
    // A real bound as an input is compared as the number it is.
    double stored = 2.5;
    long count = -1;
    CursorGuard c(*conn, "SELECT count(*) FROM \"Sample\" WHERE \"d\" = ?");
    c->addInParam(1, &stored, TypeDesc<double>::getType(), MetadataHolder::emptyMeta);
    c->addOutParam(1, &count, TypeDesc<long>::getType(), MetadataHolder::emptyMeta);
    c->execute();
    ASSERT_TRUE(c->fetchNext());
    c.finish();
    EXPECT_EQ(count, 1);
}
