/*
 * Sets up the class hierarchy shared by the mapping tests and the database helpers they use. Each
 * class's metadata is declared in META blocks and registered. FixtureMetadata then sets the
 * per-class mapping properties, and startLibrary hands it to the library once per process.
 * MappingTest::SetUp builds a fresh test database and runs the generator's create script for its
 * driver. The query helpers read one text column and branch on onPostgres() to query SQLite's or
 * PostgreSQL's catalogue.
 */
#include "support/mappingFixture.h"

#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/logWriter.h"
#include "zorvdb/cursor.h"
#include "zorvdb/cursorGuard.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"

// Atomic and shared by all threads, so increments from any thread are not lost; starts at 0.
std::atomic<long> app::Person::built{0};

// One hook per thread: an Account destroyed on a thread runs only the hook that thread set.
thread_local std::function<void()> app::Account::onDestroyed;

app::Account::~Account() {
    // With no hook set on this thread the destructor does nothing more.
    if (!onDestroyed) return;
    // The hook is taken out and cleared before it runs, so it fires once per setting, and an
    // Account destroyed inside the hook finds no hook and does not recurse. The explicit nullptr
    // is needed because a moved-from std::function is left in an unspecified state.
    const std::function<void()> run = std::move(onDestroyed);
    onDestroyed = nullptr;
    run();
}

// Person derives from OidObject; Employee, Vip and Contractor derive from Person, and Intern from
// Employee.
META_BLOCK1(app::Person)
META_PARENT1(zorv::OidObject)
META_ATTR1(age, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(name, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Person)
META_ATTR2(app::Person, age)
META_ATTR2(app::Person, name)
META_BLOCK3(app::Person, Person, app)
META_BLOCK4

META_BLOCK1(app::Employee)
META_PARENT1(app::Person)
META_ATTR1(salary, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Employee)
META_ATTR2(app::Employee, salary)
META_BLOCK3(app::Employee, Employee, app)
META_BLOCK4

META_BLOCK1(app::Intern)
META_PARENT1(app::Employee)
META_ATTR1(school, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Intern)
META_ATTR2(app::Intern, school)
META_BLOCK3(app::Intern, Intern, app)
META_BLOCK4

META_BLOCK1(app::Vip)
META_PARENT1(app::Person)
META_ATTR1(level, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Vip)
META_ATTR2(app::Vip, level)
META_BLOCK3(app::Vip, Vip, app)
META_BLOCK4

META_BLOCK1(app::Contractor)
META_PARENT1(app::Person)
META_ATTR1(rate, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Contractor)
META_ATTR2(app::Contractor, rate)
META_BLOCK3(app::Contractor, Contractor, app)
META_BLOCK4

META_BLOCK1(app::Account)
META_PARENT1(zorv::DatabaseObject)
META_ATTR1(balance, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(number, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Account)
META_ATTR2(app::Account, balance)
META_ATTR2(app::Account, number)
META_BLOCK3(app::Account, Account, app)
META_BLOCK4

META_BLOCK1(app::Savings)
META_PARENT1(app::Account)
META_ATTR1(rate, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Savings)
META_ATTR2(app::Savings, rate)
META_BLOCK3(app::Savings, Savings, app)
META_BLOCK4

META_BLOCK1(app::Checking)
META_PARENT1(app::Account)
META_ATTR1(overdraft, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Checking)
META_ATTR2(app::Checking, overdraft)
META_BLOCK3(app::Checking, Checking, app)
META_BLOCK4

META_BLOCK1(app::Shape)
META_PARENT1(zorv::OidObject)
META_ATTR1(color, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Shape)
META_ATTR2(app::Shape, color)
META_BLOCK3(app::Shape, Shape, app)
META_BLOCK4

META_BLOCK1(app::Circle)
META_PARENT1(app::Shape)
META_ATTR1(radius, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Circle)
META_ATTR2(app::Circle, radius)
META_BLOCK3(app::Circle, Circle, app)
META_BLOCK4

META_BLOCK1(app::Project)
META_PARENT1(zorv::OidObject)
META_ATTR1(lead, zorv::DbPtr<app::Person>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(title, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Project)
META_ATTR2(app::Project, lead)
META_ATTR2(app::Project, title)
META_BLOCK3(app::Project, Project, app)
META_BLOCK4

META_BLOCK1(app::Assignment)
META_PARENT1(zorv::DatabaseObject)
META_ATTR1(person, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(project, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Assignment)
META_ATTR2(app::Assignment, person)
META_ATTR2(app::Assignment, project)
META_BLOCK3(app::Assignment, Assignment, app)
META_BLOCK4

META_BLOCK1(app::Thing)
META_PARENT1(zorv::OidObject)
META_BLOCK2(app::Thing)
META_BLOCK3(app::Thing, Thing, app)
META_BLOCK4

META_BLOCK1(app::Gadget)
META_PARENT1(app::Thing)
META_ATTR1(size, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(app::Gadget)
META_ATTR2(app::Gadget, size)
META_BLOCK3(app::Gadget, Gadget, app)
META_BLOCK4

META_REGISTER_TYPE(app::Thing)
META_REGISTER_TYPE(app::Gadget)
META_REGISTER_TYPE(app::Assignment)
META_REGISTER_TYPE(app::Project)
META_REGISTER_TYPE(app::Shape)
META_REGISTER_TYPE(app::Circle)
META_REGISTER_TYPE(app::Person)
META_REGISTER_TYPE(app::Employee)
META_REGISTER_TYPE(app::Intern)
META_REGISTER_TYPE(app::Vip)
META_REGISTER_TYPE(app::Contractor)
META_REGISTER_TYPE(app::Account)
META_REGISTER_TYPE(app::Savings)
META_REGISTER_TYPE(app::Checking)

namespace zorvtest {

namespace {

// Sets the properties the META blocks do not carry. Intern and Vip are filtered, inserting into
// Employee and Person respectively; Contractor and Checking are horizontal; Shape, Circle, Thing
// and Gadget are object-mapped. Account is keyed by its number, Assignment is transient, and
// string columns get fixed lengths.
class FixtureMetadata : public zorv::MetadataInitializer {
public:
    void initialize() override {
        using zorv::TypeDesc;
        // Returns a reference to the type's own attribute, so a property set through it lands in
        // the type's metadata.
        auto attr = [](const zorv::Type& t, const char* name) -> const zorv::Attribute& {
            return t.getAttribute(name);
        };
        const zorv::Type& person = TypeDesc<app::Person>::getType();
        attr(person, "name")["db.type.length"].setIntValue(50);
        const zorv::Type& intern = TypeDesc<app::Intern>::getType();
        intern["db.mapping.type"].setStringValue("filtered");
        intern["db.mapping.insertto"].setStringValue("app::Employee");
        attr(intern, "school")["db.type.length"].setIntValue(40);
        const zorv::Type& vip = TypeDesc<app::Vip>::getType();
        vip["db.mapping.type"].setStringValue("filtered");
        vip["db.mapping.insertto"].setStringValue("app::Person");
        TypeDesc<app::Contractor>::getType()["db.mapping.type"].setStringValue("horizontal");
        const zorv::Type& account = TypeDesc<app::Account>::getType();
        attr(account, "number")["db.type.length"].setIntValue(20);
        // number becomes Account's key, with the 20-character length set just above.
        attr(account, "number").setFeature("db.primaryKey");
        TypeDesc<app::Checking>::getType()["db.mapping.type"].setStringValue("horizontal");
        const zorv::Type& shape = TypeDesc<app::Shape>::getType();
        shape["db.mapping.type"].setStringValue("object");
        attr(shape, "color")["db.type.length"].setIntValue(10);
        TypeDesc<app::Circle>::getType()["db.mapping.type"].setStringValue("object");
        attr(TypeDesc<app::Project>::getType(), "title")["db.type.length"].setIntValue(40);
        TypeDesc<app::Thing>::getType()["db.mapping.type"].setStringValue("object");
        TypeDesc<app::Gadget>::getType()["db.mapping.type"].setStringValue("object");
        const zorv::Type& assignment = TypeDesc<app::Assignment>::getType();
        assignment.setFeature("db.transient");
        attr(assignment, "person")["db.type.length"].setIntValue(50);
        attr(assignment, "project")["db.type.length"].setIntValue(50);
        // Queries over employees may name their view through this key.
        TypeDesc<app::Employee>::getType()["db.query.skip"].setStringValue("E");
    }
};

} // namespace

// Only the first call initializes the library; later calls return at once, so every suite may call
// it.
void startLibrary() {
    static bool started = false;
    if (started) return;
    started = true;
    FixtureMetadata init;
    zorv::Zorv::init(&init, zorv::LogWriter::WARNING | zorv::LogWriter::ERROR, 0, "");
}

void runScript(zorv::Connection& conn, const std::vector<std::string>& script) {
    for (const std::string& s : script) conn.sqlNonQuery(s);
}

std::vector<std::string> queryColumn(zorv::Connection& conn, const std::string& sql) {
    std::vector<std::string> out;
    zorv::EString value;
    zorv::CursorGuard cur(conn, sql);
    static zorv::MetadataHolder noLimit;
    // Column 1 of each fetched row is read into value; a NULL column is reported as the text NULL.
    cur->addEnhancedOutParam(1, value, noLimit);
    cur->execute();
    while (cur->fetchNext()) out.push_back(value.isNull() ? "NULL" : value.get());
    return out;
}

long queryCount(zorv::Connection& conn, const std::string& sql) {
    std::vector<std::string> rows = queryColumn(conn, sql);
    // The first value of the first row as a number: a count row of 3 gives 3. No rows give -1, and
    // a NULL or non-numeric first value makes std::stol throw.
    return rows.empty() ? -1 : std::stol(rows[0]);
}

std::vector<std::string> tableColumns(zorv::Connection& conn, const std::string& table) {
    // Both branches list columns in declaration order: ordinal_position on PostgreSQL, cid in
    // SQLite's table_info.
    if (onPostgres())
        return queryColumn(conn, "SELECT column_name::text FROM information_schema.columns WHERE table_schema = "
                                 "current_schema() AND table_name = '" + table + "' ORDER BY ordinal_position");
    return queryColumn(conn, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

std::vector<std::string> schemaListing(zorv::Connection& conn) {
    // Each line is a kind and a name; PostgreSQL gives one-letter kinds (r, v, S, i), SQLite words
    // such as table or index, so expected listings differ per back end.
    if (onPostgres())
        return queryColumn(conn, "SELECT relkind::text || ' ' || relname FROM pg_class WHERE relnamespace = "
                                 "current_schema()::regnamespace AND relkind IN ('r', 'v', 'S', 'i') ORDER BY 1");
    return queryColumn(conn, "SELECT type || ' ' || name FROM sqlite_master ORDER BY type, name");
}

long schemaObjects(zorv::Connection& conn) {
    // On PostgreSQL: tables, views and sequences plus functions, without indexes. On SQLite: every
    // sqlite_master row, indexes and triggers included.
    if (onPostgres())
        return queryCount(conn, "SELECT count(*) FROM pg_class WHERE relnamespace = current_schema()::regnamespace "
                                "AND relkind IN ('r', 'v', 'S')") +
               queryCount(conn, "SELECT count(*) FROM pg_proc WHERE pronamespace = current_schema()::regnamespace");
    return queryCount(conn, "SELECT count(*) FROM sqlite_master");
}

std::string realText(const std::string& sqliteText) {
    const std::string whole = ".0";
    // Only a PostgreSQL text ending in .0 is cut: 12.0 becomes 12, while 12.5, any SQLite text and
    // any text shorter than two characters come back unchanged.
    if (!onPostgres() || sqliteText.size() < whole.size() ||
        sqliteText.compare(sqliteText.size() - whole.size(), whole.size(), whole) != 0)
        return sqliteText;
    return sqliteText.substr(0, sqliteText.size() - whole.size());
}

void createRefusingTrigger(zorv::Connection& conn, const std::string& name, const std::string& event,
                           const std::string& table, const std::string& condition, const std::string& message) {
    // SQLite takes the condition directly in WHEN and aborts the statement with the message.
    if (!onPostgres()) {
        conn.sqlNonQuery("CREATE TRIGGER \"" + name + "\" BEFORE " + event + " ON \"" + table + "\" WHEN " +
                         condition + " BEGIN SELECT RAISE(ABORT, '" + message + "'); END");
        return;
    }
    // PostgreSQL's trigger runs a function; a delete's row is OLD.
    conn.sqlNonQuery("CREATE OR REPLACE FUNCTION \"" + name + "\"() RETURNS trigger LANGUAGE plpgsql AS $body$ "
                     "BEGIN IF " + condition + " THEN RAISE EXCEPTION '" + message + "'; END IF; "
                     "IF TG_OP = 'DELETE' THEN RETURN OLD; END IF; RETURN NEW; END $body$");
    // The function shares the trigger's name and runs once per affected row, before the change.
    // Deletes return OLD because a BEFORE row trigger that returns NULL skips the row, and NEW is
    // NULL for a delete.
    conn.sqlNonQuery("CREATE TRIGGER \"" + name + "\" BEFORE " + event + " ON \"" + table +
                     "\" FOR EACH ROW EXECUTE FUNCTION \"" + name + "\"()");
}

void dropRefusingTrigger(zorv::Connection& conn, const std::string& name, const std::string& table) {
    // PostgreSQL scopes a trigger's name to its table, so its DROP needs ON table; SQLite's does
    // not. The PostgreSQL function stays, and CREATE OR REPLACE reuses its name on the next
    // create.
    conn.sqlNonQuery("DROP TRIGGER \"" + name + "\"" + (onPostgres() ? " ON \"" + table + "\"" : std::string()));
}

void MappingTest::SetUp() {
    // Skips the test (or fails it, under CI) before any database is made.
    SKIP_WITHOUT_DATABASE();
    testDb.reset(new TestDatabase());
    // db borrows the database that testDb keeps, so it is valid only while testDb lives.
    db = &testDb->get();
    conn.reset(db->getConnection("test"));
    // Every test starts on a new database holding the whole create script for this driver.
    runScript(*conn, zorv::ScriptsGenerator::getDbCreateScript(db->getDriver()));
}

void MappingTest::TearDown() {
    // The connection is released first, then the borrowed pointer is cleared, and only then is the
    // database that owns both dropped.
    conn.reset();
    db = nullptr;
    testDb.reset();
}

} // namespace zorvtest
