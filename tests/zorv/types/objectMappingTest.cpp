// Object-type mapping on SQLite beside the relational classes of the fixture.
#include <gtest/gtest.h>

#include <memory>

#include "support/mappingFixture.h"
#include "zorv/persIdentification.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorv/types/objectMappingStrategy.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvmeta/type.h"

using namespace zorv;
using zorvtest::queryColumn;
using zorvtest::queryCount;
using Strings = std::vector<std::string>;

namespace {
// Throws ZorvIncorrectUsageException for a type that is not object-mapped, as the test below
// checks with Person.
const ObjectMappingStrategy& strategyOf(const Type& t) {
    return DbTypeManager::getDbType(t).getObjectMappingStrategy();
}
// Keeps the order of the attributes, which the expectations compare exactly.
Strings namesOf(const std::vector<const Attribute*>& attrs) {
    Strings out;
    for (const Attribute* a : attrs) out.push_back(a->getName());
    return out;
}
} // namespace

using ObjectMapping = zorvtest::MappingTest;

// The tables that hold the rows of these object types, and OidObject's:
// SQLite keeps them in data tables behind the types' views, PostgreSQL in
// the types' own tables.
static std::vector<std::string> objectTables(std::initializer_list<const char*> types) {
    // For example {"tShape", "tCircle"} gives tShape_DATA, tCircle_DATA and OidObject on SQLite,
    // or tShape, tCircle and OidObject on PostgreSQL.
    std::vector<std::string> tables;
    for (const char* t : types) tables.push_back(std::string(t) + (zorvtest::onPostgres() ? "" : "_DATA"));
    tables.push_back("OidObject");
    return tables;
}

// Shape is a root and Circle has Shape as its only root; Circle maps radius and color, but only
// radius is its own persistent attribute.
TEST_F(ObjectMapping, StrategyKnowsRootsAndMappedAttributes) {
    const auto& shape = strategyOf(TypeDesc<app::Shape>::getType());
    const auto& circle = strategyOf(TypeDesc<app::Circle>::getType());
    EXPECT_TRUE(shape.isRoot());
    EXPECT_FALSE(circle.isRoot());
    ASSERT_EQ(circle.getRootTypes().size(), 1u);
    EXPECT_EQ(*circle.getRootTypes().begin(), &DbTypeManager::getDbType(TypeDesc<app::Shape>::getType()));
    EXPECT_EQ(namesOf(circle.getMappedAttributes()), (Strings{"radius", "color"}));
    EXPECT_EQ(namesOf(circle.getPersistentAttributes()), Strings{"radius"});
    EXPECT_EQ(circle.getOidColumn().getName(), "oid");
    // An object-mapped type has no relational strategy, and a relational type has no object
    // strategy.
    EXPECT_THROW(DbTypeManager::getDbType(TypeDesc<app::Shape>::getType()).getORMappingStrategy(),
                 ZorvIncorrectUsageException);
    EXPECT_THROW(DbTypeManager::getDbType(TypeDesc<app::Person>::getType()).getObjectMappingStrategy(),
                 ZorvIncorrectUsageException);
}

TEST_F(ObjectMapping, CircleRoundTripsAndDeletesThroughShape) {
    app::Circle c;
    c.color = std::string("red");
    c.radius = 2.5;
    PersIdentification id(TypeDesc<app::Circle>::getType());
    id.initIdentity(*conn, c);
    id.insert(*conn, c);
    const std::string oid = c.oid.toString();
    EXPECT_EQ(queryColumn(*conn, "SELECT \"color\" || '|' || \"radius\" FROM \"tCircle\" WHERE \"OID\" = " + oid),
              Strings{"red|2.5"});
    // Querying Shape's table also returns the circle's color, since a Circle is also a Shape.
    EXPECT_EQ(queryColumn(*conn, "SELECT \"color\" FROM \"tShape\""), Strings{"red"}); // a Circle is a Shape
    EXPECT_EQ(queryColumn(*conn, "SELECT \"CLASSNAME\" FROM \"OidObject\""), Strings{"app::Circle"});

    // The load must give the same result with and without a lock.
    for (bool lock : {false, true}) {
        PersIdentification byId(TypeDesc<app::Circle>::getType(), c.oid, false);
        std::unique_ptr<DatabaseObject> o(byId.load(*conn, true, lock));
        auto& back = dynamic_cast<app::Circle&>(*o);
        EXPECT_EQ(back.radius.get(), 2.5);
        EXPECT_EQ(back.color.get(), "red");
        EXPECT_EQ(back.className.get(), "app::Circle");
    }
    // Looking the stored class up through Shape still returns a Circle.
    PersIdentification viaShape(TypeDesc<app::Shape>::getType(), c.oid, true);
    std::unique_ptr<DatabaseObject> asShape(viaShape.load(*conn, true, false));
    ASSERT_NE(dynamic_cast<app::Circle*>(asShape.get()), nullptr);

    // Each update must change serialId, and OidObject must hold the new value.
    const unsigned long serial = c.serialId.get();
    c.radius = 3.0;
    c.color = std::string("blue");
    id.update(*conn, c);
    EXPECT_NE(c.serialId.get(), serial);
    EXPECT_EQ(queryColumn(*conn, "SELECT \"color\" || '|' || \"radius\" FROM \"tCircle\""), Strings{zorvtest::realText("blue|3.0")});
    EXPECT_EQ(queryColumn(*conn, "SELECT \"SERIALID\" FROM \"OidObject\""), Strings{c.serialId.toString()});

    // Deleting through the root removes the whole object.
    PersIdentification plainShape(TypeDesc<app::Shape>::getType(), c.oid, false);
    // Through Shape without a lookup; the loop below checks that no row is left in any table.
    plainShape.remove(*conn);
    for (const std::string& table : objectTables({"tShape", "tCircle"}))
        EXPECT_EQ(queryCount(*conn, "SELECT count(*) FROM \"" + table + "\""), 0) << table;
    EXPECT_THROW(id.load(*conn, true, false), ZorvNotFoundException);
    EXPECT_THROW(id.load(*conn, true, true), ZorvNotFoundException);
}

// Thing adds no attributes, yet a Gadget still gets a row in tThing.
TEST_F(ObjectMapping, AnAncestorWithoutAttributesStillHoldsTheObject) {
    for (bool throughRoot : {false, true}) {
        app::Gadget g;
        g.size = 7;
        PersIdentification id(TypeDesc<app::Gadget>::getType());
        id.initIdentity(*conn, g);
        id.insert(*conn, g);
        EXPECT_EQ(queryCount(*conn, "SELECT count(*) FROM \"tThing\""), 1); // a Gadget is a Thing
        EXPECT_EQ(queryCount(*conn, "SELECT count(*) FROM \"tGadget\""), 1);
        // Both removal paths must clear every table, so each loop round starts from empty tables.
        if (throughRoot)
            PersIdentification(TypeDesc<app::Thing>::getType(), g.oid, false).remove(*conn);
        else
            id.remove(*conn);
        for (const std::string& table : objectTables({"tThing", "tGadget"}))
            EXPECT_EQ(queryCount(*conn, "SELECT count(*) FROM \"" + table + "\""), 0) << table;
    }
}
