// What the mapping costs over hand-written SQLite code doing the same
// statements: making a new object of a vertical two-level class persistent
// (new object id and serial id, then its three rows) and loading it by object
// id (one select through its view). Both sides run the very statement texts
// the driver gives, on one in-memory database, in the same run; the program
// ends with the ratios mapping / direct of the median times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <sqlite3.h>

#include "ratioReporter.h"
#include "zorv/feature/mappingStatementsFeature.h"
#include "zorv/feature/orStatementsFeature.h"
#include "zorv/oidObject.h"
#include "zorv/persIdentification.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/logWriter.h"
#include "zorvdb/connection.h"
#include "zorvdb/driver.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"
#include "zorvsqlite/sqliteDatabase.h"

namespace bench {
// Base of the two-level hierarchy. It adds age and name, and inherits from OidObject the oid,
// serialId and className that the loads fill in.
class Person : public zorv::OidObject {
public:
    zorv::ENumber<int> age;
    zorv::EString name;
};
// Second level; per the column order in insertDirect, its own row holds only salary and the OID.
class Employee : public Person {
public:
    zorv::ENumber<double> salary;
};
} // namespace bench

// Each class has one four-part block naming its parent and its own attributes. Employee lists only
// salary, and its other attributes come through Person.
META_BLOCK1(bench::Person)
META_PARENT1(zorv::OidObject)
META_ATTR1(age, zorv::ENumber<int>, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(name, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(bench::Person)
META_ATTR2(bench::Person, age)
META_ATTR2(bench::Person, name)
META_BLOCK3(bench::Person, Person, bench)
META_BLOCK4

META_BLOCK1(bench::Employee)
META_PARENT1(bench::Person)
META_ATTR1(salary, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(bench::Employee)
META_ATTR2(bench::Employee, salary)
META_BLOCK3(bench::Employee, Employee, bench)
META_BLOCK4

META_REGISTER_TYPE(bench::Person)
META_REGISTER_TYPE(bench::Employee)

using namespace zorv;

namespace {

// Passed to Zorv::init in main, this gives Person's name attribute a db.type.length of 50. That
// happens before setup() first generates the schema and the statements from the metadata.
class Lengths : public MetadataInitializer {
public:
    void initialize() override { TypeDesc<bench::Person>::getType().getAttribute("name")["db.type.length"].setIntValue(50); }
};

// The database, a zorv connection and a bare handle on it, and the statement
// texts the driver gives for the benchmarked class.
struct Setup {
    // The schema comes from the metadata, and each statement text is asked of the driver once. The
    // direct benchmarks prepare exactly these texts, so both sides run identical SQL.
    Setup() : db(":memory:"), conn(db.getConnection("bench")), raw(db.openHandle()) {
        for (const std::string& s : ScriptsGenerator::getDbCreateScript(db.getDriver())) conn->sqlNonQuery(s);
        const auto& m = db.getDriver().getFeature<MappingStatementsFeature>();
        const auto& r = db.getDriver().getFeature<ORStatementsFeature>();
        // Each of these yields one integer per step, which nextValue reads on the direct side.
        nextOid = m.getNextOidStatement(MetadataHolder::emptyMeta, true);
        nextSerial = m.getNextSerialIdStatement(MetadataHolder::emptyMeta, true);
        const DbType& employee = DbTypeManager::getDbType(TypeDesc<bench::Employee>::getType());
        const DbType& person = DbTypeManager::getDbType(TypeDesc<bench::Person>::getType());
        const DbType& oidObject = DbTypeManager::getDbType(TypeDesc<OidObject>::getType());
        // One insert per level of the vertical mapping (Employee, Person, OidObject), so one
        // object takes three rows.
        insertEmployee = r.getInsertStatement(employee.getORMappingStrategy(), MetadataHolder::emptyMeta, true);
        insertPerson = r.getInsertStatement(person.getORMappingStrategy(), MetadataHolder::emptyMeta, true);
        insertOidObject = r.getInsertStatement(oidObject.getORMappingStrategy(), MetadataHolder::emptyMeta, true);
        // The view joins the levels, so a load is a single select with the object id bound at
        // position 1.
        viewSelect = r.getViewSelectStatement(employee.getORMappingStrategy(), MetadataHolder::emptyMeta, true);
    }
    ~Setup() { sqlite3_close(raw); }

    SqliteDatabase db;
    std::unique_ptr<Connection> conn;
    sqlite3* raw;
    std::string nextOid, nextSerial, insertEmployee, insertPerson, insertOidObject, viewSelect;
};

// Built once, on the first call after Zorv::init, and shared by all four benchmarks, so stored
// rows pile up in the one database.
Setup& setup() {
    static Setup s;
    return s;
}

const Type& employeeType() { return TypeDesc<bench::Employee>::getType(); }

// Values follow from i: i = 45 gives age 20 + 45 % 40 = 25, name "employee 45" and salary 1045.0.
void fill(bench::Employee& e, long i) {
    e.age = static_cast<int>(20 + i % 40);
    e.name = std::string("employee ") + std::to_string(i);
    e.salary = 1000.0 + static_cast<double>(i);
}

// Object ids of stored employees, for the loads.
std::vector<unsigned long>& storedIds() {
    static std::vector<unsigned long> ids;
    return ids;
}

// The mapping path: the create hook, then initIdentity for the object's identity, then insert for
// its rows. The oid read afterwards is kept for the loads.
void store(Connection& conn, long i) {
    bench::Employee e;
    fill(e, i);
    e.runOnZorvCreate();
    PersIdentification id(employeeType());
    id.initIdentity(conn, e);
    id.insert(conn, e);
    storedIds().push_back(e.oid.get());
}

// The loads run also when the inserts are filtered out.
const std::vector<unsigned long>& idsToLoad() {
    // Fills 1000 employees only when nothing is stored yet. If insertMapping ran first, its ids
    // are used instead, and the list can be much longer than 1000.
    if (storedIds().empty())
        for (long i = 1; i <= 1000; ++i) store(*setup().conn, i);
    return storedIds();
}

void insertMapping(benchmark::State& state) {
    Connection& conn = *setup().conn;
    long i = 0;
    // i restarts at 1 on each run of this function, so field values repeat across runs.
    for (auto _ : state) store(conn, ++i);
}

// Owns one prepared statement for a benchmark run, keeping preparation out of the timed loop;
// finalize runs when the run's scope ends.
struct Statement {
    Statement(sqlite3* db, const std::string& text) { sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr); }
    ~Statement() { sqlite3_finalize(stmt); }
    sqlite3_stmt* stmt = nullptr;
};

// Steps a statement that yields one value, reads column 0, and resets it for the next call.
sqlite3_int64 nextValue(sqlite3_stmt* stmt) {
    sqlite3_step(stmt);
    const sqlite3_int64 v = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    return v;
}

// The statement is expected to finish without a row; anything else marks the run as errored. The
// reset readies it for the next pass's bindings.
void run(benchmark::State& state, sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("statement failed");
    sqlite3_reset(stmt);
}

void insertDirect(benchmark::State& state) {
    Setup& s = setup();
    Statement oid(s.raw, s.nextOid), serial(s.raw, s.nextSerial), employee(s.raw, s.insertEmployee),
        person(s.raw, s.insertPerson), oidObject(s.raw, s.insertOidObject);
    const std::string className = "bench::Employee";
    long i = 0;
    for (auto _ : state) {
        bench::Employee e;
        fill(e, ++i);
        // Both ids come from the driver's own statements, so the direct side pays for drawing them
        // just as the mapping does.
        const sqlite3_int64 id = nextValue(oid.stmt), serialId = nextValue(serial.stmt);
        // Columns as the driver orders them: salary, OID / age, name, OID /
        // CLASSNAME, OID, SERIALID.
        sqlite3_bind_double(employee.stmt, 1, e.salary.get());
        sqlite3_bind_int64(employee.stmt, 2, id);
        run(state, employee.stmt);
        sqlite3_bind_int64(person.stmt, 1, e.age.get());
        // SQLITE_TRANSIENT has SQLite copy the text, so the binding does not depend on how long
        // the string returned by get lives.
        sqlite3_bind_text(person.stmt, 2, e.name.get().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(person.stmt, 3, id);
        run(state, person.stmt);
        // className outlives the loop, so SQLITE_STATIC binds it without a copy.
        sqlite3_bind_text(oidObject.stmt, 1, className.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(oidObject.stmt, 2, id);
        sqlite3_bind_int64(oidObject.stmt, 3, serialId);
        run(state, oidObject.stmt);
    }
}

void loadMapping(benchmark::State& state) {
    Connection& conn = *setup().conn;
    const auto& ids = idsToLoad();
    size_t i = 0;
    for (auto _ : state) {
        // Ids are taken in turn modulo the list size: with 1000 ids, the 1001st load goes back to
        // the first. The loaded object is deleted at the end of each pass.
        PersIdentification id(employeeType(), OidType(ids[i++ % ids.size()]), false);
        std::unique_ptr<DatabaseObject> o(id.load(conn, true, false));
        benchmark::DoNotOptimize(o.get());
    }
}

void loadDirect(benchmark::State& state) {
    Setup& s = setup();
    Statement select(s.raw, s.viewSelect);
    const auto& ids = idsToLoad();
    size_t i = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(select.stmt, 1, static_cast<sqlite3_int64>(ids[i++ % ids.size()]));
        if (sqlite3_step(select.stmt) != SQLITE_ROW) state.SkipWithError("row missing");
        // Columns: salary, then the inherited attributes in the class's order.
        std::unique_ptr<bench::Employee> e(new bench::Employee);
        e->salary = sqlite3_column_double(select.stmt, 0);
        // Columns after the first are matched by name rather than position, using the names the
        // view is expected to give for this class.
        const int n = sqlite3_column_count(select.stmt);
        for (int c = 1; c < n; ++c) {
            const char* name = sqlite3_column_name(select.stmt, c);
            if (std::string(name) == "Person_age") e->age = sqlite3_column_int(select.stmt, c);
            else if (std::string(name) == "Person_name")
                e->name = std::string(reinterpret_cast<const char*>(sqlite3_column_text(select.stmt, c)));
            else if (std::string(name) == "CLASSNAME")
                e->className = std::string(reinterpret_cast<const char*>(sqlite3_column_text(select.stmt, c)));
            else if (std::string(name) == "OID") e->oid = static_cast<unsigned long>(sqlite3_column_int64(select.stmt, c));
            else if (std::string(name) == "SERIALID")
                e->serialId = static_cast<unsigned long>(sqlite3_column_int64(select.stmt, c));
        }
        sqlite3_reset(select.stmt);
        benchmark::DoNotOptimize(e.get());
    }
}

} // namespace

int main(int argc, char** argv) {
    Lengths lengths;
    // Init comes before registration and before the first setup() call, so the Lengths initializer
    // has run by the time the schema is generated.
    Zorv::init(&lengths, LogWriter::ERROR, 0, "");
    benchmark::RegisterBenchmark("insert/direct", insertDirect);
    benchmark::RegisterBenchmark("insert/mapping", insertMapping);
    benchmark::RegisterBenchmark("load_by_oid/direct", loadDirect);
    benchmark::RegisterBenchmark("load_by_oid/mapping", loadMapping);
    benchmark::Initialize(&argc, argv);
    zorvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nmapping / direct (median real time)\n");
    // The names passed here must match the registered benchmark names exactly.
    reporter.printRatio("insert", "insert/mapping", "insert/direct");
    reporter.printRatio("load_by_oid", "load_by_oid/mapping", "load_by_oid/direct");
    benchmark::Shutdown();
    return 0;
}
