// The ways of doing the road benchmark's work: one interface, so each
// implementation (raw libsqlite3, SOCI, zorv over some cache) runs the very
// same workloads and checks.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace road {

// The two statements the hand-written sides share: one employee by id, and
// the employees of one age.
extern const char* const selectOne;
extern const char* const selectByAge;

// What an application keeps of an employee, and the expected state.
struct Row {
    long long id = 0;
    std::string name;
    int age = 0;
    double salary = 0;
};

// Sums that tell a right answer from a wrong one.
struct Totals {
    long count = 0;
    double salaries = 0;
    long nameLengths = 0;
    long ages = 0;
    void add(const std::string& name, int age, double salary) {
        ++count;
        salaries += salary;
        nameLengths += static_cast<long>(name.size());
        ages += age;
    }
    bool operator==(const Totals& o) const {
        return count == o.count && std::fabs(salaries - o.salaries) < 1e-6 * (1 + std::fabs(o.salaries)) &&
               nameLengths == o.nameLengths && ages == o.ages;
    }
};

// One way of doing the work on one database.
class Backend {
public:
    virtual ~Backend() = default;
    virtual void begin() = 0;
    virtual void commit() = 0;
    // Stores a new employee; returns its id.
    virtual long long insert(const Row& r) = 0;
    // Loads employee `id` and adds it to t.
    virtual void load(long long id, Totals& t) = 0;
    // Loads employee `id`, raises its salary by one and writes it.
    virtual void raise(long long id) = 0;
    // Materialises the employees of one age and adds them to t.
    virtual void query(int age, Totals& t) = 0;
    // Count and salary sum of every stored employee (not timed).
    virtual Totals stored() = 0;
};

// The hand-written sides: a load is one fetch of the row, a raise a fetch
// and a write of the new salary.
class HandWrittenBackend : public Backend {
public:
    void load(long long id, Totals& t) override {
        const Row r = fetch(id);
        t.add(r.name, r.age, r.salary);
    }
    void raise(long long id) override { writeSalary(id, fetch(id).salary + 1); }

protected:
    // Employee `id`; throws when it is missing.
    virtual Row fetch(long long id) = 0;
    virtual void writeSalary(long long id, double salary) = 0;
};

#ifdef ZORV_BENCH_SOCI
// SOCI with its sqlite3 backend (roadSoci.cpp); path is a file or ":memory:".
std::unique_ptr<Backend> makeSociBackend(const std::string& path);
#endif
#ifdef ZORV_BENCH_SOCI_PG
// SOCI with its postgresql backend (roadSoci.cpp), on a libpq connection string.
std::unique_ptr<Backend> makeSociPgBackend(const std::string& conninfo);
#endif

// PostgreSQL (roadLibpq.cpp). Hand-written libpq code on a libpq connection
// string.
std::unique_ptr<Backend> makeLibpqBackend(const std::string& conninfo);
// Count and salary sum of the rows a statement returns (one DOUBLE PRECISION
// column), read on a connection of its own.
Totals libpqTotals(const std::string& conninfo, const std::string& text);
// A new, empty schema on the server `server` (a libpq connection string):
// returns the connection string of a database working in that schema only.
std::string freshPgSchema(const std::string& server);
// Vacuums and analyzes every table in the schema that the database
// `conninfo` works in: the planner's statistics, and pages marked all-visible
// (a scan then skips each row's visibility check).
void vacuumPgSchema(const std::string& conninfo);
// Drops every schema freshPgSchema made.
void dropPgSchemas(const std::string& server);

// A statement hand-run through libpq on a connection of its own, as a
// library's driver would run it: prepared once from `text` (parameters
// numbered $1.. and typed by the server), run with text parameters and
// binary results, as zorv's PostgreSQL cursor runs its statements.
class LibpqStatement {
public:
    LibpqStatement(const std::string& conninfo, const std::string& text);
    ~LibpqStatement();
    LibpqStatement(const LibpqStatement&) = delete;
    LibpqStatement& operator=(const LibpqStatement&) = delete;

    void begin();
    void commit();
    // Runs the statement with `values` as its parameters' texts; returns its
    // rows, readable until the next run.
    int run(const std::vector<const char*>& values);
    // The statement's result columns and their names.
    int columnCount() const { return static_cast<int>(names.size()); }
    const std::string& columnName(int column) const { return names[static_cast<size_t>(column)]; }
    // Column values of the last run's row; an integer column of any width.
    long long integer(int row, int column) const;
    double real(int row, int column) const;
    const char* text(int row, int column, int& length) const;

private:
    pg_conn* c;
    pg_result* result = nullptr;
    std::vector<std::string> names; // the result columns', in order
    std::vector<int> widths;        // bytes of each integer column (0: not an integer)
};

} // namespace road
