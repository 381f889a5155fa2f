// The relational mapping end to end on SQLite: schema, relational parents,
// keys, and the rows that insert, load, update and delete leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "support/mappingFixture.h"
#include "support/notFoundMessage.h"
#include "support/queryPlan.h"
#include "zorv/cache/forwardingConnection.h"
#include "zorv/feature/objectStatementsFeature.h"
#include "zorv/feature/mappingStatementsFeature.h"
#include "zorv/feature/orStatementsFeature.h"
#include "zorv/persIdentification.h"
#include "zorv/simpleQuery.h"
#include "zorvdb/cursorGuard.h"
#include "zorvmeta/enhancedString.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorv/types/objectMappingStrategy.h"
#include "zorv/types/orMappingStrategy.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvmeta/type.h"

using namespace zorv;
using zorvtest::queryColumn;
using zorvtest::queryCount;

namespace {

using Strings = std::vector<std::string>;

const DbType& dbTypeOf(const Type& t) { return DbTypeManager::getDbType(t); }
template <class T> const DbType& dbTypeOf() { return dbTypeOf(TypeDesc<T>::getType()); }

// Keeps the order of the list passed in, so a parent chain compares as a whole vector. The cases
// below expect the nearest parent first and zorv::OidObject last, e.g. Intern gives Employee,
// Person, OidObject.
Strings names(const std::vector<DbType*>& types) {
    Strings out;
    for (const DbType* d : types) out.push_back(d->getType().getQualifiedName());
    return out;
}

// An absent table gives an empty list, which is how the cases below tell that a class has no table
// of its own. Column order matters because whole vectors are compared.
Strings columnsOf(Connection& conn, const std::string& table) {
    return zorvtest::tableColumns(conn, table);
}

// The fixture provides the conn and db members used throughout. This subclass only adds a way to
// store objects without going through a cache.
class Mapping : public zorvtest::MappingTest {
protected:
    // Makes a new object persistent without a cache: identity, then rows.
    PersIdentification store(DatabaseObject& obj, const Type& type) {
        PersIdentification id(type);
        // initIdentity has to come before insert. An insert for an object that never got its own
        // id is refused and writes nothing, as
        // ObjectIdKeysAreTheRowidAndAnObjectWithoutItsIdIsRefused shows.
        id.initIdentity(*conn, obj);
        id.insert(*conn, obj);
        return id;
    }
    // The class comes from the static type T, not from the object's dynamic type.
    template <class T> PersIdentification store(T& obj) { return store(obj, TypeDesc<T>::getType()); }
};

// The texts run through it, whole, in order.
class TextsSeen : public zorvtest::ForwardingConnection {
public:
    using ForwardingConnection::ForwardingConnection;
    // Every text passed to beforeText, appended in call order. The test clears it before each
    // round of loads.
    std::vector<std::string> texts;

protected:
    void beforeText(const std::string& text) override { texts.push_back(text); }
    // Overridden with an empty body, so texts reach the list only through beforeText.
    void before(const std::string&) override {}
};

} // namespace

TEST_F(Mapping, TablesColumnsParentsAndKeys) {
    // Expected columns per table, in the order the listing returns them. Person carries Vip's
    // "level" and Employee carries Intern's "school", which is why Intern and Vip have no table
    // here. Contractor and Checking repeat inherited columns (age/name, balance/number) in their
    // own tables.
    struct Case {
        std::string table;
        Strings columns;
    } cases[] = {
        {"OidObject", {"CLASSNAME", "OID", "SERIALID"}},
        {"Person", {"age", "name", "level", "OID"}},
        {"Employee", {"salary", "school", "OID"}},
        {"Contractor", {"rate", "age", "name", "OID"}},
        {"Account", {"balance", "number"}},
        {"Savings", {"rate", "number"}},
        {"Checking", {"overdraft", "balance", "number"}},
        {"Intern", {}}, // filtered: no table
        {"Vip", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(columnsOf(*conn, c.table), c.columns) << c.table;

    // Type is held by reference, and the static TypeDesc objects outlive the array. Contractor and
    // Checking list no Person or Account parent, even though their tables hold those columns. A
    // parent appears only where a class's rows are split across the parent's table.
    struct Parents {
        const Type& type;
        Strings parents;
    } parents[] = {
        {TypeDesc<OidObject>::getType(), {}},
        {TypeDesc<app::Person>::getType(), {"zorv::OidObject"}},
        {TypeDesc<app::Employee>::getType(), {"app::Person", "zorv::OidObject"}},
        {TypeDesc<app::Intern>::getType(), {"app::Employee", "app::Person", "zorv::OidObject"}},
        {TypeDesc<app::Vip>::getType(), {"app::Person", "zorv::OidObject"}},
        {TypeDesc<app::Contractor>::getType(), {"zorv::OidObject"}},
        {TypeDesc<app::Account>::getType(), {}},
        {TypeDesc<app::Savings>::getType(), {"app::Account"}},
        {TypeDesc<app::Checking>::getType(), {}},
    };
    for (const auto& p : parents) EXPECT_EQ(names(dbTypeOf(p.type).getAllParents()), p.parents) << p.type.getQualifiedName();

    // Savings has its rows split into Account's table, while Checking copies Account's columns.
    // Either way the single key is Account's "number".
    for (const Type* t : {&TypeDesc<app::Savings>::getType(), &TypeDesc<app::Checking>::getType()}) {
        const auto& keys = dbTypeOf(*t).getKeyAttributes();
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ((*keys.begin())->getName(), "number");
    }
    // Intern has no table of its own but is still keyed by the object id.
    EXPECT_EQ((*dbTypeOf<app::Intern>().getKeyAttributes().begin())->getName(), "oid");
    EXPECT_EQ(dbTypeOf<app::Person>().getType().getMeta("db.table").getStringValue(), "Person");
    // Attribute meta gives the column name the view exposes, in the form table_attribute.
    EXPECT_EQ(TypeDesc<app::Employee>::getType().getAttribute("salary").getMeta("db.viewColumn").getStringValue(),
              "Employee_salary");
    // The registry throws for an unregistered class; it does not return null.
    EXPECT_THROW(DbTypeManager::getDbType(TypeDesc<DatabaseObject>::getType()), ZorvNotFoundException);
}

// A built registry attaches each entry to its class's descriptor, where
// every persistent pointer finds it; a class without an entry has none and
// is still refused.
TEST_F(Mapping, EveryClassFindsTheRegistrysEntryThroughItsDescriptor) {
    // Keeps the loop below from passing vacuously on an empty registry.
    ASSERT_FALSE(DbTypeManager::getDbTypesMap().empty());
    for (const auto& kv : DbTypeManager::getDbTypesMap()) {
        // Compared by address: the descriptor points at the registry's own entry rather than a
        // copy, so both lookups yield the same DbType object.
        EXPECT_EQ(kv.first->getLayerRecord(), &kv.second) << kv.first->getQualifiedName();
        EXPECT_EQ(&DbTypeManager::getDbType(*kv.first), &kv.second) << kv.first->getQualifiedName();
    }
    // Two classes with no registry entry: their descriptor holds null and the lookup throws.
    for (const Type* t : {&TypeDesc<DatabaseObject>::getType(), &TypeDesc<EString>::getType()}) {
        EXPECT_EQ(t->getLayerRecord(), nullptr) << t->getQualifiedName();
        EXPECT_THROW(DbTypeManager::getDbType(*t), ZorvNotFoundException) << t->getQualifiedName();
    }
}

TEST_F(Mapping, ObjectIdKeysAreTheRowidAndAnObjectWithoutItsIdIsRefused) {
    // On SQLite, a single object-id key is the table's rowid: no separate key index.
    if (!zorvtest::onPostgres()) {
        for (const char* table : {"OidObject", "Person", "Employee", "Contractor"}) {
            // On SQLite, a primary key declared INTEGER aliases the rowid. A primary key of any
            // other form would get an sqlite_autoindex entry, which the next check rules out.
            EXPECT_EQ(queryColumn(*conn, std::string("SELECT type FROM pragma_table_info('") + table + "') WHERE pk = 1"),
                      Strings{"INTEGER"})
                << table;
            EXPECT_EQ(queryCount(*conn, std::string("SELECT count(*) FROM sqlite_master WHERE name LIKE "
                                                    "'sqlite_autoindex%' AND tbl_name = '") + table + "'"),
                      0)
                << table;
        }
        // Other keys keep their own type.
        EXPECT_EQ(queryColumn(*conn, "SELECT type FROM pragma_table_info('Account') WHERE pk = 1"),
                  Strings{"VARCHAR(20)"});
    }

    app::Employee e;
    e.name = std::string("no id");
    // The identity names an oid, but the object itself never had its id set. The insert must be
    // refused before any row is written, so both tables stay empty.
    PersIdentification id(TypeDesc<app::Employee>::getType(), OidType(1234UL), false);
    EXPECT_THROW(id.insert(*conn, e), ZorvIncorrectUsageException);
    EXPECT_EQ(queryCount(*conn, "SELECT count(*) FROM \"OidObject\""), 0);
    EXPECT_EQ(queryCount(*conn, "SELECT count(*) FROM \"Employee\""), 0);
}

TEST_F(Mapping, InsertingAFilteredObjectWritesEachTableInOrder) {
    app::Intern intern;
    intern.age = 20;
    intern.name = std::string("Ida");
    intern.salary = 1200.5;
    intern.school = std::string("Tech");
    PersIdentification id = store(intern);
    // Rendered as text to splice into the WHERE clauses below.
    const std::string oid = intern.oid.toString();
    // store writes the stored class name back into the object as well as into OidObject's
    // CLASSNAME column.
    EXPECT_EQ(intern.className.get(), "app::Intern");

    EXPECT_EQ(queryColumn(*conn, "SELECT \"salary\" || '|' || \"school\" FROM \"Employee\" WHERE \"OID\" = " + oid), Strings{"1200.5|Tech"});
    // Intern is not a Vip, so its Person row leaves "level" NULL. coalesce turns that NULL into
    // the text 'NULL' so it survives the concatenation. There is only one Person row, so no WHERE
    // is needed.
    EXPECT_EQ(queryColumn(*conn, "SELECT \"age\" || '|' || \"name\" || '|' || coalesce(CAST(\"level\" AS TEXT), 'NULL') FROM \"Person\""),
              Strings{"20|Ida|NULL"});
    EXPECT_EQ(queryColumn(*conn, "SELECT \"CLASSNAME\" FROM \"OidObject\" WHERE \"OID\" = " + oid), Strings{"app::Intern"});

    // Loaded through Person with the stored class asked for: an Intern.
    for (bool lock : {false, true}) {
        // Declared as Person with the stored class looked up, so the load must build an Intern. It
        // is run once without and once with locking.
        PersIdentification byPerson(TypeDesc<app::Person>::getType(), intern.oid, true);
        std::unique_ptr<DatabaseObject> loaded(byPerson.load(*conn, true, lock));
        auto* back = dynamic_cast<app::Intern*>(loaded.get());
        ASSERT_NE(back, nullptr) << "lock " << lock;
        EXPECT_EQ(back->school.get(), "Tech");
        EXPECT_EQ(back->name.get(), "Ida");
        EXPECT_EQ(back->age.get(), 20);
        EXPECT_EQ(back->salary.get(), 1200.5);
        EXPECT_EQ(back->className.get(), "app::Intern");
        // A freshly loaded object comes back not dirty.
        EXPECT_FALSE(back->isDirty());
    }
}

TEST_F(Mapping, UpdateRenewsTheSerialIdAndDeleteRemovesEveryRow) {
    app::Employee e;
    e.age = 40;
    e.name = std::string("Eve");
    e.salary = 3000.0;
    PersIdentification id = store(e);
    const std::string oid = e.oid.toString();
    // Kept to show that update gives the object a new serial id.
    const unsigned long serialBefore = e.serialId.get();

    e.salary = 3500.0;
    id.update(*conn, e);
    EXPECT_NE(e.serialId.get(), serialBefore);
    EXPECT_EQ(queryColumn(*conn, "SELECT \"SERIALID\" FROM \"OidObject\" WHERE \"OID\" = " + oid), Strings{e.serialId.toString()});
    // realText adapts the expected REAL rendering to the database in use.
    EXPECT_EQ(queryColumn(*conn, "SELECT \"salary\" FROM \"Employee\""), Strings{zorvtest::realText("3500.0")});
    EXPECT_TRUE(id.versionMatches(*conn, e));
    // Bumping every stored serial id by 100 makes the object's copy stale, so versionMatches must
    // now report a mismatch.
    conn->sqlNonQuery("UPDATE \"OidObject\" SET \"SERIALID\" = \"SERIALID\" + 100");
    EXPECT_FALSE(id.versionMatches(*conn, e));

    id.remove(*conn);
    for (const char* table : {"Employee", "Person", "OidObject"})
        EXPECT_EQ(queryCount(*conn, std::string("SELECT count(*) FROM \"") + table + "\""), 0) << table;
    // Gone: loads, updates and deletes say so.
    PersIdentification gone(TypeDesc<app::Employee>::getType(), e.oid, false);
    // try/FAIL is used instead of EXPECT_THROW so the exact message can be checked: the plain
    // not-found text followed by the oid.
    try {
        gone.load(*conn, true, false);
        FAIL();
    } catch (const ZorvNotFoundException& ex) {
        EXPECT_EQ(std::string(ex.what()), "No such object found. Oid=" + oid);
    }
    EXPECT_THROW(gone.load(*conn, true, true), ZorvNotFoundException);
    // Captured so the test can show that the failing update leaves the object's serial id
    // untouched.
    const unsigned long stored = e.serialId.get();
    EXPECT_THROW(id.update(*conn, e), ZorvNotFoundException);
    EXPECT_EQ(e.serialId.get(), stored); // a failed update leaves the object's stamp alone
    // Even with the stored class looked up through the parent, the deleted object is not found.
    PersIdentification real(TypeDesc<app::Person>::getType(), e.oid, true);
    EXPECT_THROW(real.load(*conn, true, false), ZorvNotFoundException);
}

// Deleting an object that is not stored fails as loading it does
// (ZorvNotFoundException, with the load's message), whichever way the
// identity names it, and deletes nothing: also an identity of a class the
// object is not stored as, whose delete would otherwise take the rows it
// shares with the object (OidObject's, a base class's). Where the delete
// looked the stored class up, its message names it, and so does the load's
// (after the plain not-found text where the identity skipped the lookup).
TEST_F(Mapping, DeletingAnObjectThatIsNotStoredFailsAsItsLoad) {
    app::Person p;
    p.age = 30;
    p.name = std::string("Pat");
    store(p);
    app::Employee e;
    e.name = std::string("Eve");
    e.salary = 2.0;
    store(e);
    app::Circle circle;
    circle.color = std::string("red");
    circle.radius = 1.0;
    store(circle);
    app::Account plain;
    plain.number = std::string("A-1");
    plain.balance = 1.0;
    store(plain);
    // An id past p's own. With only four objects stored, no row carries it.
    const OidType missing(p.oid.get() + 1000);
    // "nobody" matches no row. "A-1" matches the plain Account, which is not stored as either
    // Savings or Checking.
    KeyValues nobody, plainKey;
    nobody.add("number", "nobody");
    plainKey.add("number", "A-1");
    // For example, with an oid of 5, stored Person and declared Contractor, this gives "Object 5
    // is stored as app::Person, not as a app::Contractor".
    const auto storedAs = [](const OidType& id, const char* stored, const char* declared) {
        return "Object " + id.toString() + " is stored as " + stored + ", not as a " + declared;
    };
    // The load through an identity that skipped the lookup: the plain
    // not-found text, naming the class the object is stored as.
    const auto notFoundAs = [](const OidType& id, const char* stored, const char* declared) {
        return "No such object found. Oid=" + id.toString() + ": stored as " + stored + ", not as a " + declared;
    };
    // Where both messages are empty, the delete must repeat the load's message, and that message
    // must begin with the plain not-found text. Where only deleteSays is set, the load must say
    // the same thing.
    const struct {
        const char* name;
        PersIdentification id;
        std::string deleteSays; // empty: the load's message
        std::string loadSays;   // empty: the delete's message
    } cases[] = {
        {"an object id, its stored class looked up", {TypeDesc<app::Person>::getType(), missing, true}, "", ""},
        {"an object id of a class with subclasses", {TypeDesc<app::Employee>::getType(), missing, false}, "", ""},
        {"an object id of a class without subclasses", {TypeDesc<app::Contractor>::getType(), missing, false}, "", ""},
        {"an object id of a class without a table", {TypeDesc<app::Intern>::getType(), missing, false}, "", ""},
        {"an object id of an object type", {TypeDesc<app::Circle>::getType(), missing, false}, "", ""},
        {"an object id stored as another class", {TypeDesc<app::Contractor>::getType(), p.oid, false}, "", ""},
        {"an object id stored as another class, looked up",
         {TypeDesc<app::Contractor>::getType(), p.oid, true},
         storedAs(p.oid, "app::Person", "app::Contractor"), ""},
        {"a filtered class, the object stored as its table's class",
         {TypeDesc<app::Vip>::getType(), p.oid, false},
         storedAs(p.oid, "app::Person", "app::Vip"),
         notFoundAs(p.oid, "app::Person", "app::Vip")},
        {"a filtered class, the object stored as its table's class, looked up",
         {TypeDesc<app::Vip>::getType(), p.oid, true},
         storedAs(p.oid, "app::Person", "app::Vip"), ""},
        {"a filtered class, the object stored as a sibling",
         {TypeDesc<app::Vip>::getType(), e.oid, true},
         storedAs(e.oid, "app::Employee", "app::Vip"), ""},
        {"a filtered class below a vertical one",
         {TypeDesc<app::Intern>::getType(), e.oid, false},
         storedAs(e.oid, "app::Employee", "app::Intern"),
         notFoundAs(e.oid, "app::Employee", "app::Intern")},
        {"an object type, the object stored relationally",
         {TypeDesc<app::Circle>::getType(), p.oid, false},
         storedAs(p.oid, "app::Person", "app::Circle"),
         notFoundAs(p.oid, "app::Person", "app::Circle")},
        {"an object type, the object stored as another object type",
         {TypeDesc<app::Gadget>::getType(), circle.oid, false},
         storedAs(circle.oid, "app::Circle", "app::Gadget"),
         notFoundAs(circle.oid, "app::Circle", "app::Gadget")},
        {"key values of a class with subclasses", {TypeDesc<app::Account>::getType(), nobody}, "", ""},
        {"key values of a subclass", {TypeDesc<app::Savings>::getType(), nobody}, "", ""},
        {"key values of a class with one table", {TypeDesc<app::Checking>::getType(), nobody}, "", ""},
        {"key values stored as another class", {TypeDesc<app::Savings>::getType(), plainKey}, "", ""},
    };
    // Covers the relational tables and the object-type tables, so any row lost from either kind
    // shows up.
    const char* const tables[] = {"OidObject", "Person",  "Employee", "Contractor", "Account", "Savings",
                                  "Checking",  "tShape", "tCircle",  "tThing",     "tGadget"};
    // Read back through a connection of its own: what the database holds.
    const auto rows = [&] {
        // A new connection is opened for each count and released when the lambda returns.
        std::unique_ptr<Connection> fresh(db->getConnection("fresh"));
        std::vector<long> n;
        for (const char* t : tables)
            n.push_back(queryCount(*fresh, std::string("SELECT count(*) FROM \"") + t + "\""));
        return n;
    };
    // Every case is checked against this snapshot. This includes cases whose identity names an
    // existing oid or key under the wrong class.
    const std::vector<long> before = rows();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string loadSays =
            zorvtest::notFoundMessage([&] { std::unique_ptr<DatabaseObject> o(c.id.load(*conn, true, false)); });
        if (c.deleteSays.empty()) {
            // rfind from position 0 is a prefix test.
            EXPECT_EQ(loadSays.rfind("No such object found.", 0), 0u) << loadSays;
            EXPECT_EQ(zorvtest::notFoundMessage([&] { c.id.remove(*conn); }), loadSays);
        } else {
            EXPECT_EQ(loadSays, c.loadSays.empty() ? c.deleteSays : c.loadSays);
            EXPECT_EQ(zorvtest::notFoundMessage([&] { c.id.remove(*conn); }), c.deleteSays);
        }
        EXPECT_EQ(rows(), before) << "nothing deleted";
    }
}

TEST_F(Mapping, KeyBasedObjectsRoundTripByKeyValues) {
    app::Savings s;
    s.number = std::string("S-1");
    s.balance = 10.0;
    s.rate = 0.25;
    PersIdentification id = store(s);
    // A Savings object is identified by its key values rather than by an object id.
    EXPECT_EQ(id.getIDType(), PersIdentification::KEYVALUES);
    // The row is split across Account's table (number, balance) and Savings' table (number, rate).
    EXPECT_EQ(queryColumn(*conn, "SELECT \"number\" || '|' || \"balance\" FROM \"Account\""), Strings{zorvtest::realText("S-1|10.0")});
    EXPECT_EQ(queryColumn(*conn, "SELECT \"number\" || '|' || \"rate\" FROM \"Savings\""), Strings{"S-1|0.25"});

    KeyValues key;
    key.add("number", "S-1");
    PersIdentification byKey(TypeDesc<app::Savings>::getType(), key);
    std::unique_ptr<DatabaseObject> loaded(byKey.load(*conn, true, false));
    // A reference dynamic_cast throws std::bad_cast if the loaded object is not a Savings, which
    // would fail the test.
    auto& back = dynamic_cast<app::Savings&>(*loaded);
    EXPECT_EQ(back.rate.get(), 0.25);
    EXPECT_EQ(back.balance.get(), 10.0);

    back.balance = 11.0;
    byKey.update(*conn, back);
    EXPECT_EQ(queryColumn(*conn, "SELECT \"balance\" FROM \"Account\""), Strings{zorvtest::realText("11.0")});

    app::Checking c; // horizontal: one table
    c.number = std::string("C-1");
    c.balance = 1.0;
    c.overdraft = 50.0;
    store(c);
    // PostgreSQL renders these values without the trailing ".0" that SQLite keeps.
    EXPECT_EQ(queryColumn(*conn, "SELECT \"overdraft\" || '|' || \"balance\" FROM \"Checking\""), Strings{zorvtest::onPostgres() ? "50|1" : "50.0|1.0"});
    // Checking writes only its own table, so Account still holds just the Savings row.
    EXPECT_EQ(queryCount(*conn, "SELECT count(*) FROM \"Account\""), 1);

    // The delete removes both parts of the split row. Afterwards, both a load and an update by the
    // same key report not found.
    byKey.remove(*conn);
    EXPECT_EQ(queryCount(*conn, "SELECT count(*) FROM \"Savings\""), 0);
    EXPECT_EQ(queryCount(*conn, "SELECT count(*) FROM \"Account\""), 0);
    EXPECT_THROW(byKey.load(*conn, true, false), ZorvNotFoundException);
    EXPECT_THROW(byKey.update(*conn, back), ZorvNotFoundException);
}

TEST_F(Mapping, StoredClassOutsideTheIdentitysHierarchyIsRefused) {
    app::Contractor c;
    c.rate = 99.0;
    store(c);
    // Contractor is not below Employee, so the class lookup refuses the object and names what it
    // is stored as.
    PersIdentification asEmployee(TypeDesc<app::Employee>::getType(), c.oid, true);
    // Not an object of that class: not found, naming what it is.
    const auto load = [&] { std::unique_ptr<DatabaseObject> o(asEmployee.load(*conn, true, false)); };
    EXPECT_EQ(zorvtest::notFoundMessage(load),
              "Object " + c.oid.toString() + " is stored as app::Contractor, not as a app::Employee");
    // Through its parent it loads as what it is.
    PersIdentification asPerson(TypeDesc<app::Person>::getType(), c.oid, true);
    // Contractor has no relational parent other than OidObject, yet a lookup through Person still
    // builds a Contractor.
    std::unique_ptr<DatabaseObject> o(asPerson.load(*conn, true, false));
    EXPECT_EQ(dynamic_cast<app::Contractor&>(*o).rate.get(), 99.0);
}

TEST_F(Mapping, DropLeavesAnEmptySchemaAndCreateWorksAgain) {
    app::Vip v;
    v.level = 3;
    store(v);
    // Run with data still in place. The drop must remove every schema object regardless.
    zorvtest::runScript(*conn, ScriptsGenerator::getDbDropScript(db->getDriver()));
    EXPECT_EQ(zorvtest::schemaObjects(*conn), 0);
    zorvtest::runScript(*conn, ScriptsGenerator::getDbCreateScript(db->getDriver()));
    app::Vip again;
    again.level = 4;
    store(again);
    // Vip's level lands in Person's table, and only the row stored after recreation is there.
    EXPECT_EQ(queryColumn(*conn, "SELECT \"level\" FROM \"Person\""), Strings{"4"});
}

TEST_F(Mapping, IdentityOrderAndHash) {
    const Type& person = TypeDesc<app::Person>::getType();
    // a and a2 name the same oid, and b names a larger one.
    PersIdentification a(person, OidType(5), false), b(person, OidType(7), false), a2(person, OidType(5), false);
    EXPECT_EQ(a.compare(b), -1);
    EXPECT_EQ(a.compare(a2), 0);
    EXPECT_EQ(a.hash(), a2.hash());
    PersIdentification pending(person), pending2(person);
    // An identity without an id yet compares greater than one with an id, and equal to another
    // pending identity.
    EXPECT_EQ(pending.compare(a), 1);
    EXPECT_EQ(pending.compare(pending2), 0);
    // An object id names one object whatever class a pointer declares.
    PersIdentification other(TypeDesc<app::Employee>::getType(), OidType(5), false);
    EXPECT_EQ(a.compare(other), 0);
    EXPECT_EQ(a.hash(), other.hash());
    // The value is pinned so any change in the string hash shows up.
    EXPECT_EQ(PersIdentification::stringHash("abc"), 3014u);
    PersIdentification placeholder;
    // A default-constructed identity names no object, so a delete or load through it is refused as
    // incorrect usage.
    EXPECT_THROW(placeholder.remove(*conn), ZorvIncorrectUsageException);
    EXPECT_THROW(placeholder.load(*conn, true, false), ZorvIncorrectUsageException);

    KeyValues oidOnly;
    oidOnly.add("oid", OidType(9));
    // A key list holding only "oid" with an OidType value becomes an object-id identity.
    EXPECT_EQ(PersIdentification(person, oidOnly).getIDType(), PersIdentification::OID);
    KeyValues longOid;
    longOid.add("oid", ENumber<long>(9));
    // The same name with an ENumber<long> value stays a key-value identity, so the value's type
    // decides, not the name.
    EXPECT_EQ(PersIdentification(person, longOid).getIDType(), PersIdentification::KEYVALUES);
}

TEST_F(Mapping, CreateIfMissingRunsOnEveryStartAndKeepsWhatExists) {
    // Snapshot of the freshly created schema, compared again after each step below.
    const Strings schema = zorvtest::schemaListing(*conn);
    app::Vip v;
    v.level = 3;
    const PersIdentification first = store(v);
    conn->sqlNonQuery("CREATE TABLE userOwn (x INTEGER)");
    conn->sqlNonQuery("INSERT INTO userOwn VALUES (7)");

    // The plain script refuses a database that has the schema.
    EXPECT_THROW(zorvtest::runScript(*conn, ScriptsGenerator::getDbCreateScript(db->getDriver())), ZorvException);
    // Run twice, so a second pass over a complete schema must also succeed without changing it.
    for (int run = 0; run < 2; ++run)
        zorvtest::runScript(*conn, ScriptsGenerator::getDbCreateIfMissingScript(db->getDriver()));
    EXPECT_EQ(queryColumn(*conn, "SELECT \"level\" FROM \"Person\""), Strings{"3"});
    EXPECT_EQ(queryColumn(*conn, "SELECT x FROM userOwn"), Strings{"7"});
    // The sequences go on from where they were: no id is handed out twice.
    app::Vip again;
    again.level = 4;
    // The new id must exceed the first object's id, showing the sequences were not reset.
    EXPECT_GT(store(again).getOid().get(), first.getOid().get());
    conn->sqlNonQuery("DROP TABLE userOwn");
    // Once the user's own table is gone, the listing matches the snapshot, so create-if-missing
    // added nothing.
    EXPECT_EQ(zorvtest::schemaListing(*conn), schema);

    // On an empty database it makes the same schema as the plain script.
    zorvtest::runScript(*conn, ScriptsGenerator::getDbDropScript(db->getDriver()));
    zorvtest::runScript(*conn, ScriptsGenerator::getDbCreateIfMissingScript(db->getDriver()));
    EXPECT_EQ(zorvtest::schemaListing(*conn), schema);
    if (!zorvtest::onPostgres()) {
        // On SQLite, the sequence table must hold exactly two rows after the create-if-missing
        // form runs on an empty database.
        EXPECT_EQ(queryCount(*conn, "SELECT count(*) FROM ZORV_SEQUENCE"), 2);
    }
}

TEST_F(Mapping, CreateIfMissingFormOfEveryCreateStatement) {
    const Strings plain = ScriptsGenerator::getDbCreateScript(db->getDriver());
    const Strings ifMissing = ScriptsGenerator::getDbCreateIfMissingScript(db->getDriver());
    // The two scripts correspond statement by statement, so they must be the same length.
    ASSERT_EQ(plain.size(), ifMissing.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        // Statements that are not CREATE statements must be identical in both scripts.
        if (plain[i].rfind("CREATE ", 0) != 0) {
            EXPECT_EQ(ifMissing[i], plain[i]);
            continue;
        }
        // PostgreSQL has no IF NOT EXISTS for views, triggers and functions:
        // it replaces them by the same ones.
        EXPECT_TRUE(ifMissing[i].find(" IF NOT EXISTS ") != std::string::npos ||
                    ifMissing[i].rfind("CREATE OR REPLACE ", 0) == 0)
            << ifMissing[i];
    }
}

TEST_F(Mapping, StatementTextsAreKeptByTheirFeatureAndNeverMove) {
    // Employee's strategy supplies the statements checked below. "none" and "locking" differ only
    // in the db.select.lock feature.
    const ORStatementsFeature& f = db->getDriver().getFeature<ORStatementsFeature>();
    const ORMappingStrategy& s = dbTypeOf<app::Employee>().getORMappingStrategy();
    const MetadataHolder& none = MetadataHolder::emptyMeta;
    MetadataHolder locking;
    locking.setFeature("db.select.lock");
    const ORMappingStrategy::ColumnList& all = s.getMappedAttributes();
    ASSERT_GE(all.size(), 2u);
    // Not in the strategy's order: no column mask names this set.
    const ORMappingStrategy::ColumnList reversed(all.rbegin(), all.rend());
    // A strict subset of the mapped columns, taken in the strategy's order.
    const ORMappingStrategy::ColumnList first(all.begin(), all.begin() + 1);
    struct Case {
        const char* what;
        // A std::function returning a reference, so the address of the kept text can be compared
        // across calls.
        std::function<const std::string&()> get;
    };
    const Case cases[] = {
        {"view select", [&]() -> const std::string& { return f.getViewSelectStatement(s, none, true); }},
        {"locking view select", [&]() -> const std::string& { return f.getViewSelectStatement(s, locking, true); }},
        {"select", [&]() -> const std::string& { return f.getSelectStatement(s, none, true); }},
        {"insert", [&]() -> const std::string& { return f.getInsertStatement(s, none, true); }},
        {"update", [&]() -> const std::string& { return f.getUpdateStatement(s, none, true); }},
        {"update of some columns", [&]() -> const std::string& { return f.getUpdateColsStatement(s, first, none, true); }},
        {"update of columns in another order",
         [&]() -> const std::string& { return f.getUpdateColsStatement(s, reversed, none, true); }},
        {"delete", [&]() -> const std::string& { return f.getDeleteStatement(s, none, true); }},
    };
    std::vector<std::pair<const std::string*, std::string>> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& text = c.get();
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(&c.get(), &text); // asked again: the same kept text
        // Stores both the address and a copy, to check later that the text neither moved nor
        // changed.
        seen.emplace_back(&text, text);
    }
    // Texts built later neither moved nor changed the earlier ones.
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(&cases[i].get(), seen[i].first);
        EXPECT_EQ(*seen[i].first, seen[i].second);
    }
    EXPECT_NE(seen[0].second, seen[1].second); // the lock mode is kept apart
}

// SQLite's plans; PostgreSQL plans by its own statistics. Suites named
// "...SqliteOnly" are not registered for PostgreSQL (tests/CMakeLists.txt).
class MappingSqliteOnly : public Mapping {};

TEST_F(MappingSqliteOnly, AClassWhoseTableHoldsOnlyItsOwnRowsIsQueriedFromItAndAMixedOneThroughTheClassIndex) {
    struct Case {
        const Type& type;
        const char* condition;
        // In the cases below, Project and Contractor are leaves whose tables hold only their own
        // rows. Employee, Vip and Person share tables with other classes.
        bool classIndex; // the plan finds the rows through the class-name index
    };
    const Case cases[] = {
        // Leaves with a table of their own: every row of it is theirs.
        {TypeDesc<app::Project>::getType(), "$app::Project.title$ = ?", false},
        {TypeDesc<app::Contractor>::getType(), "$app::Contractor.rate$ = ?", false},
        // Their tables hold other classes' rows as well.
        {TypeDesc<app::Employee>::getType(), "$app::Employee.salary$ = ?", true}, // Intern's rows too
        {TypeDesc<app::Vip>::getType(), "$app::Vip.level$ = ?", true},            // filtered into Person's
        {TypeDesc<app::Person>::getType(), "$app::Person.age$ = ?", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.getQualifiedName());
        // The condition uses the $class.attribute$ form with a ? parameter. getObjectsSql turns it
        // into SQL for the given driver and class.
        const std::string sql = SimpleQuery(c.condition).getObjectsSql(db->getDriver(), c.type);
        ASSERT_FALSE(sql.empty());
        const Strings plan = zorvtest::queryPlan(*conn, sql);
        // anyLine tests whether any plan line contains the text. shown formats the plan for the
        // failure message.
        EXPECT_EQ(zorvtest::anyLine(plan, "(CLASSNAME=?)"), c.classIndex) << zorvtest::shown(plan);
    }
    // A load by id through such a class's view still looks every row up.
    const std::string& load = db->getDriver().getFeature<ORStatementsFeature>().getViewSelectStatement(
        dbTypeOf<app::Project>().getORMappingStrategy(), MetadataHolder::emptyMeta, true);
    const Strings plan = zorvtest::queryPlan(*conn, load);
    // The load by id must use keyed lookups throughout, with no full table scan.
    EXPECT_FALSE(zorvtest::anyLine(plan, "SCAN")) << load;
}

TEST_F(Mapping, AQueryOverALeafClassNeverReadsTheClassNameIndex) {
    // Its own table holds only its objects: a class filter would send a
    // planner that has no statistics yet (SQLite's; PostgreSQL's before its
    // first ANALYZE, as here on fresh tables) to the class-name index of the
    // shared object-id table, to visit every row twice.
    const bool postgres = zorvtest::onPostgres();
    // Project is a leaf class with its own table.
    const Type& project = TypeDesc<app::Project>::getType();
    // Checked both without a condition and with one.
    for (const SimpleQuery& q : {SimpleQuery(), SimpleQuery("$app::Project.title$ = ?")}) {
        const Strings plan = zorvtest::queryPlan(*conn, q.getObjectsSql(db->getDriver(), project), postgres);
        ASSERT_FALSE(plan.empty());
        // No plan line may mention idxcn.
        EXPECT_FALSE(zorvtest::anyLine(plan, "idxcn")) << zorvtest::shown(plan);
    }
}

TEST_F(Mapping, AQueryOverALeafClassFindsExactlyItsObjects) {
    // Its view has no class filter (its own table holds only its objects),
    // yet yields only the objects stored as the class.
    app::Project a, b;
    a.title = "alpha";
    b.title = "beta";
    store(a);
    store(b);
    app::Person p;
    p.name = "alpha";
    p.age = 1;
    // A Person whose name equals one Project's title. It has a row in OidObject but is not a
    // Project.
    store(p);
    const std::string sql = SimpleQuery("$app::Project.title$ = 'alpha'").getObjectsSql(db->getDriver(),
                                                                                    TypeDesc<app::Project>::getType());
    // Only a's oid comes back: neither b nor the Person matches.
    EXPECT_EQ(queryColumn(*conn, sql), Strings{std::to_string(a.oid.get())});
    const std::string all = SimpleQuery().getObjectsSql(db->getDriver(), TypeDesc<app::Project>::getType());
    // Two rows, not three: the Person's OidObject row stays out of the unfiltered query as well.
    EXPECT_EQ(queryColumn(*conn, all).size(), 2u);
}

TEST_F(Mapping, MappingStatementTextsAreKeptByTheirFeature) {
    const MappingStatementsFeature& f = db->getDriver().getFeature<MappingStatementsFeature>();
    const MetadataHolder& none = MetadataHolder::emptyMeta;
    using Getter = const std::string& (MappingStatementsFeature::*)(const MetadataHolder&, bool) const;
    const std::pair<const char*, Getter> cases[] = {
        {"class name", &MappingStatementsFeature::getSelectTypeStatement},
        {"serial id", &MappingStatementsFeature::getSelectSerialIdStatement},
        {"next object id", &MappingStatementsFeature::getNextOidStatement},
        {"next serial id", &MappingStatementsFeature::getNextSerialIdStatement},
        {"serial id claim", &MappingStatementsFeature::getClaimSerialIdStatement},
    };
    std::vector<const std::string*> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string& text = (f.*c.second)(none, true);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(&(f.*c.second)(none, true), &text);
        // Each text must differ from every earlier one, so no two statements share a text.
        for (const std::string* other : seen) EXPECT_NE(*other, text);
        seen.push_back(&text);
    }
}

// A load by object id runs the view select of the driver it goes through,
// whichever drivers came and went before it: each database opened anew
// (its driver built where a freed one may lie), SQLite and PostgreSQL in
// turn, each also after one of its own kind. Every select option, for a
// relational class and an object type.
TEST(ViewSelectOfEachDriver, ALoadRunsItsOwnDriversTextWhicheverDriversCameBefore) {
    // startLibrary runs once for all the databases below. The two DbType references are reused
    // across every driver, which is what the test relies on.
    SKIP_WITHOUT_DATABASE(true);
    zorvtest::startLibrary();
    DbType& person = DbTypeManager::getDbType(TypeDesc<app::Person>::getType());
    DbType& circle = DbTypeManager::getDbType(TypeDesc<app::Circle>::getType());
    // This sequence switches from SQLite to PostgreSQL and back, and repeats each kind, so every
    // order of driver kinds occurs.
    for (bool postgres : {false, true, true, false, false, true}) {
        SCOPED_TRACE(postgres ? "PostgreSQL" : "SQLite");
        // A new database each round, and so a new driver for it.
        zorvtest::TestDatabase testDb(":memory:", postgres);
        std::unique_ptr<Connection> real(testDb.get().getConnection("test"));
        // Each new database gets the full schema before anything is stored.
        zorvtest::runScript(*real, ScriptsGenerator::getDbCreateScript(testDb.get().getDriver()));
        app::Person ann;
        ann.name = std::string("Ann");
        app::Circle ring;
        ring.radius = 2.5;
        for (std::pair<DatabaseObject*, const Type*> o : {std::make_pair<DatabaseObject*, const Type*>(&ann, &person.getType()),
                                                           std::make_pair<DatabaseObject*, const Type*>(&ring, &circle.getType())}) {
            // Each object is stored through its own type. The same initIdentity-then-insert order
            // as the fixture's store.
            PersIdentification id(*o.second);
            id.initIdentity(*real, *o.first);
            id.insert(*real, *o.first);
        }
        Driver& driver = testDb.get().getDriver();
        // Loads below go through this wrapper so the statement texts they run are recorded.
        TextsSeen seen(*real);
        for (int options = 0; options < 4; ++options) {
            // options 0 to 3 give wait with no lock, wait with lock, no wait with no lock, and no
            // wait with lock.
            const bool wait = options < 2, lock = (options & 1) != 0;
            SCOPED_TRACE(std::string(wait ? "waits" : "does not wait") + (lock ? ", locks" : ""));
            // The select options for this combination. The expected texts below are built from the
            // same options.
            const MetadataHolder& params = MappingStrategy::selectOptions(wait, lock);
            seen.texts.clear();
            // The Person load comes first, so its view select must be the first text recorded.
            std::unique_ptr<OidObject> a(person.loadOidObject(seen, ann.oid, wait, lock));
            std::unique_ptr<OidObject> r(circle.loadOidObject(seen, ring.oid, wait, lock));
            real->rollback();
            EXPECT_EQ(static_cast<app::Person&>(*a).name.get(), "Ann");
            EXPECT_EQ(static_cast<app::Circle&>(*r).radius.get(), 2.5);
            // Exactly two texts, each being the current driver's own view select for these
            // options. A text left from an earlier driver would differ.
            EXPECT_EQ(seen.texts,
                      (Strings{driver.getFeature<ORStatementsFeature>().getViewSelectStatement(
                                   person.getORMappingStrategy(), params, true),
                               driver.getFeature<ObjectStatementsFeature>().getViewSelectStatement(
                                   circle.getObjectMappingStrategy(), params, true)}));
        }
    }
}
