// The main road measured at the application's API: the same logical work on
// 10,000 objects of a two-level class (Employee : Person, one table each,
// joined on the key) done three ways in one process:
//   raw   hand-written libsqlite3 code with prepared statements; on
//         PostgreSQL hand-written libpq code (roadLibpq.cpp: prepared
//         statements, binary parameters and results),
//   soci  the same statements through SOCI's sqlite3 or postgresql backend
//         (when found),
//   zorv  DbPtr<T>, CachePtr<T>, SimpleQuery and Result<T> on a
//         CachedConnection with the void cache,
// each on its own database, in memory and in a WAL file, with SQLite's
// default settings otherwise, and (storage "pg") each in a schema of its own
// on the PostgreSQL server named by ZORV_PG (a libpq connection string;
// scripts/pgserver.sh starts a throwaway one). Without ZORV_PG the
// PostgreSQL runs are left out with a message.
//
// Workloads, named W<n>_<what>/<implementation>/<memory|wal>; one benchmark
// iteration is one operation, and every 1,000 operations are one transaction:
//   W1_insert   one new object
//   W2_load     one object by id, in a fixed random order of all 10,000
//   W3_update   load one object, raise its salary by one, write it
//   W4_query    the 1,000 objects of one age, materialised (one transaction each)
// The loads and the query report their allocations per operation (allocs/op).
//   W5_hot      one read of the same 100 objects over and over
// Every workload checks what it got (counts and sums against the expected
// state); a wrong answer marks the benchmark failed and the program exits 1.
// The program ends with the ratios of the median real times zorv / raw,
// zorv / soci and soci / raw. Repetitions default to 5.
//
// Memory databases: the hand-written sides open a private ":memory:"
// database, as such code would; zorv's SqliteDatabase opens its own
// memory database, which its connections share (SQLite's memdb VFS).
//
// zorv-sql runs, for the loads (W2, W5) and the query (W4), the very
// statement zorv runs, prepared once and hand-run through libsqlite3 with
// zorv's transactions, filling the same objects: zorv / zorv-sql is the cost
// of the library's own code, and zorv-sql / raw that of zorv's schema and
// statements. On PostgreSQL it runs the query only, hand-run through libpq
// (text parameters, binary results, as zorv's driver runs it).
//
// Instruction counts: ZORV_BENCH_ITERATIONS=N runs every workload exactly N
// times (one repetition unless asked otherwise), so two runs under callgrind
// with different N give the instructions of one operation by their
// difference, free of the setup's.
//
// Other caches: registerZorv(label, factory) in main adds a zorv variant
// whose CachedDatabase uses another cache prototype (made anew for each
// database); all its workloads are reported against raw as well.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "ratioReporter.h"
#include "roadModel.h"
#include "roadBackend.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/dbPtr.h"
#include "zorv/feature/orStatementsFeature.h"
#include "zorv/oidObject.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/types/dbType.h"
#include "zorv/types/dbTypeManager.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"
#include "zorvpg/pgDatabase.h"
#include "zorvpg/pgStatementText.h"
#include "zorvsqlite/sqliteDatabase.h"

namespace road {
// W4's condition, as an application writes it for zorv.
const char* const byAgeCondition = "$road::Employee.age$ = ?";
const char* const selectOne = "SELECT p.name, p.age, e.salary FROM person p JOIN employee e ON e.id = p.id WHERE p.id = ?";
const char* const selectByAge =
    "SELECT p.id, p.name, p.age, e.salary FROM person p JOIN employee e ON e.id = p.id WHERE p.age = ?";
} // namespace road

using namespace road;

namespace {
// Allocations through operator new on this thread (the library's included:
// the replacement below serves the whole program).
thread_local unsigned long allocations = 0;
} // namespace

// These replacements pair malloc with free by construction; GCC, seeing a
// free inside an operator delete, takes it for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Over-aligned types (the policy caches' entries) come through these.
void* operator new(std::size_t size, std::align_val_t align) {
    ++allocations;
    const std::size_t a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, size != 0 ? (size + a - 1) / a * a : a)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int objectCount = 10000;
constexpr int opsPerTransaction = 1000;
constexpr int queriedAge = 25; // one age in ten: 1,000 of the 10,000
constexpr int hotCount = 100;

Row makeRow(long i) { return Row{0, "employee " + std::to_string(i), static_cast<int>(20 + i % 10), 1000.0 + i}; }

// Where a database lives: SQLite in memory, SQLite in a WAL file, or a schema
// of its own on the PostgreSQL server named by ZORV_PG.
enum class Kind { MEMORY, WAL, PG };
struct Storage {
    const char* label;
    Kind kind;
};
const Storage sqliteStorages[] = {{"memory", Kind::MEMORY}, {"wal", Kind::WAL}};
const Storage pgStorage = {"pg", Kind::PG};

// The PostgreSQL server's connection string, empty when none is configured.
std::string pgServer() {
    const char* v = std::getenv("ZORV_PG");
    return v != nullptr ? v : "";
}

// Makes a backend over a new database of `storage` at `place`: ":memory:", a
// file's path, or a libpq connection string working in a fresh schema.
using BackendFactory = std::function<std::unique_ptr<Backend>(const Storage& storage, const std::string& place)>;

// ---- raw libsqlite3 ------------------------------------------------------

class RawStatement {
public:
    RawStatement(sqlite3* db, const char* text) {
        if (sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
    }
    ~RawStatement() { sqlite3_finalize(stmt); }
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;
    // Runs a statement that returns no row.
    void run() {
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) throw std::runtime_error("statement failed");
    }
    sqlite3_stmt* stmt = nullptr;
};

sqlite3* openRaw(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
    if (path != ":memory:") sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    return db;
}

const char* const rawSchema = "CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER NOT NULL);"
                              "CREATE TABLE employee(id INTEGER PRIMARY KEY REFERENCES person(id), salary REAL NOT NULL);";
class RawBackend : public HandWrittenBackend {
public:
    explicit RawBackend(const std::string& path)
        : db(openRaw(path)), schema(exec(db, rawSchema)), beginTx(db, "BEGIN"), commitTx(db, "COMMIT"),
          insertPerson(db, "INSERT INTO person(name, age) VALUES(?, ?)"),
          insertEmployee(db, "INSERT INTO employee(id, salary) VALUES(?, ?)"), select(db, selectOne),
          updateSalary(db, "UPDATE employee SET salary = ? WHERE id = ?"), byAge(db, selectByAge) {}
    ~RawBackend() override {
        sqlite3_close_v2(db);
    }

    void begin() override { beginTx.run(); }
    void commit() override { commitTx.run(); }
    long long insert(const Row& r) override {
        sqlite3_bind_text(insertPerson.stmt, 1, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
        sqlite3_bind_int(insertPerson.stmt, 2, r.age);
        insertPerson.run();
        const long long id = sqlite3_last_insert_rowid(db);
        sqlite3_bind_int64(insertEmployee.stmt, 1, id);
        sqlite3_bind_double(insertEmployee.stmt, 2, r.salary);
        insertEmployee.run();
        return id;
    }
    void writeSalary(long long id, double salary) override {
        sqlite3_bind_double(updateSalary.stmt, 1, salary);
        sqlite3_bind_int64(updateSalary.stmt, 2, id);
        updateSalary.run();
    }
    void query(int age, Totals& t) override {
        std::vector<Row> rows;
        sqlite3_bind_int(byAge.stmt, 1, age);
        while (sqlite3_step(byAge.stmt) == SQLITE_ROW) rows.push_back(rowAt(byAge.stmt, 1, sqlite3_column_int64(byAge.stmt, 0)));
        sqlite3_reset(byAge.stmt);
        for (const Row& r : rows) t.add(r.name, r.age, r.salary);
    }
    Totals stored() override { return totalsOf(db, "SELECT salary FROM employee"); }

    // Count and salary sum of the rows a statement returns (one REAL column).
    static Totals totalsOf(sqlite3* db, const std::string& text) {
        Totals t;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, text.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
        while (sqlite3_step(s) == SQLITE_ROW) {
            ++t.count;
            t.salaries += sqlite3_column_double(s, 0);
        }
        sqlite3_finalize(s);
        return t;
    }

private:
    static bool exec(sqlite3* db, const char* text) {
        char* error = nullptr;
        if (sqlite3_exec(db, text, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(message);
        }
        return true;
    }
    // name, age, salary from column `first` on.
    static Row rowAt(sqlite3_stmt* s, int first, long long id) {
        Row r;
        r.id = id;
        r.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, first)),
                      static_cast<size_t>(sqlite3_column_bytes(s, first)));
        r.age = sqlite3_column_int(s, first + 1);
        r.salary = sqlite3_column_double(s, first + 2);
        return r;
    }
    Row fetch(long long id) override {
        sqlite3_bind_int64(select.stmt, 1, id);
        if (sqlite3_step(select.stmt) != SQLITE_ROW) {
            sqlite3_reset(select.stmt);
            throw std::runtime_error("employee " + std::to_string(id) + " missing");
        }
        Row r = rowAt(select.stmt, 0, id);
        sqlite3_reset(select.stmt);
        return r;
    }

    sqlite3* db;
    bool schema;
    RawStatement beginTx, commitTx, insertPerson, insertEmployee, select, updateSalary, byAge;
};

// ---- zorv ----------------------------------------------------------------

using road::Employee;

// zorv over a database of either driver; stored() is the driver's own.
class ZorvBackend : public Backend {
public:
    // Takes `base` over (the cached database owns it).
    ZorvBackend(zorv::Database* base, zorv::Cache* prototype) : base(*base) {
        {
            std::unique_ptr<zorv::Connection> schema(base->getConnection("schema"));
            for (const std::string& s : zorv::ScriptsGenerator::getDbCreateScript(base->getDriver()))
                schema->sqlNonQuery(s);
        }
        db.reset(new zorv::CachedDatabase(base, prototype));
        conn.reset(db->getCachedConnection("road"));
        conn->setAutoCommit(false);
    }

    void begin() override {}
    void commit() override { conn->commit(); }
    long long insert(const Row& r) override {
        zorv::DbPtr<Employee> p(new Employee);
        {
            zorv::CachePtr<Employee> e = p.bePersistent(conn.get());
            e->name = r.name;
            e->age = r.age;
            e->salary = r.salary;
        }
        return static_cast<long long>(p.getPersId().getOid().get());
    }
    void load(long long id, Totals& t) override {
        zorv::DbPtr<Employee> p(conn.get(), zorv::OidType(static_cast<unsigned long>(id)));
        zorv::CachePtr<const Employee> e = p.read();
        t.add(e->name.get(), e->age.get(), e->salary.get());
    }
    void raise(long long id) override {
        zorv::DbPtr<Employee> p(conn.get(), zorv::OidType(static_cast<unsigned long>(id)));
        zorv::CachePtr<Employee> e = p.write();
        e->salary = e->salary.get() + 1;
    }
    void query(int age, Totals& t) override {
        zorv::Result<Employee> r(conn.get(), zorv::SimpleQuery(byAgeCondition).addParam(age));
        for (bool row = r.open(); row; row = r.fetchNext()) {
            zorv::CachePtr<const Employee> e = r.current().read();
            t.add(e->name.get(), e->age.get(), e->salary.get());
        }
        r.close();
    }

protected:
    zorv::Database& base; // owned by db
    std::unique_ptr<zorv::CachedDatabase> db;
    std::unique_ptr<zorv::CachedConnection> conn;
};

class ZorvSqliteBackend : public ZorvBackend {
public:
    ZorvSqliteBackend(const std::string& path, zorv::Cache* prototype)
        : ZorvBackend(new zorv::SqliteDatabase(path), prototype), sqlite(static_cast<zorv::SqliteDatabase*>(&base)),
          checker(sqlite->openHandle()) {}
    ~ZorvSqliteBackend() override {
        conn.reset();
        sqlite3_close_v2(checker);
    }
    Totals stored() override {
        conn->commit();
        return RawBackend::totalsOf(checker, "SELECT salary FROM Employee");
    }

protected:
    zorv::SqliteDatabase* sqlite; // owned by db

private:
    sqlite3* checker; // a handle of its own for the checks
};

class ZorvPgBackend : public ZorvBackend {
public:
    ZorvPgBackend(const std::string& conninfo, zorv::Cache* prototype)
        : ZorvBackend(new zorv::PgDatabase(conninfo), prototype), conninfo(conninfo) {}
    Totals stored() override {
        conn->commit();
        return libpqTotals(conninfo, "SELECT salary FROM \"Employee\"");
    }

protected:
    const std::string conninfo;
};

// ---- zorv's own statements, run by hand -------------------------------------

// Where the columns an Employee is filled from lie in a statement's rows,
// found by name once.
class EmployeeColumns {
public:
    enum Column { OID, SERIALID, CLASSNAME, NAME, AGE, SALARY };
    // `count` columns, the name of column c being nameOf(c); throws naming
    // `statement` when one is missing. A name given twice (the key and the
    // view's OID) is read from its last place: both hold the same value.
    template <class NameOf>
    EmployeeColumns(int count, NameOf nameOf, const std::string& statement) {
        for (int c = 0; c < count; ++c) {
            const std::string column = nameOf(c);
            for (size_t i = 0; i < names.size(); ++i)
                if (column == names[i]) at[i] = c;
        }
        for (size_t i = 0; i < names.size(); ++i)
            if (at[i] < 0) throw std::runtime_error(std::string("column missing: ") + names[i] + " in " + statement);
    }
    int operator[](Column c) const { return at[c]; }

    // A new Employee filled from one row as zorv fills a loaded one, added
    // to t and dropped, as the application's loop does with zorv's objects.
    // `row` reads a column: integer(c), real(c), text(c) (a std::string).
    template <class Row>
    void materialise(const Row& row, Totals& t) const {
        std::unique_ptr<Employee> e(new Employee);
        e->oid = static_cast<unsigned long>(row.integer(at[OID]));
        e->serialId = static_cast<unsigned long>(row.integer(at[SERIALID]));
        e->className = row.text(at[CLASSNAME]);
        e->name = row.text(at[NAME]);
        e->age = static_cast<int>(row.integer(at[AGE]));
        e->salary = row.real(at[SALARY]);
        t.add(e->name.get(), e->age.get(), e->salary.get());
    }

private:
    static constexpr std::array<const char*, 6> names = {"OID",         "SERIALID",   "CLASSNAME",
                                                         "Person_name", "Person_age", "Employee_salary"};
    std::array<int, 6> at = {-1, -1, -1, -1, -1, -1};
};

// The statement zorv runs for W4: the queried objects' whole rows.
std::string byAgeText(zorv::Driver& driver) {
    return zorv::SimpleQuery(byAgeCondition).getObjectsSql(driver, zorv::TypeDesc<Employee>::getType());
}

// The current row of a SQLite statement, read by column.
class SqliteRow {
public:
    explicit SqliteRow(sqlite3_stmt* s) : s(s) {}
    long long integer(int c) const { return sqlite3_column_int64(s, c); }
    double real(int c) const { return sqlite3_column_double(s, c); }
    std::string text(int c) const {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                           static_cast<size_t>(sqlite3_column_bytes(s, c)));
    }

private:
    sqlite3_stmt* s;
};

// The baseline for the library's own code: the statements zorv runs for a
// load by id (the class's view by key, one statement) and for W4 (the
// objects' whole rows), prepared once and run through libsqlite3 on a handle
// of the same database, with the same transactions (in a WAL file the reads
// of a transaction share one read transaction, in memory each runs on its
// own), filling the same objects. Only the loads (W2, W5) and the query (W4)
// are run this way; the database is filled by zorv.
class ZorvStatementsBackend : public ZorvSqliteBackend {
public:
    ZorvStatementsBackend(const std::string& path, zorv::Cache* prototype)
        : ZorvSqliteBackend(path, prototype), keepsReads(path != ":memory:"), hand(sqlite->openHandle()),
          beginTx(hand, "BEGIN DEFERRED"), commitTx(hand, "COMMIT"),
          select(hand, viewSelectText(sqlite->getDriver()).c_str()), byAge(hand, byAgeText(sqlite->getDriver()).c_str()),
          selectColumns(columnsOf(select.stmt)), byAgeColumns(columnsOf(byAge.stmt)) {}
    ~ZorvStatementsBackend() override {
        for (RawStatement* r : {&select, &byAge, &beginTx, &commitTx}) sqlite3_finalize(std::exchange(r->stmt, nullptr));
        sqlite3_close_v2(hand);
    }

    void begin() override {
        if (keepsReads) beginTx.run();
    }
    void commit() override {
        ZorvSqliteBackend::commit();
        if (!sqlite3_get_autocommit(hand)) commitTx.run();
    }
    void load(long long id, Totals& t) override {
        sqlite3_stmt* s = select.stmt;
        sqlite3_bind_int64(s, 1, id);
        if (sqlite3_step(s) != SQLITE_ROW) {
            sqlite3_reset(s);
            throw std::runtime_error("employee " + std::to_string(id) + " missing");
        }
        selectColumns.materialise(SqliteRow(s), t);
        sqlite3_reset(s);
    }
    void query(int age, Totals& t) override {
        sqlite3_stmt* s = byAge.stmt;
        sqlite3_bind_int(s, 1, age);
        while (sqlite3_step(s) == SQLITE_ROW) byAgeColumns.materialise(SqliteRow(s), t);
        sqlite3_reset(s);
    }

private:
    static std::string viewSelectText(zorv::Driver& driver) {
        const zorv::DbType& employee = zorv::DbTypeManager::getDbType(zorv::TypeDesc<Employee>::getType());
        return driver.getFeature<zorv::ORStatementsFeature>()
            .getViewSelectStatement(employee.getORMappingStrategy(), zorv::MetadataHolder::emptyMeta, true);
    }
    static EmployeeColumns columnsOf(sqlite3_stmt* s) {
        return EmployeeColumns(
            sqlite3_column_count(s), [s](int c) { return std::string(sqlite3_column_name(s, c)); }, sqlite3_sql(s));
    }

    const bool keepsReads;
    sqlite3* hand;
    RawStatement beginTx, commitTx, select, byAge;
    const EmployeeColumns selectColumns, byAgeColumns;
};

// The current row of a libpq result, read by column.
class LibpqRow {
public:
    LibpqRow(const LibpqStatement& s, int row) : s(s), row(row) {}
    long long integer(int c) const { return s.integer(row, c); }
    double real(int c) const { return s.real(row, c); }
    std::string text(int c) const {
        int length = 0;
        const char* t = s.text(row, c, length);
        return std::string(t, static_cast<size_t>(length));
    }

private:
    const LibpqStatement& s;
    int row;
};

// The same on PostgreSQL, for W4 only: zorv's statement, its parameters
// numbered as zorv's driver numbers them, hand-run through libpq on a
// connection of its own to the same schema.
class ZorvPgStatementsBackend : public ZorvPgBackend {
public:
    ZorvPgStatementsBackend(const std::string& conninfo, zorv::Cache* prototype)
        : ZorvPgBackend(conninfo, prototype), byAge(conninfo, numbered(byAgeText(base.getDriver()))),
          byAgeColumns(columnsOf(byAge)) {}

    void begin() override { byAge.begin(); }
    void commit() override {
        ZorvPgBackend::commit();
        byAge.commit();
    }
    void query(int age, Totals& t) override {
        const std::string value = std::to_string(age);
        const int rows = byAge.run({value.c_str()});
        for (int i = 0; i < rows; ++i) byAgeColumns.materialise(LibpqRow(byAge, i), t);
    }

private:
    static std::string numbered(const std::string& text) {
        int parameters = 0;
        return zorv::PgStatementText::numberParameters(text, parameters);
    }
    static EmployeeColumns columnsOf(const LibpqStatement& s) {
        return EmployeeColumns(s.columnCount(), [&s](int c) { return s.columnName(c); }, "W4's statement");
    }

    LibpqStatement byAge;
    const EmployeeColumns byAgeColumns;
};

// ---- databases and the expected state --------------------------------------

std::string freshPath(const std::string& name) {
    static const std::filesystem::path dir = [] {
        std::filesystem::path d = std::filesystem::temp_directory_path() / ("zorv-road-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    static int n = 0;
    const std::string path = (dir / (name + "-" + std::to_string(++n) + ".db")).string();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    return path;
}

// Where a new database of `storage` goes; `name` names a file.
std::string placeFor(const Storage& storage, const std::string& name) {
    switch (storage.kind) {
    case Kind::MEMORY: return ":memory:";
    case Kind::WAL: return freshPath(name);
    case Kind::PG: return freshPgSchema(pgServer());
    }
    return std::string();
}

void removeDatabases() {
    if (!pgServer().empty()) dropPgSchemas(pgServer());
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("zorv-road-" + std::to_string(::getpid())),
                                ignored);
}

// A backend over a database holding objectCount employees, and what it
// holds.
struct Loaded {
    std::unique_ptr<Backend> backend;
    std::vector<Row> rows;     // the expected state, by position
    std::vector<size_t> order; // a fixed random order of positions
};

// Dropped by main before the library shuts down.
std::map<std::string, Loaded> loadedDatabases;

Loaded& loaded(const std::string& key, const BackendFactory& make, const Storage& storage) {
    Loaded& l = loadedDatabases[key + "/" + storage.label];
    if (l.backend) return l;
    const std::string place = placeFor(storage, key);
    l.backend = make(storage, place);
    l.backend->begin();
    for (long i = 1; i <= objectCount; ++i) {
        Row r = makeRow(i);
        r.id = l.backend->insert(r);
        l.rows.push_back(r);
    }
    l.backend->commit();
    // The tables as the server's autovacuum leaves them shortly after a bulk
    // load: without statistics it plans the joins for empty tables, and a
    // table it has not vacuumed yet costs each scan a visibility check per
    // row. Left to autovacuum, whether a side's tables were done before its
    // runs would be chance.
    if (storage.kind == Kind::PG) vacuumPgSchema(place);
    l.order.resize(l.rows.size());
    for (size_t i = 0; i < l.order.size(); ++i) l.order[i] = i;
    std::shuffle(l.order.begin(), l.order.end(), std::mt19937(42));
    return l;
}

bool failed = false;

void fail(benchmark::State& state, const std::string& what) {
    failed = true;
    state.SkipWithError(what.c_str());
}

// Runs `op` once per iteration, committing every `perTransaction` operations.
template <class Op>
void timed(benchmark::State& state, Backend& b, int perTransaction, Op op) {
    long i = 0;
    b.begin();
    for (auto _ : state) {
        op(i);
        if (++i % perTransaction == 0) {
            b.commit();
            b.begin();
        }
    }
    b.commit();
}

Totals expectedOf(const std::vector<Row>& rows) {
    Totals t;
    for (const Row& r : rows) t.add(r.name, r.age, r.salary);
    return t;
}

void w1Insert(benchmark::State& state, const BackendFactory& make, const Storage& storage, const std::string& key) {
    std::unique_ptr<Backend> b = make(storage, placeFor(storage, key + "-insert"));
    Totals want;
    try {
        timed(state, *b, opsPerTransaction, [&](long i) {
            const Row r = makeRow(i + 1);
            want.add(r.name, r.age, r.salary);
            benchmark::DoNotOptimize(b->insert(r));
        });
        Totals got = b->stored();
        got.nameLengths = want.nameLengths; // stored() sums salaries only
        got.ages = want.ages;
        if (!(got == want)) fail(state, "stored employees differ from the inserted ones");
    } catch (const std::exception& e) {
        fail(state, e.what());
    }
}

// Reports the allocations per operation of a benchmark ("allocs/op";
// transactions included) when it goes.
class AllocationReport {
public:
    explicit AllocationReport(benchmark::State& state) : state(state), before(allocations) {}
    ~AllocationReport() {
        state.counters["allocs/op"] =
            benchmark::Counter(static_cast<double>(allocations - before), benchmark::Counter::kAvgIterations);
    }
    AllocationReport(const AllocationReport&) = delete;
    AllocationReport& operator=(const AllocationReport&) = delete;

private:
    benchmark::State& state;
    const unsigned long before;
};

// Loads by id, cycling through the first `span` positions of the random order.
void loads(benchmark::State& state, Loaded& l, size_t span) {
    Totals got, want;
    const AllocationReport report(state);
    try {
        timed(state, *l.backend, opsPerTransaction, [&](long i) {
            const Row& r = l.rows[l.order[static_cast<size_t>(i) % span]];
            want.add(r.name, r.age, r.salary);
            l.backend->load(r.id, got);
        });
        if (!(got == want)) fail(state, "loaded employees differ from the stored ones");
    } catch (const std::exception& e) {
        fail(state, e.what());
    }
}

void w2Load(benchmark::State& state, Loaded& l) { loads(state, l, l.order.size()); }
void w5Hot(benchmark::State& state, Loaded& l) { loads(state, l, hotCount); }

void w3Raise(benchmark::State& state, Loaded& l) {
    try {
        timed(state, *l.backend, opsPerTransaction, [&](long i) {
            Row& r = l.rows[l.order[static_cast<size_t>(i) % l.order.size()]];
            l.backend->raise(r.id);
            r.salary += 1;
        });
        Totals got = l.backend->stored(), want = expectedOf(l.rows);
        got.nameLengths = want.nameLengths;
        got.ages = want.ages;
        if (!(got == want)) fail(state, "stored salaries differ from the expected ones");
    } catch (const std::exception& e) {
        fail(state, e.what());
    }
}

void w4Query(benchmark::State& state, Loaded& l) {
    Totals wantOne;
    for (const Row& r : l.rows)
        if (r.age == queriedAge) wantOne.add(r.name, r.age, r.salary);
    const AllocationReport report(state);
    try {
        timed(state, *l.backend, 1, [&](long) {
            Totals got;
            l.backend->query(queriedAge, got);
            if (!(got == wantOne)) throw std::runtime_error("the query's objects differ from the expected ones");
        });
    } catch (const std::exception& e) {
        fail(state, e.what());
    }
}

struct Workload {
    const char* name;
    void (*run)(benchmark::State&, Loaded&);
};
const Workload loadedWorkloads[] = {
    {"W2_load", w2Load}, {"W3_update", w3Raise}, {"W4_query", w4Query}, {"W5_hot", w5Hot}};

std::vector<std::string> backendLabels;
std::vector<std::string> zorvVariants; // zorv labels other than "zorv"

// The storages of this run: PostgreSQL's only when a server is configured.
std::vector<Storage> storages() {
    std::vector<Storage> all(std::begin(sqliteStorages), std::end(sqliteStorages));
    if (!pgServer().empty()) all.push_back(pgStorage);
    return all;
}

// ZORV_BENCH_ITERATIONS, or 0 when unset: iterations fixed for every workload.
long fixedIterations() {
    const char* v = std::getenv("ZORV_BENCH_ITERATIONS");
    return v != nullptr ? std::strtol(v, nullptr, 10) : 0;
}

// Registers a workload, with its iterations fixed when so asked.
template <class Run>
void registerWorkload(const std::string& name, Run run) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), run);
    if (fixedIterations() > 0) b->Iterations(fixedIterations());
}

// Registers every workload for one way of doing the work, on `where`.
void registerBackend(const std::string& label, BackendFactory make, const std::vector<Storage>& where = storages()) {
    backendLabels.push_back(label);
    for (const Storage& storage : where) {
        registerWorkload("W1_insert/" + label + "/" + storage.label,
                         [=](benchmark::State& s) { w1Insert(s, make, storage, label); });
        for (const Workload& w : loadedWorkloads)
            registerWorkload(std::string(w.name) + "/" + label + "/" + storage.label,
                             [=](benchmark::State& s) { w.run(s, loaded(label, make, storage)); });
    }
}

// A zorv variant over another cache prototype (made anew for each database).
void registerZorv(const std::string& label, std::function<zorv::Cache*()> prototype) {
    if (label != "zorv") zorvVariants.push_back(label);
    registerBackend(label, [prototype](const Storage& storage, const std::string& place) -> std::unique_ptr<Backend> {
        if (storage.kind == Kind::PG) return std::unique_ptr<Backend>(new ZorvPgBackend(place, prototype()));
        return std::unique_ptr<Backend>(new ZorvSqliteBackend(place, prototype()));
    });
}

// zorv's own statements run by hand: the loads and the query on SQLite, the
// query on PostgreSQL.
void registerZorvStatements() {
    const std::string label = "zorv-sql";
    backendLabels.push_back(label);
    const BackendFactory make = [](const Storage& storage, const std::string& place) -> std::unique_ptr<Backend> {
        if (storage.kind == Kind::PG)
            return std::unique_ptr<Backend>(new ZorvPgStatementsBackend(place, new zorv::VoidCache()));
        return std::unique_ptr<Backend>(new ZorvStatementsBackend(place, new zorv::VoidCache()));
    };
    for (const Storage& storage : storages())
        for (const Workload& w : loadedWorkloads)
            if (w.run == w4Query || (storage.kind != Kind::PG && (w.run == w2Load || w.run == w5Hot)))
                registerWorkload(std::string(w.name) + "/" + label + "/" + storage.label,
                                 [=](benchmark::State& s) { w.run(s, loaded(label, make, storage)); });
}

class Lengths : public zorv::MetadataInitializer {
public:
    void initialize() override {
        zorv::TypeDesc<road::Person>::getType().getAttribute("name")["db.type.length"].setIntValue(50);
    }
};

bool has(const std::string& label) {
    return std::find(backendLabels.begin(), backendLabels.end(), label) != backendLabels.end();
}

void printRatios(const zorvbench::RatioReporter& reporter) {
    const char* workloads[] = {"W1_insert", "W2_load", "W3_update", "W4_query", "W5_hot"};
    std::vector<std::pair<std::string, std::string>> pairs = {{"zorv", "raw"}};
    if (has("soci")) {
        pairs.push_back({"zorv", "soci"});
        pairs.push_back({"soci", "raw"});
    }
    for (const std::string& v : zorvVariants) pairs.push_back({v, "raw"});
    // The library's own code: zorv over its own statements run by hand.
    // And zorv's schema and statements: them run by hand over the raw side.
    if (has("zorv-sql")) {
        pairs.push_back({"zorv", "zorv-sql"});
        pairs.push_back({"zorv-sql", "raw"});
    }
    for (const auto& pair : pairs) {
        std::printf("\n%s / %s (median real time)\n", pair.first.c_str(), pair.second.c_str());
        for (const Storage& storage : storages())
            for (const char* w : workloads) {
                const std::string tail = std::string("/") + storage.label;
                reporter.printRatio(std::string(w) + tail, w + ("/" + pair.first + tail),
                                    w + ("/" + pair.second + tail));
            }
    }
}

} // namespace

int main(int argc, char** argv) {
    Lengths lengths;
    zorv::Zorv::init(&lengths, zorv::LogWriter::ERROR, 0, "");

    if (pgServer().empty())
        std::printf("PostgreSQL benchmarks skipped: no server configured (set ZORV_PG to a libpq connection string; "
                    "scripts/pgserver.sh starts a throwaway server).\n");
    // Hand-written libsqlite3 code on SQLite, libpq code on PostgreSQL.
    registerBackend("raw", [](const Storage& storage, const std::string& place) {
        if (storage.kind == Kind::PG) return makeLibpqBackend(place);
        return std::unique_ptr<Backend>(new RawBackend(place));
    });
    std::vector<Storage> sociStorages;
#ifdef ZORV_BENCH_SOCI
    sociStorages.assign(std::begin(sqliteStorages), std::end(sqliteStorages));
#else
    std::printf("SOCI with its sqlite3 backend was not found at build time: the soci column is left out on SQLite.\n");
#endif
#ifdef ZORV_BENCH_SOCI_PG
    if (!pgServer().empty()) sociStorages.push_back(pgStorage);
#else
    std::printf("SOCI with its postgresql backend was not found at build time: the soci column is left out on "
                "PostgreSQL.\n");
#endif
    if (!sociStorages.empty())
        registerBackend(
            "soci",
            [](const Storage& storage, const std::string& place) -> std::unique_ptr<Backend> {
#ifdef ZORV_BENCH_SOCI_PG
                if (storage.kind == Kind::PG) return makeSociPgBackend(place);
#endif
#ifdef ZORV_BENCH_SOCI
                if (storage.kind != Kind::PG) return makeSociBackend(place);
#endif
                (void)place;
                throw std::logic_error(std::string("no soci backend for ") + storage.label);
            },
            sociStorages);
    registerZorv("zorv", [] { return new zorv::VoidCache(); });
    registerZorvStatements();
    // The same with objects kept between uses in a multi-threaded ARC cache.
    registerZorv("zorv-arc", [] {
        return new zorv::ArcCache<zorv::ArcCacheHashMap>(zorv::cacheValueMin, 1L << 40, zorv::Strategy::lazy);
    });
    // And in a multi-threaded LRU cache.
    registerZorv("zorv-lru", [] {
        return new zorv::LruCache<zorv::LruCacheHashMap>(zorv::cacheValueMin, 1L << 40, zorv::Strategy::lazy);
    });

    // Five repetitions unless asked otherwise, so the ratios are of medians;
    // one when counting instructions.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = fixedIterations() > 0 ? "--benchmark_repetitions=1" : "--benchmark_repetitions=5";
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!given) args.push_back(&repetitions[0]);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    zorvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    loadedDatabases.clear();
    removeDatabases();
    if (failed) std::printf("\nSOME WORKLOAD GAVE A WRONG ANSWER\n");
    return failed ? 1 : 0;
}
