// How SQLite runs a query over a class whose own table holds only its own
// rows (a leaf with a table of its own) below an ancestor whose table is
// shared with other classes: the table the query's condition narrows drives
// the join, the own table drives otherwise, and the shared object-id table
// and its class-name index never do. A process of its own: its classes are
// not the shared fixture's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/queryPlan.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/dbPtr.h"
#include "zorv/oidObject.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"
#include "zorvsqlite/sqliteDatabase.h"

namespace qp {
class Animal : public zorv::OidObject {
public:
    zorv::EString name;
    zorv::ENumber<int> legs;
};
class Dog : public Animal {
public:
    zorv::EString breed;
};
class Cat : public Animal {
public:
    zorv::ENumber<int> lives;
};
} // namespace qp

META_BLOCK1(qp::Animal)
META_PARENT1(zorv::OidObject)
META_ATTR1(name, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(legs, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(qp::Animal)
META_ATTR2(qp::Animal, name)
META_ATTR2(qp::Animal, legs)
META_BLOCK3(qp::Animal, Animal, qp)
META_BLOCK4
META_REGISTER_TYPE(qp::Animal)

META_BLOCK1(qp::Dog)
META_PARENT1(qp::Animal)
META_ATTR1(breed, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(qp::Dog)
META_ATTR2(qp::Dog, breed)
META_BLOCK3(qp::Dog, Dog, qp)
META_BLOCK4
META_REGISTER_TYPE(qp::Dog)

META_BLOCK1(qp::Cat)
META_PARENT1(qp::Animal)
META_ATTR1(lives, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(qp::Cat)
META_ATTR2(qp::Cat, lives)
META_BLOCK3(qp::Cat, Cat, qp)
META_BLOCK4
META_REGISTER_TYPE(qp::Cat)

using namespace zorv;
using zorvtest::anyLine;
using zorvtest::shown;

namespace {

class Lengths : public MetadataInitializer {
public:
    void initialize() override {
        const Type& animal = TypeDesc<qp::Animal>::getType();
        animal.getAttribute("name")["db.type.length"].setIntValue(30);
        animal.getAttribute("name")["db.index"].setStringValue("idxname");
        TypeDesc<qp::Dog>::getType().getAttribute("breed")["db.type.length"].setIntValue(30);
    }
};

using Strings = std::vector<std::string>;

class QueryPlans : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Lengths init;
        Zorv::init(&init, LogWriter::WARNING | LogWriter::ERROR, 0, "");
    }

    void SetUp() override {
        auto* sqlite = new SqliteDatabase(":memory:");
        {
            std::unique_ptr<Connection> schema(sqlite->getConnection("schema"));
            for (const std::string& s : ScriptsGenerator::getDbCreateScript(sqlite->getDriver())) schema->sqlNonQuery(s);
        }
        db.reset(new CachedDatabase(sqlite, new VoidCache()));
        conn.reset(db->getCachedConnection("plans"));
        conn->setAutoCommit(false);
    }

    void TearDown() override {
        conn.reset();
        db.reset();
    }

    // SQLite's plan of the objects query of `query` over `type`.
    Strings planOf(const Query& query, const Type& type) {
        const std::string sql = query.getObjectsSql(db->getDriver(), type);
        EXPECT_FALSE(sql.empty());
        return zorvtest::queryPlan(*conn->getInner(), sql);
    }

    template <class T>
    void store(const std::string& name, int legs, T* object) {
        DbPtr<T> p(object);
        CachePtr<T> o = p.bePersistent(conn.get());
        o->name = name;
        o->legs = legs;
    }

    // The names of the dogs a query finds, sorted.
    Strings dogs(const Query& query) {
        Strings names;
        Result<qp::Dog> r(conn.get(), query);
        for (bool row = r.open(); row; row = r.fetchNext()) names.push_back(r.current().read()->name.get());
        r.close();
        std::sort(names.begin(), names.end());
        return names;
    }

    std::unique_ptr<CachedDatabase> db;
    std::unique_ptr<CachedConnection> conn;
};

} // namespace

TEST_F(QueryPlans, ALeafClassIsReadFromTheTableItsConditionNarrowsAndNeverThroughTheClassIndex) {
    // The view's aliases: t0 the class's own table, t1 its parent's, t2 the
    // object-id table.
    struct Case {
        const char* what;
        SimpleQuery query;
        const char* drives; // the outermost loop's first words
        const char* uses;   // a plan line must show this, when not empty
    };
    const Case cases[] = {
        {"no condition", SimpleQuery(), "SCAN t0", ""},
        {"its own column", SimpleQuery("$qp::Dog.breed$ = ?"), "SCAN t0", ""},
        {"the parent's column", SimpleQuery("$qp::Dog.legs$ = ?"), "SCAN t1", ""},
        {"the parent's indexed column", SimpleQuery("$qp::Dog.name$ = ?"), "SEARCH t1", "idxname"},
        {"both tables' columns", SimpleQuery("$qp::Dog.name$ = ? AND $qp::Dog.breed$ = ?"), "SEARCH t1", "idxname"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Strings plan = planOf(c.query, TypeDesc<qp::Dog>::getType());
        ASSERT_FALSE(plan.empty());
        EXPECT_EQ(plan[0].substr(0, std::string(c.drives).size()), c.drives) << shown(plan);
        if (*c.uses != '\0') {
            EXPECT_TRUE(anyLine(plan, c.uses)) << shown(plan);
        }
        // The object-id table is only ever looked up by key.
        EXPECT_FALSE(anyLine(plan, "SCAN t2")) << shown(plan);
        EXPECT_FALSE(anyLine(plan, "CLASSNAME")) << shown(plan);
    }
    // The parent's own query still finds its rows through the class index:
    // its table holds its subclasses' rows too.
    const Strings parent = planOf(SimpleQuery("$qp::Animal.legs$ = ?"), TypeDesc<qp::Animal>::getType());
    EXPECT_TRUE(anyLine(parent, "(CLASSNAME=?)")) << shown(parent);
}

TEST_F(QueryPlans, AQueryOverALeafClassFindsExactlyItsObjectsWhicheverTableDrives) {
    store("rex", 4, new qp::Dog);
    store("tripod", 3, new qp::Dog);
    store("rex", 4, new qp::Cat);
    store("tom", 4, new qp::Cat);
    store("rex", 4, new qp::Animal);
    conn->commit();

    EXPECT_EQ(dogs(SimpleQuery()), (Strings{"rex", "tripod"}));
    EXPECT_EQ(dogs(SimpleQuery("$qp::Dog.legs$ = ?").addParam(4)), Strings{"rex"});
    EXPECT_EQ(dogs(SimpleQuery("$qp::Dog.name$ = ?").addParam("rex")), Strings{"rex"});
    EXPECT_EQ(dogs(SimpleQuery("$qp::Dog.name$ = ?").addParam("tom")), Strings{});
    conn->commit();
}
