// The road benchmark's work through SOCI with its sqlite3 backend and, when
// built, its postgresql one, kept in a file of its own: SOCI's headers bring
// SQLite's declarations into a namespace of theirs.
#include <soci/soci.h>
#ifdef ZORV_BENCH_SOCI
#include <soci/sqlite3/soci-sqlite3.h>
#endif
#ifdef ZORV_BENCH_SOCI_PG
#include <soci/postgresql/soci-postgresql.h>
#endif

#include <stdexcept>
#include <vector>

#include "roadBackend.h"

namespace road {

namespace {

// The statements each database needs of its own.
struct Dialect {
    // Run in order by init, person before employee, since employee's key references person's.
    const char* schema[2];
    // With `returning`, inserting a person returns its id (into row.id).
    bool returning;
    const char* insertPerson;
    const char* selectOne;
    const char* selectByAge;
};
#ifdef ZORV_BENCH_SOCI
// SQLite has no RETURNING here, so the person's id comes from the session after the insert.
const Dialect sqlite3Dialect = {
    {"CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER NOT NULL)",
     "CREATE TABLE employee(id INTEGER PRIMARY KEY REFERENCES person(id), salary REAL NOT NULL)"},
    false,
    "INSERT INTO person(name, age) VALUES(:name, :age)",
    selectOne,
    selectByAge};
#endif
#ifdef ZORV_BENCH_SOCI_PG
// Its insert returns the new key, bound into row.id by the prepared statement itself.
const Dialect postgresqlDialect = {
    {"CREATE TABLE person(id BIGSERIAL PRIMARY KEY, name VARCHAR(50) NOT NULL, age INTEGER NOT NULL)",
     "CREATE TABLE employee(id BIGINT PRIMARY KEY REFERENCES person(id), salary DOUBLE PRECISION NOT NULL)"},
    true,
    "INSERT INTO person(name, age) VALUES(:name, :age) RETURNING id",
    "SELECT p.name, p.age, e.salary FROM person p JOIN employee e ON e.id = p.id WHERE p.id = :id",
    "SELECT p.id, p.name, p.age, e.salary FROM person p JOIN employee e ON e.id = p.id WHERE p.age = :age"};
#endif

// Every statement is prepared once, bound to the members row, key and age; each call writes those
// members and then executes. The member order matters: the session opens, then init makes the
// tables, and only then are the statements prepared.
class SociBackend : public HandWrittenBackend {
public:
    // `prelude` runs before the schema is made (SQLite's journal mode).
    SociBackend(const soci::backend_factory& factory, const std::string& connectString, const Dialect& dialect,
                const char* prelude)
        : sql(factory, connectString),
          dialect(dialect),
          schema(init(sql, dialect, prelude)),
          insertPerson(dialect.returning
                           ? (sql.prepare << dialect.insertPerson, soci::use(row.name), soci::use(row.age),
                              soci::into(row.id))
                           : (sql.prepare << dialect.insertPerson, soci::use(row.name), soci::use(row.age))),
          insertEmployee((sql.prepare << "INSERT INTO employee(id, salary) VALUES(:id, :salary)", soci::use(row.id),
                          soci::use(row.salary))),
          select((sql.prepare << dialect.selectOne, soci::into(row.name), soci::into(row.age), soci::into(row.salary),
                  soci::use(key))),
          updateSalary((sql.prepare << "UPDATE employee SET salary = :salary WHERE id = :id", soci::use(row.salary),
                        soci::use(key))),
          byAge((sql.prepare << dialect.selectByAge, soci::into(row.id), soci::into(row.name), soci::into(row.age),
                 soci::into(row.salary), soci::use(age))) {}

    void begin() override { sql.begin(); }
    void commit() override { sql.commit(); }
    // Copied into row because the statements read their parameters from it. The person insert has
    // to come first, since the employee insert takes row.id as its key.
    long long insert(const Row& r) override {
        row = r;
        insertPerson.execute(true);
        if (!dialect.returning) {
            long long id = 0;
            sql.get_last_insert_id("person", id);
            row.id = id;
        }
        insertEmployee.execute(true);
        return row.id;
    }
    // The plain execute does not fetch; each fetch then overwrites row. Copying every row out
    // before adding to the totals keeps that buffer from being read while it is still in use.
    void query(int a, Totals& t) override {
        std::vector<Row> rows;
        age = a;
        byAge.execute();
        while (byAge.fetch()) rows.push_back(row);
        for (const Row& r : rows) t.add(r.name, r.age, r.salary);
    }
    // Counts the employees and sums their salaries, the figures the benchmark checks after its
    // runs.
    Totals stored() override {
        Totals t;
        soci::rowset<double> rs = (sql.prepare << "SELECT salary FROM employee");
        for (double s : rs) {
            ++t.count;
            t.salaries += s;
        }
        return t;
    }

private:
    // Returns true only so that it can initialize schema, which runs the prelude and the schema
    // before any statement below is prepared.
    static bool init(soci::session& sql, const Dialect& dialect, const char* prelude) {
        if (prelude != nullptr) sql << prelude;
        for (const char* statement : dialect.schema) sql << statement;
        return true;
    }
    // execute(true) fetches at once and returns false when no employee has that id.
    Row fetch(long long id) override {
        key = id;
        if (!select.execute(true)) throw std::runtime_error("employee " + std::to_string(id) + " missing");
        return row;
    }
    // The new salary goes through row.salary, the first bound parameter, and the id through key.
    void writeSalary(long long id, double salary) override {
        key = id;
        row.salary = salary;
        updateSalary.execute(true);
    }

    soci::session sql;
    const Dialect& dialect;
    bool schema;
    // Overwritten by every insert, fetch and row of a query.
    Row row;          // the bound values
    long long key = 0;
    int age = 0;
    soci::statement insertPerson, insertEmployee, select, updateSalary, byAge;
};

} // namespace

#ifdef ZORV_BENCH_SOCI
// WAL journaling is asked for only on a file; an in-memory database ":memory:" gets no prelude.
std::unique_ptr<Backend> makeSociBackend(const std::string& path) {
    return std::unique_ptr<Backend>(new SociBackend(*soci::factory_sqlite3(), "db=" + path, sqlite3Dialect,
                                                    path != ":memory:" ? "PRAGMA journal_mode=WAL" : nullptr));
}
#endif

#ifdef ZORV_BENCH_SOCI_PG
// No prelude here: PostgreSQL needs nothing set before the tables are made.
std::unique_ptr<Backend> makeSociPgBackend(const std::string& conninfo) {
    return std::unique_ptr<Backend>(new SociBackend(*soci::factory_postgresql(), conninfo, postgresqlDialect, nullptr));
}
#endif

} // namespace road
