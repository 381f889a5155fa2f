// Every metadata error of the mapping start-up, with its exact key, place
// and message. Each case starts the library in a child process, since a
// failed start leaves the registry half-built.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "zorv/dbPtr.h"
#include "zorv/oidObject.h"
#include "zorv/zorv.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"

namespace errs {
class Thing : public zorv::OidObject {
public:
    zorv::EString text, note;
    int plain = 0;
};
class Child : public Thing {
public:
    zorv::ENumber<int> c;
};
class GrandChild : public Child {
public:
    zorv::ENumber<int> g;
};
class Horiz : public Thing {
public:
    zorv::ENumber<int> h;
};
class Below : public Horiz {
public:
    zorv::ENumber<int> b;
};
class Other : public zorv::DatabaseObject {
public:
    zorv::ENumber<int> x;
};
class Keyless : public zorv::DatabaseObject {
public:
    zorv::ENumber<int> y;
};
class KeyA : public zorv::DatabaseObject {
public:
    zorv::ENumber<int> a;
};
class KeyB : public zorv::DatabaseObject {
public:
    zorv::ENumber<int> b;
};
// Declared to the type library with both parents; C++ needs only one to
// show two ancestors offering different keys.
class Both : public KeyA {};
class NotDb : public zorv::Object {};
// Keyed by a pointer only in the case that tries it.
class ByPtr : public zorv::DatabaseObject {
public:
    zorv::DbPtr<errs::Thing> owner;
};
} // namespace errs

namespace app {
class Shape : public zorv::OidObject {
public:
    zorv::ENumber<int> sides;
};
class Square : public Shape {
public:
    zorv::ENumber<double> edge;
};
} // namespace app

#define ERRS_CLASS1(Q, N, P, A, T) ERRS_CLASS1_NS(Q, N, errs, P, A, T)
#define ERRS_CLASS1_NS(Q, N, NS, P, A, T)                                                                \
    META_BLOCK1(Q) META_PARENT1(P) META_ATTR1(A, T, zorv::Attribute::VISIBILITY_PUBLIC) META_BLOCK2(Q)  \
        META_ATTR2(Q, A) META_BLOCK3(Q, N, NS) META_BLOCK4 META_REGISTER_TYPE(Q)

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

using namespace zorv;

namespace {

const Type& type(const char* name) { return TypeManager::getType(name); }
const Attribute& attr(const char* cls, const char* a) { return type(cls).getAttribute(a); }

// A valid schema: every case below breaks exactly one thing on top of it.
void validBase() {
    attr("errs::Thing", "text")["db.type.length"].setIntValue(10);
    attr("errs::Thing", "note").setFeature("db.transient");
    attr("errs::Thing", "plain").setFeature("db.transient");
    type("errs::Horiz")["db.mapping.type"].setStringValue("horizontal");
    attr("errs::Other", "x").setFeature("db.primaryKey");
    type("errs::Keyless").setFeature("db.transient");
    attr("errs::KeyA", "a").setFeature("db.primaryKey");
    type("errs::KeyB").setFeature("db.transient");
    type("app::Shape")["db.mapping.type"].setStringValue("object");
    type("app::Square")["db.mapping.type"].setStringValue("object");
    type("errs::ByPtr").setFeature("db.transient");
}

class Initializer : public MetadataInitializer {
public:
    explicit Initializer(std::function<void()> breakIt) : breakIt(std::move(breakIt)) {}
    void initialize() override {
        validBase();
        if (breakIt) breakIt();
    }
    std::function<void()> breakIt;
};

// In the child: start the library and exit 0 only when it fails with exactly
// this key, place and message.
void expectFailure(std::function<void()> breakIt, const std::string& key, const std::string& place,
                   const std::string& message) {
    Initializer init(std::move(breakIt));
    try {
        Zorv::init(&init, 0, 0, "");
    } catch (const ZorvMetadataException& e) {
        if (e.getKey() == key && e.getPlace() == place &&
            std::string(e.what()).rfind(message + " (metadata", 0) == 0)
            std::exit(0);
        std::fprintf(stderr, "got key=%s place=%s what=%s\n", e.getKey().c_str(), e.getPlace().c_str(), e.what());
        std::exit(1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "other failure: %s\n", e.what());
        std::exit(2);
    }
    std::fprintf(stderr, "the library started\n");
    std::exit(3);
}

void setText(const char* cls, const char* key, const char* value) { type(cls)[key].setStringValue(value); }

} // namespace

TEST(MetadataErrorsDeathTest, ValidBaseStarts) {
    EXPECT_EXIT(
        {
            Initializer init(nullptr);
            Zorv::init(&init, 0, 0, "");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MetadataErrorsDeathTest, EachErrorNamesKeyPlaceAndMessage) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::string key, place, message;
    } cases[] = {
        {"string without length", [] { attr("errs::Thing", "note")["db.transient"].setBoolValue(false); },
         "db.type.length", "errs::Thing.note", "Metadata expected for the string attribute"},
        {"plain key", [] {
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
             setText("errs::Child", "db.mapping.insertto", "errs::Child");
         },
         "db.mapping.insertto", "errs::Child", "Insert to type \"errs::Child\" is not ancestor of this type"},
        {"target filtered", [] {
             setText("errs::Child", "db.mapping.type", "filtered");
             setText("errs::Child", "db.mapping.insertto", "errs::Thing");
             setText("errs::GrandChild", "db.mapping.type", "filtered");
             setText("errs::GrandChild", "db.mapping.insertto", "errs::Child");
         },
         "db.mapping.insertto", "errs::GrandChild",
         "Insert to type \"errs::Child\" can't have filtered or object mapping"},
        {"target behind a horizontal class", [] {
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
             type("errs::KeyB")["db.transient"].setBoolValue(false);
             attr("errs::KeyB", "b").setFeature("db.primaryKey");
         },
         "db.primaryKey", "errs::Both", "Ancestors errs::KeyA and errs::KeyB declare different keys"},
        {"pointer key", [] {
             type("errs::ByPtr")["db.transient"].setBoolValue(false);
             attr("errs::ByPtr", "owner").setFeature("db.primaryKey");
         },
         "db.primaryKey", "errs::ByPtr.owner", "A persistent pointer cannot be a key attribute"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(expectFailure(c.breakIt, c.key, c.place, c.message), ::testing::ExitedWithCode(0), "");
    }
}

// Before Zorv::init nothing knows the persistent classes: pointers, identities
// and queries say what is missing.
TEST(MetadataErrorsDeathTest, UseBeforeInitSaysToCallInitFirst) {
    EXPECT_EXIT(
        {
            int told = 0;
            try {
                DbPtr<errs::Thing> p;
            } catch (const ZorvException& e) {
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
