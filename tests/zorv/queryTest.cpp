// Queries and result sets on SQLite: substitution of references, bound
// values, preloading and row-by-row walks, subclasses, transient rows.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/mappingFixture.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/feature/mappingStatementsFeature.h"
#include "zorv/feature/queryTexts.h"
#include "zorv/freeQuery.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/type.h"
#include "zorvmeta/typeManager.h"
#include "zorv/types/dbTypeManager.h"
#include "zorvdb/driver.h"

// No persistent class: only its metadata is read, by references that look
// their class key up on the queried class.
namespace qs {
class Renamed : public zorv::Object {};
} // namespace qs

META_BLOCK1(qs::Renamed)
META_PARENT1(zorv::Object)
META_BLOCK2(qs::Renamed)
META_BLOCK3(qs::Renamed, Renamed, qs)
META_BLOCK4
META_REGISTER_TYPE(qs::Renamed)

using namespace zorv;

namespace {

// Exposes the substitution of query texts.
class Substitution : public Query {
public:
    std::string getSql(Driver&, const Type&) const override { return ""; }
    Query* clone() const override { return new Substitution(); }
    std::string run(const std::string& text, const Type& type, bool useSV = false) const {
        return substituteQuery(text, type, useSV);
    }
};

} // namespace

TEST(QuerySubstitution, ReferencesBecomeNames) {
    zorvtest::startLibrary();
    const Type& person = TypeDesc<app::Person>::getType();
    const Type& employee = TypeDesc<app::Employee>::getType();
    struct Case {
        std::string text;
        const Type& queried;
        bool useSV;
        std::string expected;
    } cases[] = {
        {"age > 3", person, false, "age > 3"},
        {"$$", person, false, "$"},
        {"a $$ b $$", person, false, "a $ b $"},
        {"x = 1 $app::Person", person, false, "x = 1 app::Person"},
        {"$nope::Thing.x$ = 1", person, false, "nope::Thing.x = 1"},
        {"$zorv::Object.x$", person, false, "zorv::Object.x"},
        {"$app::Account$", person, false, "\"Account\""},
        {"$app::Account.balance$", person, false, "\"Account\".\"balance\""},
        {"$app::Person$", person, false, "\"Person_PV\""},
        {"$app::Person$", person, true, "\"Person_SV\""},
        {"$app::Person.name$", person, false, "\"Person_PV\".\"Person_name\""},
        {"$app::Employee.name$", person, false, "\"Employee_PV\".\"Person_name\""},
        {"$app::Person.nothing$", person, false, "\"Person_PV\".nothing"},
        {"$app::Person.name{db.column}$", person, false, "\"Person_PV\".\"name\""},
        {"$app::Person{db.query.skip}.name$", person, false, ".\"Person_name\""},
        {"$app::Person{db.query.skip}$", person, false, ""},
        {"$app::Person{db.query.skip}.name$", employee, false, "E.\"Person_name\""},
        {"$app::Person{db.table}$", person, false, "\"Person\""},
    };
    Substitution s;
    for (const auto& c : cases) EXPECT_EQ(s.run(c.text, c.queried, c.useSV), c.expected) << c.text;
}

// A kept query text is given out only for its own class, kind of row,
// shape and registry generation; a full memo gives up its oldest text.
TEST(QueryTexts, AKeptTextIsFoundOnlyForItsOwnShapeClassRowsAndGeneration) {
    zorvtest::startLibrary();
    const DbType& person = DbTypeManager::getDbType(TypeDesc<app::Person>::getType());
    const DbType& employee = DbTypeManager::getDbType(TypeDesc<app::Employee>::getType());
    QueryTexts texts;
    texts.keep(person, true, std::string("age > ?\0name", 13), 7, "the text");
    struct Case {
        const char* what;
        const DbType& type;
        bool objects;
        std::string shape;
        unsigned long generation;
        bool found;
    } cases[] = {
        {"the same", person, true, std::string("age > ?\0name", 13), 7, true},
        {"another class", employee, true, std::string("age > ?\0name", 13), 7, false},
        {"keys alone", person, false, std::string("age > ?\0name", 13), 7, false},
        {"another order", person, true, std::string("age > ?\0", 8), 7, false},
        {"the order as condition", person, true, std::string("age > ?name\0", 13), 7, false},
        {"a type registered since", person, true, std::string("age > ?\0name", 13), 8, false},
    };
    for (const Case& c : cases) {
        std::string text = "untouched";
        EXPECT_EQ(texts.find(c.type, c.objects, c.shape, c.generation, text), c.found) << c.what;
        EXPECT_EQ(text, c.found ? "the text" : "untouched") << c.what;
    }
    // Built again at the new generation: that one replaces the old.
    texts.keep(person, true, std::string("age > ?\0name", 13), 8, "the new text");
    std::string text;
    EXPECT_FALSE(texts.find(person, true, std::string("age > ?\0name", 13), 7, text));
    ASSERT_TRUE(texts.find(person, true, std::string("age > ?\0name", 13), 8, text));
    EXPECT_EQ(text, "the new text");

    // Full: each new shape replaces the oldest kept one.
    for (size_t i = 1; i < QueryTexts::capacity; ++i) texts.keep(person, true, std::to_string(i), 8, std::to_string(i));
    EXPECT_TRUE(texts.find(person, true, std::string("age > ?\0name", 13), 8, text));
    texts.keep(person, true, "newest", 8, "newest");
    EXPECT_FALSE(texts.find(person, true, std::string("age > ?\0name", 13), 8, text));
    for (size_t i = 1; i < QueryTexts::capacity; ++i) {
        ASSERT_TRUE(texts.find(person, true, std::to_string(i), 8, text)) << i;
        EXPECT_EQ(text, std::to_string(i));
    }
    ASSERT_TRUE(texts.find(person, true, "newest", 8, text));
}

namespace {

// qs::Renamed with names that hold quotes.
const Type& renamedWithQuotes() {
    const Type& renamed = TypeDesc<qs::Renamed>::getType();
    renamed["db.table"].setStringValue("Odd\"Name\"\"");
    renamed["db.view.pv"].setStringValue("\"");
    renamed["alias"].setStringValue("a\"b");
    return renamed;
}

} // namespace

TEST(QuerySubstitution, AQuoteInsideANameIsDoubled) {
    zorvtest::startLibrary();
    const Type& renamed = renamedWithQuotes();
    const std::pair<const char*, const char*> cases[] = {
        {"$app::Person{db.table}$", "\"Odd\"\"Name\"\"\"\"\""},
        {"$app::Person{db.view.pv}.name$", "\"\"\"\".\"Person_name\""},
        // Under a key of the application's own the text is the application's.
        {"$app::Person{alias}$", "a\"b"},
    };
    Substitution s;
    for (const auto& c : cases) EXPECT_EQ(s.run(c.first, renamed), c.second) << c.first;
}

namespace {

class Queries : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }
    void SetUp() override {
        SKIP_WITHOUT_DATABASE();
        testDb.reset(new zorvtest::TestDatabase());
        {
            std::unique_ptr<Connection> schema(testDb->get().getConnection("schema"));
            zorvtest::runScript(*schema, ScriptsGenerator::getDbCreateScript(testDb->get().getDriver()));
        }
        db.reset(new CachedDatabase(testDb->release(), new VoidCache()));
        conn.reset(db->getCachedConnection("q"));
    }
    void TearDown() override {
        conn.reset();
        db.reset();
        testDb.reset();
    }

    template <class T>
    DbPtr<T> add(const std::string& name, int age) {
        DbPtr<T> p(new T);
        CachePtr<T> h = p.bePersistent(conn.get());
        h->name = name;
        h->age = age;
        return p;
    }

    template <class T>
    static std::vector<std::string> names(Result<T>& r) {
        std::vector<std::string> out;
        for (bool row = r.open(); row; row = r.fetchNext()) out.push_back(r.current().read()->name.get());
        r.close();
        return out;
    }

    std::unique_ptr<zorvtest::TestDatabase> testDb; // drops the PostgreSQL schema after db is gone
    std::unique_ptr<CachedDatabase> db;
    std::unique_ptr<CachedConnection> conn;
};

} // namespace

TEST_F(Queries, BoundValueOrderingPreloadAndFetchPrev) {
    add<app::Person>("Cleo", 40);
    add<app::Person>("Abe", 50);
    add<app::Person>("Bea", 20);
    SimpleQuery q("$app::Person.age$ > ?", "$app::Person.name$");
    q.addParam(30);

    Result<app::Person> rows(conn.get(), q);
    EXPECT_EQ(names(rows), (std::vector<std::string>{"Abe", "Cleo"}));

    Result<app::Person> walk(conn.get(), q);
    ASSERT_TRUE(walk.open());
    EXPECT_EQ(walk.current().read()->name.get(), "Abe"); // stands on the first row
    ASSERT_TRUE(walk.fetchNext());
    EXPECT_FALSE(walk.fetchNext());
    // Past the last row the result stands on none (its pointer named the
    // last row's object again).
    EXPECT_THROW(walk.current(), ZorvInvalidStateException);
    ASSERT_TRUE(walk.fetchPrev());
    EXPECT_EQ(walk.current().read()->name.get(), "Cleo");
    ASSERT_TRUE(walk.fetchPrev());
    EXPECT_EQ(walk.current().read()->name.get(), "Abe");
    EXPECT_THROW(walk.open(), ZorvInvalidStateException);
    walk.close();

    Result<app::Person> pre(conn.get(), q, true);
    ASSERT_TRUE(pre.open());
    ASSERT_EQ(pre.size(), 2);
    EXPECT_THROW(pre.current(), ZorvInvalidStateException) << "preloaded rows are reached by index";
    EXPECT_EQ(pre.at(1).read()->name.get(), "Cleo");
    EXPECT_THROW(pre.at(2), ZorvIncorrectUsageException);
    pre.close();
    EXPECT_EQ(pre.size(), 0);

    Result<app::Person> none(conn.get(), SimpleQuery("$app::Person.age$ > ?").addParam(100));
    EXPECT_FALSE(none.open());
    EXPECT_THROW(none.current(), ZorvInvalidStateException);
}

TEST_F(Queries, QueryOverABaseClassYieldsRealClasses) {
    add<app::Person>("P", 1);
    add<app::Employee>("E", 2);
    add<app::Intern>("I", 3);
    add<app::Vip>("V", 4);
    add<app::Contractor>("C", 5);
    Result<app::Person> r(conn.get(), SimpleQuery("", "$app::Person.age$"));
    // The objects are of the stored classes, not only named so: a row of an
    // Intern (a name as long as Person's) is no Person row.
    std::vector<std::string> classes, built;
    for (bool row = r.open(); row; row = r.fetchNext()) {
        CachePtr<const app::Person> p = r.current().read();
        classes.push_back(p->className.get());
        built.push_back(p->getType().getQualifiedName());
    }
    EXPECT_EQ(classes, (std::vector<std::string>{"app::Person", "app::Employee", "app::Intern", "app::Vip",
                                                 "app::Contractor"}));
    EXPECT_EQ(built, classes);
    r.close();
    Result<app::Employee> employees(conn.get(), SimpleQuery());
    EXPECT_EQ(names(employees), (std::vector<std::string>{"E", "I"}));
}

TEST_F(Queries, FreeQueryJoinsIntoATransientClass) {
    DbPtr<app::Person> lea = add<app::Person>("Lea", 33);
    DbPtr<app::Project> apollo(new app::Project);
    {
        CachePtr<app::Project> h = apollo.bePersistent(conn.get());
        h->title = std::string("Apollo");
        h->lead = lea;
    }
    // "db.query.skip" drops the view name, so the aliases p and j lead.
    FreeQuery q("(SELECT p$app::Person{db.query.skip}.name$ AS person, j$app::Project{db.query.skip}.title$ AS "
                "project FROM $app::Person$ p JOIN $app::Project$ j ON j$app::Project{db.query.skip}.lead$ = "
                "p$app::Person{db.query.skip}.oid$ WHERE p$app::Person{db.query.skip}.age$ > ?) x",
                "x", false);
    q.addParam(30);
    Result<app::Assignment> r(conn.get(), q, true); // preload is ignored for rows built directly
    ASSERT_TRUE(r.open());
    EXPECT_FALSE(r.isPreloaded());
    EXPECT_EQ(r.object().person.get(), "Lea");
    EXPECT_EQ(r.object().project.get(), "Apollo");
    EXPECT_FALSE(r.fetchNext());
    EXPECT_THROW(r.fetchPrev(), ZorvNotSupportedException);
    r.close();
    EXPECT_THROW(FreeQuery("x", "x; DROP TABLE Person", false), ZorvIncorrectUsageException);
}

// A transient row's object is the result's until it moves on or closes:
// after close (or past the last row) it refuses as current() does, not hand
// out the object of a row it no longer stands on.
TEST_F(Queries, ATransientRowsObjectIsRefusedOnceTheResultStandsOnNoRow) {
    add<app::Person>("Lea", 33);
    FreeQuery q("(SELECT p$app::Person{db.query.skip}.name$ AS person, 'none' AS project FROM $app::Person$ p) x", "x",
                false);
    Result<app::Assignment> r(conn.get(), q);
    const std::pair<const char*, std::function<void()>> leaves[] = {
        {"close", [&] { r.close(); }},
        {"a fetch past the last row", [&] { EXPECT_FALSE(r.fetchNext()); }},
    };
    for (const auto& leave : leaves) {
        SCOPED_TRACE(leave.first);
        ASSERT_TRUE(r.open());
        EXPECT_EQ(r.object().person.get(), "Lea");
        leave.second();
        try {
            r.object();
            ADD_FAILURE() << "the object of no row was handed out";
        } catch (const ZorvInvalidStateException& e) {
            EXPECT_EQ(e.getMessage(), "The result stands on no row");
        }
        r.close();
    }
}

TEST_F(Queries, ValuesNeverChangeTheStatement) {
    const std::string tricky = "a $$ b $app::Person$ c";
    add<app::Person>(tricky, 1);
    add<app::Person>("plain", 2);
    Result<app::Person> injected(conn.get(), SimpleQuery("$app::Person.name$ = ?").addParam("x' OR '1'='1"));
    EXPECT_FALSE(injected.open());
    Result<app::Person> exact(conn.get(), SimpleQuery("$app::Person.name$ = ?").addParam(tricky));
    EXPECT_EQ(names(exact), std::vector<std::string>{tricky});
}

// A query opened again with the same condition and order runs the text its
// driver kept from the first open, whatever its values; another condition
// or order has a text of its own.
TEST_F(Queries, AQueryShapeIsBuiltOnceAndEachShapeRunsItsOwnText) {
    add<app::Person>("Cleo", 40);
    add<app::Person>("Abe", 50);
    add<app::Person>("Bea", 20);
    add<app::Employee>("Dan", 45);
    struct Case {
        const char* condition;
        const char* order;
        int value;
        std::vector<std::string> persons; // the rows over app::Person
    } cases[] = {
        {"$app::Person.age$ > ?", "$app::Person.name$", 30, {"Abe", "Cleo", "Dan"}},
        {"$app::Person.age$ > ?", "$app::Person.name$", 42, {"Abe", "Dan"}},
        {"$app::Person.age$ > ?", "$app::Person.age$", 30, {"Cleo", "Dan", "Abe"}},
        {"$app::Person.age$ < ?", "$app::Person.name$", 45, {"Bea", "Cleo"}},
        {"$app::Person.age$ < ?", "$app::Person.name$", 41, {"Bea", "Cleo"}},
    };
    const MappingStatementsFeature& feature = db->getDriver().getFeature<MappingStatementsFeature>();
    const DbType& person = DbTypeManager::getDbType(TypeDesc<app::Person>::getType());
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.condition) + " / " + c.order + " / " + std::to_string(c.value));
            Result<app::Person> rows(conn.get(), SimpleQuery(c.condition, c.order).addParam(c.value));
            EXPECT_EQ(names(rows), c.persons);
            // Preloaded, from the same shape.
            Result<app::Person> pre(conn.get(), SimpleQuery(c.condition, c.order).addParam(c.value), true);
            ASSERT_EQ(pre.open(), !c.persons.empty());
            ASSERT_EQ(pre.size(), static_cast<int>(c.persons.size()));
            for (int i = 0; i < pre.size(); ++i) EXPECT_EQ(pre.at(i).read()->name.get(), c.persons[static_cast<size_t>(i)]);
            pre.close();

            // The driver keeps the text the query builds.
            const SimpleQuery q(c.condition, c.order);
            const std::string shape = SimpleQuery::shapeOf(c.condition, c.order);
            std::string kept;
            ASSERT_TRUE(feature.getQueryTexts().find(person, true, shape, TypeManager::registrations(), kept));
            EXPECT_EQ(kept, q.getObjectsSql(db->getDriver(), TypeDesc<app::Person>::getType()));
            EXPECT_NE(kept, q.getSql(db->getDriver(), TypeDesc<app::Person>::getType()));
            ASSERT_TRUE(feature.getQueryTexts().find(person, false, shape, TypeManager::registrations(), kept));
            EXPECT_EQ(kept, q.getSql(db->getDriver(), TypeDesc<app::Person>::getType()));
        }
    }
}

// Either text may hold any character: a condition that runs into what
// looks like the order, or an order that starts with what looks like the
// end of the condition, is still a shape of its own. (Each pair's shapes
// were once one, and the second query ran the first one's text.)
TEST_F(Queries, TextsThatRunIntoEachOtherAreShapesOfTheirOwn) {
    using S = std::string;
    struct Shape {
        S condition;
        S order;
    };
    const S nul(1, '\0');
    const std::pair<Shape, Shape> pairs[] = {
        {{"$app::Person.age$ > 1" + nul + "$app::Person.name$", ""}, {"$app::Person.age$ > 1", "$app::Person.name$" + nul}},
        {{"$app::Person.age$ > 2" + nul + nul, ""}, {"$app::Person.age$ > 2", nul + nul}},
        {{"", nul + "$app::Person.age$"}, {nul, "$app::Person.age$"}},
    };
    Driver& driver = db->getDriver();
    const Type& person = TypeDesc<app::Person>::getType();
    Substitution s;
    for (const auto& pair : pairs) {
        // Either one asked first.
        for (const Shape* shape : {&pair.first, &pair.second, &pair.second, &pair.first}) {
            const SimpleQuery q(shape->condition, shape->order);
            const S condition = s.run(shape->condition, person);
            const S order = shape->order.empty() ? S() : "ORDER BY " + s.run(shape->order, person);
            for (const S& text : {q.getSql(driver, person), q.getObjectsSql(driver, person)}) {
                SCOPED_TRACE(text);
                EXPECT_NE(text.find(condition), S::npos);
                if (order.empty())
                    EXPECT_EQ(text.find("ORDER BY"), S::npos);
                else
                    EXPECT_NE(text.find(order), S::npos);
            }
        }
    }
}

TEST_F(Queries, OpenWritesBackFirstAndAFailedOpenGivesTheCursorBack) {
    DbPtr<app::Person> p = add<app::Person>("Old", 1);
    p.write()->name = std::string("New");
    Result<app::Person> r(conn.get(), SimpleQuery("$app::Person.name$ = ?").addParam("New"));
    EXPECT_TRUE(r.open());
    r.close();

    Result<app::Person> bad(conn.get(), SimpleQuery("no_such_column = 1"));
    EXPECT_THROW(bad.open(), ZorvException);
    EXPECT_FALSE(bad.isOpen());
    Result<app::Person> after(conn.get(), SimpleQuery());
    EXPECT_TRUE(after.open()); // the connection is still usable
}

TEST_F(Queries, ObjectTypesAreQueriedLikeOtherClasses) {
    for (const char* color : {"red", "blue"}) {
        DbPtr<app::Shape> s(new app::Circle);
        CachePtr<app::Shape> h = s.bePersistent(conn.get());
        h->color = std::string(color);
        static_cast<app::Circle&>(*h).radius = 1.5;
    }
    DbPtr<app::Shape> plain(new app::Shape);
    plain.write()->color = std::string("red");
    plain.bePersistent(conn.get());

    Result<app::Shape> red(conn.get(), SimpleQuery("$app::Shape.color$ = ?", "$app::Shape.oid$").addParam("red"));
    std::vector<std::string> classes;
    for (bool row = red.open(); row; row = red.fetchNext()) classes.push_back(red.current().read()->className.get());
    red.close();
    EXPECT_EQ(classes, (std::vector<std::string>{"app::Circle", "app::Shape"}));
    Result<app::Circle> circles(conn.get(), SimpleQuery("$app::Circle.radius$ > ?").addParam(1.0), true);
    ASSERT_TRUE(circles.open());
    EXPECT_EQ(circles.size(), 2);
}

TEST_F(Queries, APointerIsAQueryValue) {
    DbPtr<app::Person> lea = add<app::Person>("Lea", 33);
    DbPtr<app::Project> apollo(new app::Project);
    {
        CachePtr<app::Project> h = apollo.bePersistent(conn.get());
        h->title = std::string("Apollo");
        h->lead = lea;
    }
    Result<app::Project> led(conn.get(), SimpleQuery("$app::Project.lead$ = ?").addParam(lea));
    ASSERT_TRUE(led.open());
    {
        // The object the row read reaches its own pointers' targets through
        // the connection, as a loaded one does.
        CachePtr<const app::Project> project = led.current().read();
        EXPECT_EQ(project->title.get(), "Apollo");
        EXPECT_EQ(project->lead.read()->name.get(), "Lea");
    }
    led.close();
    // A transient pointer has no object id to compare with.
    DbPtr<app::Person> fresh(new app::Person);
    Result<app::Project> none(conn.get(), SimpleQuery("$app::Project.lead$ = ?").addParam(fresh));
    EXPECT_THROW(none.open(), ZorvInvalidStateException);
}

TEST_F(Queries, AConditionOrAValueWithANulCharacterIsRefusedNeverCutShort) {
    add<app::Person>("Abe", 50);
    add<app::Person>("Bea", 20);
    const std::string condition("$app::Person.age$ > 40\0 OR 1=1", 30);
    Result<app::Person> rows(conn.get(), SimpleQuery(condition));
    EXPECT_THROW(rows.open(), ZorvIncorrectUsageException);
    Result<app::Person> unbound(conn.get(), SimpleQuery("$app::Person.age$ > ?"));
    EXPECT_THROW(unbound.open(), ZorvIncorrectUsageException); // no rows quietly
    // The value reached the database as "Abe" and found Abe's row.
    SimpleQuery byName("$app::Person.name$ = ?");
    EXPECT_THROW(byName.addParam(std::string("Abe\0Bea", 7)), ZorvIncorrectUsageException);
    EXPECT_TRUE(byName.getParams().empty());
}

// A preload that fails part way keeps none of the rows it read: opened
// again, the result holds each row once, and each row's pointer reads its
// own object. (A key left over had put each later row's object beside the
// key before it: a pointer to one object read another's values.)
TEST_F(Queries, AnOpenAfterAFailedPreloadHoldsEachRowOnceWithItsOwnObject) {
    const std::vector<std::string> all{"Abe", "Bea", "Cid"};
    std::vector<OidType> ids;
    for (size_t i = 0; i < all.size(); ++i) ids.push_back(add<app::Person>(all[i], static_cast<int>(i)).read()->oid);
    std::unique_ptr<Connection> raw(db->getInner().getConnection("raw"));
    // The second row cannot be read: SQLite keeps any value in any column;
    // PostgreSQL's BIGINT column takes a number no int holds.
    raw->sqlNonQuery(zorvtest::onPostgres() ? "UPDATE \"Person\" SET age = 1099511627776 WHERE name = 'Bea'"
                                            : "UPDATE Person SET age = 'old' WHERE name = 'Bea'");
    Result<app::Person> r(conn.get(), SimpleQuery("", "$app::Person.name$"), true);
    EXPECT_THROW(r.open(), ZorvException);
    EXPECT_FALSE(r.isOpen());
    EXPECT_EQ(r.size(), 0);
    raw->sqlNonQuery("UPDATE \"Person\" SET age = 1 WHERE name = 'Bea'");

    ASSERT_TRUE(r.open());
    ASSERT_EQ(r.size(), 3);
    for (int i = 0; i < r.size(); ++i) {
        DbPtr<app::Person> row = r.at(i);
        EXPECT_EQ(row.getPersId().getOid().get(), ids[static_cast<size_t>(i)].get()) << i;
        CachePtr<const app::Person> person = row.read();
        EXPECT_EQ(person->oid.get(), ids[static_cast<size_t>(i)].get()) << i;
        EXPECT_EQ(person->name.get(), all[static_cast<size_t>(i)]) << i;
    }
}

TEST_F(Queries, ASubstitutedNameHoldingQuotesNamesItsTable) {
    const std::string table = Substitution().run("$app::Person{db.table}$", renamedWithQuotes());
    conn->sqlNonQuery("CREATE TABLE " + table + " (x INTEGER)");
    conn->sqlNonQuery("INSERT INTO " + table + " VALUES (7)");
    EXPECT_EQ(zorvtest::queryCount(*conn, "SELECT x FROM " + table), 7);
}
