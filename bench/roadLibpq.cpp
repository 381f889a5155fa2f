// The road benchmark's work as hand-written libpq code would do it: the
// statements prepared once per connection with typed parameters, parameters
// and results in binary (no number printed on one side and parsed on the
// other), the same transactions as every other side. Also the benchmark's
// PostgreSQL housekeeping: a schema of its own for each database, dropped at
// the end.
#include <libpq-fe.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "roadBackend.h"

namespace road {

namespace {

// Type oids of the parameters bound here (pg_type.h is a server header).
constexpr Oid int2Oid = 21, int4Oid = 23, int8Oid = 20, float8Oid = 701, textOid = 25;

std::string trimmed(std::string m) {
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
}

PGconn* connect(const std::string& conninfo) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        const std::string message = trimmed(PQerrorMessage(c));
        PQfinish(c);
        throw std::runtime_error("cannot connect to PostgreSQL: " + message);
    }
    // Notices (what DROP SCHEMA ... CASCADE dropped) would clutter the report.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    return c;
}

// A result that must have succeeded.
class Result {
public:
    Result(PGresult* r, const char* what) : r(r) {
        const ExecStatusType s = PQresultStatus(r);
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
            const std::string message = trimmed(PQresultErrorMessage(r));
            PQclear(r);
            throw std::runtime_error(std::string(what) + ": " + message);
        }
    }
    ~Result() { PQclear(r); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    int rows() const { return PQntuples(r); }
    const char* at(int row, int column) const { return PQgetvalue(r, row, column); }
    const PGresult* get() const { return r; }
    int length(int row, int column) const { return PQgetlength(r, row, column); }

private:
    PGresult* r;
};

void run(PGconn* c, const std::string& text) { Result(PQexec(c, text.c_str()), text.c_str()); }

// Network byte order, both ways.
std::uint64_t fromBig(const char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
template <int bytes> struct Big {
    char b[bytes];
    explicit Big(std::uint64_t v) {
        for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<char>(v & 0xff);
    }
};
std::uint64_t bitsOf(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}
double doubleOf(const char* p) {
    const std::uint64_t u = fromBig(p, 8);
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

// A statement prepared once on the connection, run with binary parameters
// (text ones as they are) and binary results.
class Prepared {
public:
    Prepared(PGconn* c, const char* name, const char* text, std::vector<Oid> types)
        : c(c), name(name), types(std::move(types)) {
        Result(PQprepare(c, name, text, static_cast<int>(this->types.size()), this->types.data()), text);
    }
    // values[i] of lengths[i] bytes; a text parameter goes in text format.
    PGresult* exec(const char* const* values, const int* lengths) const {
        int formats[8];
        for (size_t i = 0; i < types.size(); ++i) formats[i] = types[i] == textOid ? 0 : 1;
        return PQexecPrepared(c, name, static_cast<int>(types.size()), values, lengths, formats, 1);
    }

private:
    PGconn* c;
    const char* name;
    std::vector<Oid> types;
};

const char* const libpqSchema =
    "CREATE TABLE person(id BIGSERIAL PRIMARY KEY, name VARCHAR(50) NOT NULL, age INTEGER NOT NULL);"
    "CREATE TABLE employee(id BIGINT PRIMARY KEY REFERENCES person(id), salary DOUBLE PRECISION NOT NULL)";

class LibpqBackend : public HandWrittenBackend {
public:
    // On a new schema, or (`another`) a connection of its own on one made.
    explicit LibpqBackend(const std::string& conninfo, bool another = false)
        : conninfo(conninfo), c(connect(conninfo)), schema(another || (run(c, libpqSchema), true)),
          insertPerson(c, "ins_person", "INSERT INTO person(name, age) VALUES($1, $2) RETURNING id", {textOid, int4Oid}),
          insertEmployee(c, "ins_employee", "INSERT INTO employee(id, salary) VALUES($1, $2)", {int8Oid, float8Oid}),
          select(c, "sel_one",
                 "SELECT p.name, p.age, e.salary FROM person p JOIN employee e ON e.id = p.id WHERE p.id = $1",
                 {int8Oid}),
          updateSalary(c, "upd_salary", "UPDATE employee SET salary = $1 WHERE id = $2", {float8Oid, int8Oid}),
          byAge(c, "sel_age",
                "SELECT p.id, p.name, p.age, e.salary FROM person p JOIN employee e ON e.id = p.id WHERE p.age = $1",
                {int4Oid}) {}
    ~LibpqBackend() override { PQfinish(c); }

    void begin() override { run(c, "BEGIN"); }
    void commit() override { run(c, "COMMIT"); }
    long long insert(const Row& r) override {
        const Big<4> age(static_cast<std::uint32_t>(r.age));
        const char* personValues[] = {r.name.c_str(), age.b};
        const int personLengths[] = {0, 4};
        const Result person(insertPerson.exec(personValues, personLengths), "insert person");
        const auto id = static_cast<long long>(fromBig(person.at(0, 0), 8));
        const Big<8> key(static_cast<std::uint64_t>(id)), salary(bitsOf(r.salary));
        const char* employeeValues[] = {key.b, salary.b};
        const int employeeLengths[] = {8, 8};
        Result(insertEmployee.exec(employeeValues, employeeLengths), "insert employee");
        return id;
    }
    void writeSalary(long long id, double newSalary) override {
        const Big<8> salary(bitsOf(newSalary)), key(static_cast<std::uint64_t>(id));
        const char* values[] = {salary.b, key.b};
        const int lengths[] = {8, 8};
        Result(updateSalary.exec(values, lengths), "update salary");
    }
    void query(int age, Totals& t) override {
        const Big<4> a(static_cast<std::uint32_t>(age));
        const char* values[] = {a.b};
        const int lengths[] = {4};
        const Result result(byAge.exec(values, lengths), "select by age");
        std::vector<Row> rows;
        rows.reserve(static_cast<size_t>(result.rows()));
        for (int i = 0; i < result.rows(); ++i)
            rows.push_back(rowAt(result, i, 1, static_cast<long long>(fromBig(result.at(i, 0), 8))));
        for (const Row& r : rows) t.add(r.name, r.age, r.salary);
    }
    Totals stored() override { return libpqTotals(c, "SELECT salary FROM employee"); }
    std::unique_ptr<Backend> another() override { return std::unique_ptr<Backend>(new LibpqBackend(conninfo, true)); }

    static Totals libpqTotals(PGconn* c, const std::string& text) {
        const Result result(PQexecParams(c, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1), text.c_str());
        Totals t;
        for (int i = 0; i < result.rows(); ++i) {
            ++t.count;
            t.salaries += doubleOf(result.at(i, 0));
        }
        return t;
    }

private:
    // name, age, salary from column `first` on.
    static Row rowAt(const Result& r, int row, int first, long long id) {
        Row out;
        out.id = id;
        out.name.assign(r.at(row, first), static_cast<size_t>(r.length(row, first)));
        out.age = static_cast<int>(static_cast<std::int32_t>(fromBig(r.at(row, first + 1), 4)));
        out.salary = doubleOf(r.at(row, first + 2));
        return out;
    }
    Row fetch(long long id) override {
        const Big<8> key(static_cast<std::uint64_t>(id));
        const char* values[] = {key.b};
        const int lengths[] = {8};
        const Result result(select.exec(values, lengths), "select one");
        if (result.rows() != 1) throw std::runtime_error("employee " + std::to_string(id) + " missing");
        return rowAt(result, 0, 0, id);
    }

    const std::string conninfo;
    PGconn* c;
    bool schema;
    Prepared insertPerson, insertEmployee, select, updateSalary, byAge;
};

// Schemas made by this process, to drop at the end.
std::vector<std::string> schemas;

// One connection to the server named by ZORV_PG for the housekeeping.
PGconn* admin(const std::string& server) {
    static PGconn* c = connect(server);
    return c;
}

} // namespace

std::unique_ptr<Backend> makeLibpqBackend(const std::string& conninfo) {
    return std::unique_ptr<Backend>(new LibpqBackend(conninfo));
}

Totals libpqTotals(const std::string& conninfo, const std::string& text) {
    PGconn* c = connect(conninfo);
    try {
        const Totals t = LibpqBackend::libpqTotals(c, text);
        PQfinish(c);
        return t;
    } catch (...) {
        PQfinish(c);
        throw;
    }
}

std::string freshPgSchema(const std::string& server) {
    const std::string name = "zorv_road_" + std::to_string(::getpid()) + "_" + std::to_string(schemas.size() + 1);
    run(admin(server), "CREATE SCHEMA " + name);
    schemas.push_back(name);
    // Every connection of that database works in the schema only.
    return server + " options='-c search_path=" + name + "'";
}

void vacuumPgSchema(const std::string& conninfo, bool compact) {
    PGconn* c = connect(conninfo);
    try {
        // A connection of the benchmark's left in a transaction would hold
        // VACUUM FULL off for good: an error then, not a hang.
        run(c, "SET lock_timeout = '10s'");
        const Result tables(PQexec(c, "SELECT quote_ident(tablename) FROM pg_tables WHERE schemaname = current_schema()"),
                            "tables");
        for (int i = 0; i < tables.rows(); ++i) {
            const std::string table = tables.at(i, 0);
            // The benchmark vacuums its tables itself, between runs: the
            // server's autovacuum would take a table's dead rows away at a
            // time of its own (a minute apart at most), before one run and
            // in the middle of or after another.
            run(c, "ALTER TABLE " + table + " SET (autovacuum_enabled = off, toast.autovacuum_enabled = off)");
            // Rewritten with its live rows only: the pages of the row
            // versions updates left behind, which a plain vacuum frees but
            // keeps, would be scanned by every later query.
            if (compact) run(c, "VACUUM FULL " + table);
            // VACUUM marks a page all-visible only once the load's commit is
            // on disk (asynchronous commits, as on the test servers, get
            // there within a moment) and no transaction that could still
            // miss its rows runs (another table's ANALYZE by autovacuum, for
            // one): vacuumed again until every page is, for a second at most.
            for (int attempt = 0;; ++attempt) {
                run(c, "VACUUM ANALYZE " + table);
                const Result done(PQexec(c, ("SELECT relallvisible >= relpages FROM pg_class WHERE oid = '" + table +
                                             "'::regclass")
                                                .c_str()),
                                  "all-visible");
                if (done.at(0, 0)[0] == 't' || attempt == 20) break;
                ::usleep(50000);
            }
        }
        PQfinish(c);
    } catch (...) {
        PQfinish(c);
        throw;
    }
}

LibpqHand::LibpqHand(const std::string& conninfo) : c(connect(conninfo)) {}

LibpqHand::~LibpqHand() {
    PQclear(result);
    PQfinish(c);
}

void LibpqHand::commit() { road::run(c, "COMMIT"); }

int LibpqHand::prepare(const std::string& text) {
    Prepared p;
    p.name = "hand" + std::to_string(prepared.size());
    Result(PQprepare(c, p.name.c_str(), text.c_str(), 0, nullptr), text.c_str());
    const Result described(PQdescribePrepared(c, p.name.c_str()), "describe");
    for (int i = 0; i < PQnfields(described.get()); ++i) {
        p.names.push_back(PQfname(described.get(), i));
        const Oid type = PQftype(described.get(), i);
        p.widths.push_back(type == int8Oid ? 8 : type == int4Oid ? 4 : type == int2Oid ? 2 : 0);
    }
    prepared.push_back(std::move(p));
    return static_cast<int>(prepared.size() - 1);
}

int LibpqHand::run(int statement, const std::vector<const char*>& values, const std::vector<std::string>& fronts) {
    PQclear(result);
    result = nullptr;
    last = static_cast<size_t>(statement);
    const char* const name = prepared[last].name.c_str();
    const int count = static_cast<int>(values.size());
    PGresult* r = nullptr;
    if (fronts.empty()) {
        r = PQexecPrepared(c, name, count, values.data(), nullptr, nullptr, 1);
    } else {
        if (PQenterPipelineMode(c) == 0) throw std::runtime_error("hand-run pipeline: " + trimmed(PQerrorMessage(c)));
        bool sent = true;
        for (const std::string& front : fronts)
            sent = sent && PQsendQueryParams(c, front.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
        sent = sent && PQsendQueryPrepared(c, name, count, values.data(), nullptr, nullptr, 1) != 0 &&
               PQpipelineSync(c) != 0;
        if (!sent) throw std::runtime_error("hand-run pipeline: " + trimmed(PQerrorMessage(c)));
        // Every result up to the sync: a null ends each statement's. The
        // statement's own is kept, else the first failure.
        size_t at = 0;
        for (;;) {
            PGresult* one = PQgetResult(c);
            if (one == nullptr) {
                ++at;
                continue;
            }
            const ExecStatusType s = PQresultStatus(one);
            if (s == PGRES_PIPELINE_SYNC) {
                PQclear(one);
                break;
            }
            const bool failed = s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK;
            if ((at == fronts.size() || failed) && r == nullptr) r = one;
            else PQclear(one);
        }
        PQexitPipelineMode(c);
    }
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        const std::string message = trimmed(PQresultErrorMessage(r));
        PQclear(r);
        throw std::runtime_error("hand-run statement: " + message);
    }
    result = r;
    return status == PGRES_TUPLES_OK ? PQntuples(r) : std::atoi(PQcmdTuples(r));
}

long long LibpqHand::integer(int row, int column) const {
    const Prepared& p = prepared[last];
    const int bytes = p.widths[static_cast<size_t>(column)];
    if (bytes == 0) throw std::runtime_error("column " + p.names[static_cast<size_t>(column)] + " is no integer");
    const std::uint64_t v = fromBig(PQgetvalue(result, row, column), bytes);
    // Sign-extended from its width.
    const int shift = 64 - 8 * bytes;
    return static_cast<long long>(v << shift) >> shift;
}

double LibpqHand::real(int row, int column) const { return doubleOf(PQgetvalue(result, row, column)); }

const char* LibpqHand::text(int row, int column, int& length) const {
    length = PQgetlength(result, row, column);
    return PQgetvalue(result, row, column);
}

void dropPgSchemas(const std::string& server) {
    for (const std::string& name : schemas) run(admin(server), "DROP SCHEMA IF EXISTS " + name + " CASCADE");
    schemas.clear();
}

} // namespace road
