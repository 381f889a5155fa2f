// Every metadata error of the mapping start-up, with its exact key, place
// and message; and the names PostgreSQL would cut short, refused by a
// PostgreSQL database (no server needed: before any connection). Each case
// starts the library in a child process, since a failed start leaves the
// registry half-built.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "zorv/dbPtr.h"
#include "zorv/oidObject.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvdb/connection.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"
#include "zorvpg/pgDatabase.h"
#include "zorvsqlite/sqliteDatabase.h"

namespace errs {
// Root of the id-based test hierarchy; validBase gives text a length and marks note and plain
// transient, so each case changes one of these to fail.
class Thing : public zorv::OidObject {
public:
    // text carries a length of 10 in validBase; note has none and stays out only by being
    // transient, which the "string without length" case undoes.
    zorv::EString text, note;
    // A bare int rather than an enhanced type: transient in validBase, and made a key in the
    // "plain key" case to draw the enhanced-type error.
    int plain = 0;
};
// Used where a class below the root needs its own key or a filtered mapping.
class Child : public Thing {
public:
    zorv::ENumber<int> c;
};
// Filtered into Child in the "target filtered" case, while Child is itself filtered.
class GrandChild : public Child {
public:
    zorv::ENumber<int> g;
};
// Mapped horizontally in validBase, so any path from Below up to Thing passes through it.
class Horiz : public Thing {
public:
    zorv::ENumber<int> h;
};
// Its filtered mapping into Thing crosses Horiz, which the "behind a horizontal class" case
// expects to be refused.
class Below : public Horiz {
public:
    zorv::ENumber<int> b;
};
// Identified by its key x, not by an object id: the cases try filtered and object mapping on it,
// and point Links.member at it.
class Other : public zorv::DatabaseObject {
public:
    zorv::ENumber<int> x;
};
// Transient in validBase; the "no key" case makes it persistent with no key attribute.
class Keyless : public zorv::DatabaseObject {
public:
    zorv::ENumber<int> y;
};
// Keyed by a in validBase, and the first parent of Both.
class KeyA : public zorv::DatabaseObject {
public:
    zorv::ENumber<int> a;
};
// Transient in validBase, so Both sees only one keyed ancestor until the "different keys" case
// makes b a key too.
class KeyB : public zorv::DatabaseObject {
public:
    zorv::ENumber<int> b;
};
// Declared to the type library with both parents; C++ needs only one to
// show two ancestors offering different keys.
class Both : public KeyA {};
// Derives from Object rather than DatabaseObject, so as an insertto target it is reported like a
// name that does not exist.
class NotDb : public zorv::Object {};
// Keyed by a pointer only in the case that tries it.
class ByPtr : public zorv::DatabaseObject {
public:
    // Points to an id-based class; the class is transient in validBase, and the "pointer key" case
    // makes this pointer its key.
    zorv::DbPtr<errs::Thing> owner;
};
// Pointers that may be stored (to an id-based subclass, to any id-based
// object) and, in the cases that try them, to a key-identified class and to
// any persistent object, neither of which has an object id to store.
class Links : public zorv::OidObject {
public:
    // Child is id-based, so this pointer is valid in validBase.
    zorv::DbPtr<errs::Child> child;
    // Any id-based object may be the target, so this one is valid too.
    zorv::DbPtr<zorv::OidObject> anyWithId;
    // Transient in validBase, because Other has a key instead of an object id.
    zorv::DbPtr<errs::Other> member;
    // Transient in validBase: a target of any persistent type need not have an object id.
    zorv::DbPtr<zorv::DatabaseObject> anything;
};
} // namespace errs

namespace app {
// Object-mapped in validBase; its db.type is the name the PostgreSQL cases lengthen.
class Shape : public zorv::OidObject {
public:
    zorv::ENumber<int> sides;
};
// Object-mapped like its parent; the "relational child" case switches it to vertical.
class Square : public Shape {
public:
    zorv::ENumber<double> edge;
};
} // namespace app

// The same as ERRS_CLASS1_NS with the namespace fixed to errs.
#define ERRS_CLASS1(Q, N, P, A, T) ERRS_CLASS1_NS(Q, N, errs, P, A, T)
// Expands to the same sequence as the written-out block of errs::Thing below, for a class with one
// parent P and one public attribute A of type T.
#define ERRS_CLASS1_NS(Q, N, NS, P, A, T)                                                                \
    META_BLOCK1(Q) META_PARENT1(P) META_ATTR1(A, T, zorv::Attribute::VISIBILITY_PUBLIC) META_BLOCK2(Q)  \
        META_ATTR2(Q, A) META_BLOCK3(Q, N, NS) META_BLOCK4 META_REGISTER_TYPE(Q)

// Written out in full because Thing has three attributes, and the one-attribute macro cannot
// declare them.
META_BLOCK1(errs::Thing)
META_PARENT1(zorv::OidObject)
META_ATTR1(text, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(note, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(plain, int, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(errs::Thing)
META_ATTR2(errs::Thing, text)
META_ATTR2(errs::Thing, note)
META_ATTR2(errs::Thing, plain)
META_BLOCK3(errs::Thing, Thing, errs)
META_BLOCK4
META_REGISTER_TYPE(errs::Thing)

ERRS_CLASS1(errs::Child, Child, errs::Thing, c, zorv::ENumber<int>)
ERRS_CLASS1(errs::GrandChild, GrandChild, errs::Child, g, zorv::ENumber<int>)
ERRS_CLASS1(errs::Horiz, Horiz, errs::Thing, h, zorv::ENumber<int>)
ERRS_CLASS1(errs::Below, Below, errs::Horiz, b, zorv::ENumber<int>)
ERRS_CLASS1(errs::Other, Other, zorv::DatabaseObject, x, zorv::ENumber<int>)
ERRS_CLASS1(errs::Keyless, Keyless, zorv::DatabaseObject, y, zorv::ENumber<int>)
ERRS_CLASS1(errs::KeyA, KeyA, zorv::DatabaseObject, a, zorv::ENumber<int>)
ERRS_CLASS1(errs::KeyB, KeyB, zorv::DatabaseObject, b, zorv::ENumber<int>)

ERRS_CLASS1_NS(app::Shape, Shape, app, zorv::OidObject, sides, zorv::ENumber<int>)
ERRS_CLASS1_NS(app::Square, Square, app, app::Shape, edge, zorv::ENumber<double>)

META_BLOCK1(errs::Both)
META_PARENT1(errs::KeyA)
META_PARENT1(errs::KeyB)
META_BLOCK2(errs::Both)
META_BLOCK3(errs::Both, Both, errs)
META_BLOCK4
META_REGISTER_TYPE(errs::Both)

META_BLOCK1(errs::NotDb)
META_PARENT1(zorv::Object)
META_BLOCK2(errs::NotDb)
META_BLOCK3(errs::NotDb, NotDb, errs)
META_BLOCK4
META_REGISTER_TYPE(errs::NotDb)

ERRS_CLASS1(errs::ByPtr, ByPtr, zorv::DatabaseObject, owner, zorv::DbPtr<errs::Thing>)

META_BLOCK1(errs::Links)
META_PARENT1(zorv::OidObject)
META_ATTR1(child, zorv::DbPtr<errs::Child>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(anyWithId, zorv::DbPtr<zorv::OidObject>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(member, zorv::DbPtr<errs::Other>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(anything, zorv::DbPtr<zorv::DatabaseObject>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(errs::Links)
META_ATTR2(errs::Links, child)
META_ATTR2(errs::Links, anyWithId)
META_ATTR2(errs::Links, member)
META_ATTR2(errs::Links, anything)
META_BLOCK3(errs::Links, Links, errs)
META_BLOCK4
META_REGISTER_TYPE(errs::Links)

using namespace zorv;

namespace {

// Looks a type up by its qualified name, e.g. "errs::Thing".
const Type& type(const char* name) { return TypeManager::getType(name); }
const Attribute& attr(const char* cls, const char* a) { return type(cls).getAttribute(a); }

// A valid schema: every case below breaks exactly one thing on top of it.
void validBase() {
    // Without a whole-number length, text would draw the "Metadata expected for the string
    // attribute" error.
    attr("errs::Thing", "text")["db.type.length"].setIntValue(10);
    // Transient attributes need neither a length nor an enhanced type.
    attr("errs::Thing", "note").setFeature("db.transient");
    attr("errs::Thing", "plain").setFeature("db.transient");
    // Needed only by the Below case; it is valid here on its own.
    type("errs::Horiz")["db.mapping.type"].setStringValue("horizontal");
    attr("errs::Other", "x").setFeature("db.primaryKey");
    // Without this, Keyless would be a persistent top-level type with no key.
    type("errs::Keyless").setFeature("db.transient");
    attr("errs::KeyA", "a").setFeature("db.primaryKey");
    // Keeps Both down to one keyed parent; see the "two ancestors" case.
    type("errs::KeyB").setFeature("db.transient");
    type("app::Shape")["db.mapping.type"].setStringValue("object");
    // Square must keep its parent's object mapping, or the start-up is refused.
    type("app::Square")["db.mapping.type"].setStringValue("object");
    type("errs::ByPtr").setFeature("db.transient");
    // member and anything point to classes with no object id, so both must stay transient for the
    // base to start.
    attr("errs::Links", "member").setFeature("db.transient");
    attr("errs::Links", "anything").setFeature("db.transient");
}

// The metadata hook passed to Zorv::init: it applies the valid base and then one case's change.
class Initializer : public MetadataInitializer {
public:
    explicit Initializer(std::function<void()> breakIt) : breakIt(std::move(breakIt)) {}
    void initialize() override {
        validBase();
        // The change runs after validBase so it can undo a base setting, for example by setting
        // db.transient to false; a null change leaves the valid base, as ValidBaseStarts uses it.
        if (breakIt) breakIt();
    }
    std::function<void()> breakIt;
};

// In the child: start the library, then run `after` (when given), and exit
// 0 only when either fails with exactly this key, place and message.
void expectFailure(std::function<void()> breakIt, const std::string& key, const std::string& place,
                   const std::string& message, const std::function<void()>& after = nullptr) {
    // Exit codes tell the outcomes apart: 0 is the expected error, 1 another metadata error, 2 any
    // other exception, 3 no error at all.
    Initializer init(std::move(breakIt));
    try {
        Zorv::init(&init, 0, 0, "");
        // Runs only if the start-up succeeded; the PostgreSQL cases use it for checks made when a
        // database or connection is created.
        if (after) after();
    } catch (const ZorvMetadataException& e) {
        // The message is matched as a prefix followed by " (metadata", since what() appends more
        // after it: for example "Incorrect value (metadata" matches the "mapping type case" case.
        if (e.getKey() == key && e.getPlace() == place &&
            std::string(e.what()).rfind(message + " (metadata", 0) == 0)
            std::exit(0);
        // EXPECT_EXIT matches no output, but this stderr line shows the actual key, place and text
        // when a case fails.
        std::fprintf(stderr, "got key=%s place=%s what=%s\n", e.getKey().c_str(), e.getPlace().c_str(), e.what());
        std::exit(1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "other failure: %s\n", e.what());
        std::exit(2);
    }
    // Reaching here means the start-up and after both succeeded.
    std::fprintf(stderr, "the library started\n");
    std::exit(3);
}

// Sets a type-level metadata key to a string value, e.g. db.mapping.type or db.table.
void setText(const char* cls, const char* key, const std::string& value) { type(cls)[key].setStringValue(value); }
void setAttrText(const char* cls, const char* a, const char* key, const std::string& value) {
    attr(cls, a)[key].setStringValue(value);
}

// Each character is one byte, so the length in bytes equals the character count.
std::string longName(size_t bytes) { return std::string(bytes, 'x'); }
// `count` characters of two bytes each in UTF-8.
std::string accents(int count) {
    // Each é is two bytes in UTF-8, so accents(32) is 32 characters and 64 bytes.
    std::string name;
    for (int i = 0; i < count; ++i) name += "\xc3\xa9"; // é
    return name;
}
// A PostgreSQL database nobody serves: it is made, never connected.
const char* const nowhere = "host=127.0.0.1 port=1 dbname=shop user=app connect_timeout=1";
// Builds the expected message, counting the name in bytes: a table of 62 gives the view name of 62
// plus "_SV", reported as "is 65 bytes long".
std::string cutShort(const std::string& name) {
    return "The name \"" + name + "\" is " + std::to_string(name.size()) +
           " bytes long; PostgreSQL keeps 63 bytes of a name and would cut it short";
}

} // namespace

// Shows the base starts by itself, so each failure below comes from its case's change alone.
TEST(MetadataErrorsDeathTest, ValidBaseStarts) {
    EXPECT_EXIT(
        {
            Initializer init(nullptr);
            Zorv::init(&init, 0, 0, "");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each case runs in a child process of its own, so one case's half-built registry never reaches
// the next.
TEST(MetadataErrorsDeathTest, EachErrorNamesKeyPlaceAndMessage) {
    struct Case {
        const char* name;
        // The change applied on top of validBase.
        std::function<void()> breakIt;
        // key is the metadata key the error names, place is the type or type.attribute it names,
        // and message is the expected start of what().
        std::string key, place, message;
    } cases[] = {
        {"string without length", [] { attr("errs::Thing", "note")["db.transient"].setBoolValue(false); },
         "db.type.length", "errs::Thing.note", "Metadata expected for the string attribute"},
        // A length in any other form than a whole number would make a
        // column of no length (or none the database takes) and no check.
        {"length as text", [] { setAttrText("errs::Thing", "text", "db.type.length", "50"); }, "db.type.length",
         "errs::Thing.text", "A whole number of characters expected"},
        {"length as a flag", [] { attr("errs::Thing", "text")["db.type.length"].setBoolValue(true); },
         "db.type.length", "errs::Thing.text", "A whole number of characters expected"},
        {"plain key", [] {
             // Setting db.transient to false makes plain persistent again, so the key check
             // reaches it.
             attr("errs::Thing", "plain")["db.transient"].setBoolValue(false);
             attr("errs::Thing", "plain")["db.primaryKey"].setBoolValue(false); // presence is enough
         },
         "db.primaryKey", "errs::Thing.plain", "Attribute marked as primary key must be of an enhanced type"},
        {"mapping type case", [] { setText("errs::Thing", "db.mapping.type", "Vertical"); }, "db.mapping.type",
         "errs::Thing", "Incorrect value"},
        {"own key beside parents", [] { attr("errs::Child", "c").setFeature("db.primaryKey"); }, "db.primaryKey",
         "errs::Child.c",
         "Can't specify db.primaryKey. Primary keys are inherited from the top parent. (OidObject even does not "
         "need to specify the primary key)"},
        {"no key", [] { type("errs::Keyless")["db.transient"].setBoolValue(false); }, "db.primaryKey",
         "errs::Keyless", "At least one-column primary key expected in the top-level non-oid based type."},
        {"filtered without ids", [] { setText("errs::Other", "db.mapping.type", "filtered"); }, "db.mapping.type",
         "errs::Other", "Filtered mapping is unsupported for non oid-managed types"},
        {"filtered without target", [] { setText("errs::Child", "db.mapping.type", "filtered"); },
         "db.mapping.insertto", "errs::Child", "Metadata expected for filtered mapping"},
        {"target not persistent", [] {
             // A filtered mapping needs db.mapping.insertto; these cases vary only its target.
             setText("errs::Child", "db.mapping.type", "filtered");
             setText("errs::Child", "db.mapping.insertto", "errs::NotDb");
         },
         "db.mapping.insertto", "errs::Child", "No such database type found: \"errs::NotDb\""},
        {"target unknown", [] {
             setText("errs::Child", "db.mapping.type", "filtered");
             setText("errs::Child", "db.mapping.insertto", "errs::Nothing");
         },
         "db.mapping.insertto", "errs::Child", "No such database type found: \"errs::Nothing\""},
        {"target is itself", [] {
             setText("errs::Child", "db.mapping.type", "filtered");
             // A type is not taken as its own ancestor.
             setText("errs::Child", "db.mapping.insertto", "errs::Child");
         },
         "db.mapping.insertto", "errs::Child", "Insert to type \"errs::Child\" is not ancestor of this type"},
        {"target filtered", [] {
             // Child is valid here, filtered into Thing; GrandChild then targets Child, which is
             // itself filtered.
             setText("errs::Child", "db.mapping.type", "filtered");
             setText("errs::Child", "db.mapping.insertto", "errs::Thing");
             setText("errs::GrandChild", "db.mapping.type", "filtered");
             setText("errs::GrandChild", "db.mapping.insertto", "errs::Child");
         },
         "db.mapping.insertto", "errs::GrandChild",
         "Insert to type \"errs::Child\" can't have filtered or object mapping"},
        {"target behind a horizontal class", [] {
             // Below reaches Thing only through Horiz, which is mapped horizontally.
             setText("errs::Below", "db.mapping.type", "filtered");
             setText("errs::Below", "db.mapping.insertto", "errs::Thing");
         },
         "db.mapping.insertto", "errs::Below",
         "The target type can't be ancestor of horizontally mapped type. All paths in the type hierarchy from this "
         "type to the type specified by insertto metadata contain a horizontally mapped type."},
        {"object type without ids", [] { setText("errs::Other", "db.mapping.type", "object"); },
         "db.mapping.type", "errs::Other", "Object must be descendant of the OidObject class"},
        {"relational child of an object type", [] { setText("app::Square", "db.mapping.type", "vertical"); },
         "db.mapping.type", "app::Square", "Descendants of 'object-mapping' types must have also object mapping"},
        {"two ancestors with different keys", [] {
             // Now both parents of Both are persistent and keyed, by a and by b, and the error is
             // reported against Both.
             type("errs::KeyB")["db.transient"].setBoolValue(false);
             attr("errs::KeyB", "b").setFeature("db.primaryKey");
         },
         "db.primaryKey", "errs::Both", "Ancestors errs::KeyA and errs::KeyB declare different keys"},
        {"pointer key", [] {
             // ByPtr becomes persistent with its pointer as its only key.
             type("errs::ByPtr")["db.transient"].setBoolValue(false);
             attr("errs::ByPtr", "owner").setFeature("db.primaryKey");
         },
         "db.primaryKey", "errs::ByPtr.owner", "A persistent pointer cannot be a key attribute"},
        {"pointer to a key-identified class", [] { attr("errs::Links", "member")["db.transient"].setBoolValue(false); },
         "db.primaryKey", "errs::Links.member",
         "A persistent pointer can only point to a class identified by an object id, not to errs::Other"},
        {"pointer to any persistent object", [] {
             attr("errs::Links", "anything")["db.transient"].setBoolValue(false);
         },
         "db.primaryKey", "errs::Links.anything",
         "A persistent pointer can only point to a class identified by an object id, not to zorv::DatabaseObject"},
    };
    // SCOPED_TRACE puts the case name in the failure output, since EXPECT_EXIT alone would not say
    // which case failed.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(expectFailure(c.breakIt, c.key, c.place, c.message), ::testing::ExitedWithCode(0), "");
    }
}

// Before Zorv::init nothing knows the persistent classes: pointers, identities
// and queries say what is missing.
TEST(MetadataErrorsDeathTest, UseBeforeInitSaysToCallInitFirst) {
    // The death test's child runs before any Zorv::init in this process, since every other
    // start-up here happens in a child of its own.
    EXPECT_EXIT(
        {
            int told = 0;
            try {
                // Creating even an empty pointer needs the registry, and throws before init.
                DbPtr<errs::Thing> p;
            } catch (const ZorvException& e) {
                // Counts each error that tells the caller to run init first; both must do so for
                // exit 0.
                told += std::string(e.what()).find("call Zorv::init first") != std::string::npos;
            }
            try {
                PersIdentification id(TypeDesc<errs::Thing>::getType(), OidType(1), true);
            } catch (const ZorvException& e) {
                told += std::string(e.what()).find("call Zorv::init first") != std::string::npos;
            }
            std::exit(told == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// PostgreSQL keeps 63 bytes of a name: a table of 62 characters would have
// two views of one name. Every longer name of the schema scripts is refused
// under the key that sets it; 63 bytes are taken, and so are longer names
// of a class left out of the scripts; SQLite, which keeps names whole,
// takes them all.
TEST(MetadataErrorsDeathTest, PostgreSQLRefusesANameItWouldCutShort) {
    // Each case's name is checked when a PostgreSQL database is created, with no connection.
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        // generated is the over-long name the library would produce, which can differ from the
        // name set: a table of 62 is refused through its view.
        std::string key, place, generated;
    } cases[] = {
        {"a table of 62 whose views are 65", [] { setText("errs::Thing", "db.table", longName(62)); },
         "db.view.sv", "errs::Thing", longName(62) + "_SV"},
        {"a table of 64", [] { setText("errs::Thing", "db.table", longName(64)); }, "db.table", "errs::Thing",
         longName(64)},
        {"a column", [] { setAttrText("errs::Thing", "text", "db.column", longName(64)); }, "db.column",
         "errs::Thing.text", longName(64)},
        {"a view column", [] { setAttrText("errs::Child", "c", "db.viewColumn", longName(70)); }, "db.viewColumn",
         "errs::Child.c", longName(70)},
        {"an index", [] { setAttrText("errs::Child", "c", "db.index", longName(60)); }, "db.index",
         "errs::Child.c", "Child_" + longName(60)},
        {"an object type", [] { setText("app::Shape", "db.type", longName(64)); }, "db.type", "app::Shape",
         longName(64)},
        {"a name of 32 characters and 64 bytes", [] { setText("app::Shape", "db.type", accents(32)); }, "db.type",
         "app::Shape", accents(32)},
        {"a cascade trigger and its function", [] { setText("errs::KeyA", "db.table", longName(51)); }, "db.table",
         "errs::KeyA", "Both_CASCADE_" + longName(51)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The check runs in after, once the start-up has succeeded, so a PgDatabase built on the
        // nowhere address throws the metadata error.
        EXPECT_EXIT(expectFailure(c.breakIt, c.key, c.place, cutShort(c.generated), [] { PgDatabase db(nowhere); }),
                    ::testing::ExitedWithCode(0), "");
    }

    // Every name sits at the 63-byte limit or belongs to a transient class: a table of 60 plus
    // "_SV" is 63 bytes, "Both_CASCADE_" (13) plus 50 is 63, and Keyless's table of 80 is never
    // scripted.
    const auto fit = [] {
        setText("errs::Thing", "db.table", longName(60)); // its views 63
        setAttrText("errs::Thing", "text", "db.viewColumn", std::string(63, 'y'));
        setText("errs::KeyA", "db.table", longName(50)); // its cascade 63
        type("errs::Keyless")["db.table"].setStringValue(longName(80)); // left out of the scripts
    };
    // With those names both the start-up and the PgDatabase construction succeed.
    EXPECT_EXIT(
        {
            Initializer init(fit);
            Zorv::init(&init, 0, 0, "");
            PgDatabase fits(nowhere);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The same table of 62 that PostgreSQL refuses is created and dropped whole on an in-memory
    // SQLite database.
    EXPECT_EXIT(
        {
            Initializer init([] { setText("errs::Thing", "db.table", longName(62)); });
            Zorv::init(&init, 0, 0, "");
            SqliteDatabase db(":memory:");
            std::unique_ptr<Connection> c(db.getConnection("schema"));
            for (const std::string& s : ScriptsGenerator::getDbCreateScript(db.getDriver())) c->sqlNonQuery(s);
            for (const std::string& s : ScriptsGenerator::getDbDropScript(db.getDriver())) c->sqlNonQuery(s);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A connection opened before the library started (the database made then
// too: no names known) refuses its first statement after the start, run or
// prepared, before the server sees it. Needs a server (ZORV_PG).
TEST(MetadataErrorsDeathTest, APostgreSQLConnectionOpenedBeforeInitRefusesItsFirstStatementAfterIt) {
    // ZORV_PG holds the connection string of a live server.
    const char* server = std::getenv("ZORV_PG");
    if (server == nullptr || *server == '\0') {
        const char* ci = std::getenv("CI");
        // With CI set to "true" a missing server fails the test rather than skipping it.
        if (ci != nullptr && std::string(ci) == "true") FAIL() << "ZORV_PG is not set";
        GTEST_SKIP() << "ZORV_PG is not set: no PostgreSQL server to connect to";
    }
    for (const bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared" : "run");
        // The database and its connection are made before init, so neither knew any names when it
        // was created.
        EXPECT_EXIT(
            {
                PgDatabase db(server);
                std::unique_ptr<Connection> early(db.getConnection("early"));
                expectFailure([] { setText("errs::Thing", "db.table", longName(62)); }, "db.view.sv", "errs::Thing",
                              cutShort(longName(62) + "_SV"), [&] {
                                  // The prepared path goes through sql and returnCursor, the run
                                  // path through sqlNonQuery; each must be refused on its first
                                  // statement after the start-up.
                                  if (prepared)
                                      early->returnCursor(early->sql("SELECT 1"));
                                  else
                                      early->sqlNonQuery("SELECT 1");
                              });
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A PostgreSQL database made before the library started (no names known
// then) refuses at its first connection, before it connects.
TEST(MetadataErrorsDeathTest, APostgreSQLDatabaseMadeBeforeInitRefusesItsFirstConnection) {
    // The database is built before init; its first getConnection after the start-up must throw, so
    // the delete runs only if it returned.
    EXPECT_EXIT(
        {
            PgDatabase db(nowhere);
            expectFailure([] { setText("errs::Thing", "db.table", longName(62)); }, "db.view.sv", "errs::Thing",
                          cutShort(longName(62) + "_SV"), [&] { delete db.getConnection("first"); });
        },
        ::testing::ExitedWithCode(0), "");
}
