// The ways of doing the road benchmark's work: one interface, so each
// implementation (raw libsqlite3, SOCI, zorv over some cache) runs the very
// same workloads and checks.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;
struct sqlite3;
struct sqlite3_stmt;
namespace zorv {
class Cache;
class MetadataInitializer;
} // namespace zorv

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
    // A way of doing the same work on the same database from another thread:
    // a connection of its own, as an application gives each of its threads
    // (a write transaction, begun by begin(), takes the write lock at once
    // where the database has one). Lives no longer than this backend; its
    // stored() is this one's business. Null when the backend has none.
    virtual std::unique_ptr<Backend> another() { return nullptr; }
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

// zorv (roadZorv.cpp): on a SQLite file or ":memory:", or (`pg`) on a
// libpq connection string, over a cache made from `prototype` (taken over).
std::unique_ptr<Backend> makeZorvBackend(const std::string& place, bool pg, zorv::Cache* prototype);
// zorv's own statements for a load, a raise and the query of the employees
// of `age`, traced once and run by hand with zorv's transactions (the
// database is filled by zorv): on SQLite, or on PostgreSQL when `pgServer`
// (where a scratch schema for the trace goes) is given.
std::unique_ptr<Backend> makeZorvStatementsBackend(const std::string& place, const std::string& pgServer, int age);
// The benchmark classes' metadata settings, for zorv's start.
zorv::MetadataInitializer* roadMetadata();

// SQLite (roadSqlite.cpp). Hand-written libsqlite3 code on a file or
// ":memory:".
std::unique_ptr<Backend> makeRawBackend(const std::string& path);
// A handle on `path` opened as zorv's SqliteDatabase opens its own: in
// multi-thread mode (no mutex per call), a file in WAL mode, and ":memory:"
// as a new memory database shared by name (SQLite's memdb VFS).
sqlite3* openSqlite(const std::string& path);
// Count and salary sum of the rows a statement returns (one REAL column).
Totals sqliteTotals(sqlite3* db, const std::string& text);
// A statement prepared once on a handle.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const char* text);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    // Runs a statement that returns no row.
    void run();
    sqlite3_stmt* stmt = nullptr;
};

// One statement a connection of zorv ran, from the library's SQL log: its
// text and its bound values as the log writes them (a text quoted, its
// quotes doubled; a number as written; NULL).
struct TracedRun {
    std::string text;
    std::vector<std::string> values;
};
// The statements zorv's connection `connection` runs while `work` runs, in
// order, but those that open or end a transaction (BEGIN, COMMIT,
// ROLLBACK): the log is written to a file of its own meanwhile (roadTrace.cpp).
std::vector<TracedRun> traceStatements(const std::string& connection, const std::function<void()>& work);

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
// (a scan then skips each row's visibility check); `compact`: each table
// rewritten first with its live rows only (VACUUM FULL). The server's
// autovacuum is switched off for them: the caller vacuums.
void vacuumPgSchema(const std::string& conninfo, bool compact = false);
// Drops every schema freshPgSchema made.
void dropPgSchemas(const std::string& server);

// Statements hand-run through libpq on a connection of their own, as a
// library's driver would run them: each prepared once from its text
// (parameters numbered $1.. and typed by the server), run with text
// parameters and binary results, as zorv's PostgreSQL cursor runs its
// statements.
class LibpqHand {
public:
    explicit LibpqHand(const std::string& conninfo);
    ~LibpqHand();
    LibpqHand(const LibpqHand&) = delete;
    LibpqHand& operator=(const LibpqHand&) = delete;

    void commit();
    // Prepares `text`; returns its number for run.
    int prepare(const std::string& text);
    // Runs statement `statement` with `values` as its parameters' texts,
    // `fronts` (texts without parameters: a BEGIN, a savepoint, a release)
    // ahead of it in one pipeline; returns the rows it returned (readable
    // until the next run) or, for a statement without rows, those it changed.
    int run(int statement, const std::vector<const char*>& values, const std::vector<std::string>& fronts = {});
    // A statement's result columns and their names.
    int columnCount(int statement) const { return static_cast<int>(prepared[static_cast<size_t>(statement)].names.size()); }
    const std::string& columnName(int statement, int column) const {
        return prepared[static_cast<size_t>(statement)].names[static_cast<size_t>(column)];
    }
    // Column values of the last run's row; an integer column of any width.
    long long integer(int row, int column) const;
    double real(int row, int column) const;
    const char* text(int row, int column, int& length) const;

private:
    struct Prepared {
        std::string name;
        std::vector<std::string> names; // the result columns', in order
        std::vector<int> widths;        // bytes of each integer column (0: not an integer)
    };
    pg_conn* c;
    pg_result* result = nullptr;
    std::vector<Prepared> prepared;
    size_t last = 0; // the statement run last
};

} // namespace road
