// The road benchmark's work through SOCI with its sqlite3 backend, kept in a
// file of its own: SOCI's headers bring SQLite's declarations into a
// namespace of theirs.
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <stdexcept>
#include <vector>

#include "roadBackend.h"

namespace road {

namespace {

class SociBackend : public Backend {
public:
    explicit SociBackend(const std::string& path)
        : sql(*soci::factory_sqlite3(), "db=" + path),
          schema(init(sql, path)),
          insertPerson((sql.prepare << "INSERT INTO person(name, age) VALUES(:name, :age)", soci::use(row.name),
                        soci::use(row.age))),
          insertEmployee((sql.prepare << "INSERT INTO employee(id, salary) VALUES(:id, :salary)", soci::use(row.id),
                          soci::use(row.salary))),
          select((sql.prepare << selectOne, soci::into(row.name), soci::into(row.age), soci::into(row.salary),
                  soci::use(key))),
          updateSalary((sql.prepare << "UPDATE employee SET salary = :salary WHERE id = :id", soci::use(row.salary),
                        soci::use(key))),
          byAge((sql.prepare << selectByAge, soci::into(row.id), soci::into(row.name), soci::into(row.age),
                 soci::into(row.salary), soci::use(age))) {}

    void begin() override { sql.begin(); }
    void commit() override { sql.commit(); }
    long long insert(const Row& r) override {
        row = r;
        insertPerson.execute(true);
        long long id = 0;
        sql.get_last_insert_id("person", id);
        row.id = id;
        insertEmployee.execute(true);
        return id;
    }
    void load(long long id, Totals& t) override {
        fetch(id);
        t.add(row.name, row.age, row.salary);
    }
    void raise(long long id) override {
        fetch(id);
        row.salary += 1;
        updateSalary.execute(true);
    }
    void query(int a, Totals& t) override {
        std::vector<Row> rows;
        age = a;
        byAge.execute();
        while (byAge.fetch()) rows.push_back(row);
        for (const Row& r : rows) t.add(r.name, r.age, r.salary);
    }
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
    static bool init(soci::session& sql, const std::string& path) {
        if (path != ":memory:") sql << "PRAGMA journal_mode=WAL";
        sql << "CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER NOT NULL)";
        sql << "CREATE TABLE employee(id INTEGER PRIMARY KEY REFERENCES person(id), salary REAL NOT NULL)";
        return true;
    }
    void fetch(long long id) {
        key = id;
        if (!select.execute(true)) throw std::runtime_error("employee " + std::to_string(id) + " missing");
    }

    soci::session sql;
    bool schema;
    Row row;          // the bound values
    long long key = 0;
    int age = 0;
    soci::statement insertPerson, insertEmployee, select, updateSalary, byAge;
};

} // namespace

std::unique_ptr<Backend> makeSociBackend(const std::string& path) { return std::unique_ptr<Backend>(new SociBackend(path)); }

} // namespace road
