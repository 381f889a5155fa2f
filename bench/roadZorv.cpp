// zorv's side of the road benchmark (DbPtr<T>, CachePtr<T>, SimpleQuery and
// Result<T> on a CachedConnection), and zorv's own statements run by hand:
// the one source file that registers the benchmark's classes.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "roadBackend.h"
#include "roadModel.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/dbPtr.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvmeta/metadataInitializer.h"
#include "zorvpg/pgDatabase.h"
#include "zorvpg/pgStatementText.h"
#include "zorvsqlite/sqliteDatabase.h"

namespace road {

namespace {

// W4's condition, as an application writes it for zorv.
const char* const byAgeCondition = "$road::Employee.age$ = ?";

class Lengths : public zorv::MetadataInitializer {
public:
    void initialize() override {
        zorv::TypeDesc<road::Person>::getType().getAttribute("name")["db.type.length"].setIntValue(50);
    }
};

// ---- zorv ----------------------------------------------------------------

using road::Employee;

// zorv's work on one of its connections.
class ZorvOps : public Backend {
public:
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

    zorv::CachedConnection* connection() { return conn.get(); }

protected:
    std::unique_ptr<zorv::CachedConnection> conn;
};

// Another thread's connection to a zorv database.
class ZorvWorker : public ZorvOps {
public:
    // Takes `connection` over.
    explicit ZorvWorker(zorv::CachedConnection* connection) {
        conn.reset(connection);
        conn->setAutoCommit(false);
    }
    Totals stored() override { throw std::logic_error("a worker's database is checked by its owner"); }
};

// zorv over a database of either driver; stored() is the driver's own.
class ZorvBackend : public ZorvOps {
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
    // The connection goes before its database.
    ~ZorvBackend() override { conn.reset(); }

    // A connection of its own with its own cache, as each of an
    // application's threads takes one.
    std::unique_ptr<Backend> another() override {
        return std::unique_ptr<Backend>(new ZorvWorker(db->getCachedConnection("road-" + std::to_string(++others))));
    }

protected:
    zorv::Database& base; // owned by db
    std::unique_ptr<zorv::CachedDatabase> db;

private:
    int others = 0; // connections another() made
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
        return sqliteTotals(checker, "SELECT salary FROM Employee");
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
    // `count` columns, the name of column c being nameOf(c). A name given
    // twice (the key and the view's OID) is read from its last place: both
    // hold the same value.
    template <class NameOf>
    EmployeeColumns(int count, NameOf nameOf) {
        for (int c = 0; c < count; ++c) {
            const std::string column = nameOf(c);
            for (size_t i = 0; i < names.size(); ++i)
                if (column == names[i]) at[i] = c;
        }
    }
    int operator[](Column c) const { return at[c]; }
    // Whether the rows hold a whole Employee (a lock's row holds its key only).
    bool whole() const { return std::find(at.begin(), at.end(), -1) == at.end(); }

    // A new Employee filled from one row as zorv fills a loaded one, added
    // to t and dropped, as the application's loop does with zorv's objects.
    // `row` reads a column: integer(c), real(c), text(c) (a std::string).
    template <class Row>
    void materialise(const Row& row, Totals* t) const {
        std::unique_ptr<Employee> e(new Employee);
        e->oid = static_cast<unsigned long>(row.integer(at[OID]));
        e->serialId = static_cast<unsigned long>(row.integer(at[SERIALID]));
        e->className = row.text(at[CLASSNAME]);
        e->name = row.text(at[NAME]);
        e->age = static_cast<int>(row.integer(at[AGE]));
        e->salary = row.real(at[SALARY]);
        if (t != nullptr) t->add(e->name.get(), e->age.get(), e->salary.get());
    }

private:
    static constexpr std::array<const char*, 6> names = {"OID",         "SERIALID",   "CLASSNAME",
                                                         "Person_name", "Person_age", "Employee_salary"};
    std::array<int, 6> at = {-1, -1, -1, -1, -1, -1};
};

// One statement zorv ran for an operation, as its trace showed it, and what
// each of its parameters held: found by matching the traced values with the
// object's (distinct on purpose), the rest taken as they were.
struct HandStatement {
    enum Role { OID, READ_SERIAL, NEXT_SERIAL, SALARY, AGE, CONSTANT };
    std::string text;
    std::vector<Role> roles;
    std::vector<std::string> constants; // by position, for CONSTANT
};
// The values of one operation's parameters, by role; a read row sets the
// serial id it read and the salary a raise writes.
struct HandValues {
    long long oid = 0, readSerial = 0, nextSerial = 0;
    double salary = 0;
    int age = 0;
};

// The traced object's values, and the statements of each operation.
struct ZorvStatements {
    std::vector<HandStatement> load, raise, query;
};

// The statements zorv runs for a load, a raise and the query of the
// employees of `queriedAge`, traced on `scratch` (taken over), a database
// of the same driver: the same texts, whose values the hand-run sides bind
// anew.
ZorvStatements traceZorvStatements(zorv::Database* scratch, int queriedAge) {
    struct Scratch : ZorvBackend {
        using ZorvBackend::ZorvBackend;
        Totals stored() override { return Totals(); }
    } zorvSide(scratch, new zorv::VoidCache());
    Row r{0, "traced", queriedAge, 1234.5}; // a salary no integer: told apart from the ids
    zorvSide.begin();
    const long long id = zorvSide.insert(r);
    zorvSide.commit();
    HandValues v;
    v.oid = id;
    v.age = queriedAge;
    const auto serialOf = [&] {
        return static_cast<long long>(
            zorv::DbPtr<Employee>(zorvSide.connection(), zorv::OidType(static_cast<unsigned long>(id))).read()->serialId.get());
    };
    // Raised until its serial ids differ from its object id, so that each
    // value tells its role; the id blocks are drawn by then.
    do {
        zorvSide.raise(id);
        zorvSide.commit();
        r.salary += 1;
        v.readSerial = serialOf();
        zorvSide.commit();
    } while (v.readSerial == id || v.readSerial + 1 == id);
    const auto statementsOf = [&](const std::vector<TracedRun>& runs) {
        std::vector<HandStatement> out;
        for (const TracedRun& run : runs) {
            HandStatement s;
            s.text = run.text;
            for (const std::string& value : run.values) {
                HandStatement::Role role = HandStatement::CONSTANT;
                char* end = nullptr;
                const double number = std::strtod(value.c_str(), &end);
                const bool isNumber = !value.empty() && *end == '\0';
                if (value == std::to_string(v.oid)) role = HandStatement::OID;
                else if (value == std::to_string(v.readSerial)) role = HandStatement::READ_SERIAL;
                else if (value == std::to_string(v.nextSerial)) role = HandStatement::NEXT_SERIAL;
                else if (isNumber && number == v.salary) role = HandStatement::SALARY;
                else if (isNumber && number == v.age) role = HandStatement::AGE;
                s.roles.push_back(role);
                s.constants.push_back(value.size() >= 2 && value.front() == '\'' ? value.substr(1, value.size() - 2) : value);
            }
            out.push_back(s);
        }
        return out;
    };
    ZorvStatements traced;
    Totals ignored;
    traced.load = statementsOf(traceStatements("road", [&] {
        zorvSide.load(id, ignored);
        zorvSide.commit();
    }));
    const std::vector<TracedRun> raiseRuns = traceStatements("road", [&] {
        zorvSide.raise(id);
        zorvSide.commit();
    });
    v.salary = r.salary + 1;
    v.nextSerial = serialOf();
    zorvSide.commit();
    traced.raise = statementsOf(raiseRuns);
    traced.query = statementsOf(traceStatements("road", [&] {
        zorvSide.query(queriedAge, ignored);
        zorvSide.commit();
    }));
    const char* const names[] = {"load", "raise", "query"};
    const std::vector<HandStatement>* ops[] = {&traced.load, &traced.raise, &traced.query};
    std::printf("zorv-sql on %s runs zorv's statements as its SQL log shows them:\n",
                scratch->getDriver().getName().c_str());
    for (int i = 0; i < 3; ++i) {
        if (ops[i]->empty()) throw std::runtime_error("zorv's statements were not found in its SQL log");
        for (const HandStatement& h : *ops[i]) {
            std::string text = h.text;
            std::replace(text.begin(), text.end(), '\n', ' ');
            if (text.size() > 150) text = text.substr(0, 147) + "...";
            std::printf("  %-6s %s\n", names[i], text.c_str());
        }
    }
    return traced;
}

// A side that runs an operation's statements by hand (`Hand` each): a load
// and a raise of one object, and the query, on a connection of its own to
// a database zorv filled, whose owner checks it.
template <class Hand>
class HandRunBackend : public Backend {
public:
    long long insert(const Row&) override { throw std::logic_error("zorv's inserts are not hand-run"); }
    Totals stored() override { throw std::logic_error("a hand-run side's database is checked by its owner"); }
    void load(long long id, Totals& t) override {
        HandValues v;
        v.oid = id;
        if (run(loadStatements, v, &t, true) != 1) throw std::runtime_error("employee " + std::to_string(id) + " missing");
    }
    void raise(long long id) override {
        beforeRaise();
        HandValues v;
        v.oid = id;
        v.nextSerial = ++serial;
        if (run(raising, v, nullptr, true) != 1) throw std::runtime_error("employee " + std::to_string(id) + " missing");
    }
    void query(int age, Totals& t) override {
        HandValues v;
        v.age = age;
        run(byAge, v, &t, false);
    }

protected:
    // Runs an operation's statements; returns the whole rows its reads
    // returned. `one`: of one object, whose reads stop at its row, as zorv's
    // do (a read of one row by key is not stepped on to its end).
    virtual int run(std::vector<Hand>& statements, HandValues& v, Totals* t, bool one) = 0;
    virtual void beforeRaise() {}

    std::vector<Hand> loadStatements, raising, byAge;

private:
    long long serial = 1LL << 40; // serial ids of the hand-run writes, above zorv's
};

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

// A read row's effect on the values of the statements after it: the serial
// id it read, and the salary a raise writes.
template <class Row>
void noteRow(const EmployeeColumns& columns, const Row& row, HandValues& v) {
    if (columns[EmployeeColumns::SERIALID] >= 0) v.readSerial = row.integer(columns[EmployeeColumns::SERIALID]);
    if (columns[EmployeeColumns::SALARY] >= 0) v.salary = row.real(columns[EmployeeColumns::SALARY]) + 1;
}

// The baseline for the library's own code: the statements zorv runs for a
// load by id, a raise and W4's query (traced once on a scratch database),
// prepared once and run through libsqlite3 on a handle of the same
// database, with the same transactions (in a WAL file the reads of a
// transaction share one read transaction, in memory each runs on its own; a
// raise takes the write lock first, as zorv's locking load does), filling
// the same objects. The database is filled by zorv.
// One statement of a SQLite side: prepared, its traced form, its columns.
struct SqliteHand {
    std::unique_ptr<SqliteStatement> statement;
    const HandStatement* traced;
    EmployeeColumns columns;
};

class SqliteHandRun : public HandRunBackend<SqliteHand> {
public:
    // Takes `hand` over. `keepsReads`: a transaction's reads share one read
    // transaction (begun with the transaction), else each runs on its own.
    SqliteHandRun(sqlite3* hand, const ZorvStatements& traced, bool keepsReads)
        : keepsReads(keepsReads), hand(hand), beginTx(hand, "BEGIN DEFERRED"), beginWrite(hand, "BEGIN IMMEDIATE"),
          commitTx(hand, "COMMIT") {
        loadStatements = prepared(traced.load);
        raising = prepared(traced.raise);
        byAge = prepared(traced.query);
    }
    ~SqliteHandRun() override {
        for (std::vector<SqliteHand>* op : {&loadStatements, &raising, &byAge}) op->clear();
        for (SqliteStatement* r : {&beginTx, &beginWrite, &commitTx}) sqlite3_finalize(std::exchange(r->stmt, nullptr));
        sqlite3_close_v2(hand);
    }

    void begin() override {
        if (keepsReads) beginTx.run();
    }
    void commit() override {
        if (!sqlite3_get_autocommit(hand)) commitTx.run();
    }

private:
    void beforeRaise() override {
        if (sqlite3_get_autocommit(hand)) beginWrite.run();
    }
    std::vector<SqliteHand> prepared(const std::vector<HandStatement>& traced) {
        kept.push_back(traced);
        std::vector<SqliteHand> out;
        for (const HandStatement& s : kept.back()) {
            std::unique_ptr<SqliteStatement> p(new SqliteStatement(hand, s.text.c_str()));
            sqlite3_stmt* st = p->stmt;
            EmployeeColumns columns(sqlite3_column_count(st), [st](int c) { return std::string(sqlite3_column_name(st, c)); });
            out.push_back(SqliteHand{std::move(p), &s, columns});
        }
        return out;
    }
    int run(std::vector<SqliteHand>& statements, HandValues& v, Totals* t, bool one) override {
        int rows = 0;
        for (SqliteHand& h : statements) {
            sqlite3_stmt* s = h.statement->stmt;
            for (size_t i = 0; i < h.traced->roles.size(); ++i) {
                const int at = static_cast<int>(i + 1);
                switch (h.traced->roles[i]) {
                case HandStatement::OID: sqlite3_bind_int64(s, at, v.oid); break;
                case HandStatement::READ_SERIAL: sqlite3_bind_int64(s, at, v.readSerial); break;
                case HandStatement::NEXT_SERIAL: sqlite3_bind_int64(s, at, v.nextSerial); break;
                case HandStatement::SALARY: sqlite3_bind_double(s, at, v.salary); break;
                case HandStatement::AGE: sqlite3_bind_int(s, at, v.age); break;
                case HandStatement::CONSTANT: {
                    const std::string& c = h.traced->constants[i];
                    sqlite3_bind_text(s, at, c.data(), static_cast<int>(c.size()), SQLITE_STATIC);
                }
                }
            }
            int rc;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                ++rows;
                const SqliteRow row(s);
                noteRow(h.columns, row, v);
                if (h.columns.whole()) h.columns.materialise(row, t);
                if (one) break;
            }
            sqlite3_reset(s);
            if (rc != SQLITE_DONE && !(one && rc == SQLITE_ROW)) throw std::runtime_error(std::string("hand-run statement: ") + sqlite3_errmsg(hand));
            if (sqlite3_column_count(s) == 0 && sqlite3_changes(hand) == 0)
                throw std::runtime_error("hand-run statement changed no row: " + h.traced->text);
        }
        return rows;
    }

    const bool keepsReads;
    sqlite3* hand;
    SqliteStatement beginTx, beginWrite, commitTx;
    std::list<std::vector<HandStatement>> kept; // the traced statements, where SqliteHand points
};

// zorv's statements hand-run on a database zorv filled (`Hand`, on a
// connection of its own), and on another connection for each thread.
template <class Zorv, class Hand>
class ZorvStatementsOver : public Zorv {
public:
    template <class... Args>
    explicit ZorvStatementsOver(Args&&... args) : Zorv(std::forward<Args>(args)..., new zorv::VoidCache()) {}
    void begin() override { hand->begin(); }
    void commit() override {
        Zorv::commit();
        hand->commit();
    }
    void load(long long id, Totals& t) override { hand->load(id, t); }
    void raise(long long id) override { hand->raise(id); }
    void query(int age, Totals& t) override { hand->query(age, t); }

protected:
    ZorvStatements traced;
    std::unique_ptr<Hand> hand;
};

class ZorvStatementsBackend : public ZorvStatementsOver<ZorvSqliteBackend, SqliteHandRun> {
public:
    ZorvStatementsBackend(const std::string& path, int queriedAge)
        : ZorvStatementsOver(path), keepsReads(path != ":memory:") {
        traced = traceZorvStatements(new zorv::SqliteDatabase(":memory:"), queriedAge);
        hand.reset(new SqliteHandRun(sqlite->openHandle(), traced, keepsReads));
    }
    // On a file: a write transaction takes the write lock at once, as
    // zorv's does (a read transaction of WAL mode cannot take it later once
    // another handle wrote). A new handle on ":memory:" would open another
    // database.
    std::unique_ptr<Backend> another() override {
        if (!keepsReads) return nullptr;
        return std::unique_ptr<Backend>(new SqliteHandRun(sqlite->openHandle(), traced, false));
    }

private:
    const bool keepsReads;
};

// The current row of a libpq result, read by column.
class LibpqRow {
public:
    LibpqRow(const LibpqHand& s, int row) : s(s), row(row) {}
    long long integer(int c) const { return s.integer(row, c); }
    double real(int c) const { return s.real(row, c); }
    std::string text(int c) const {
        int length = 0;
        const char* t = s.text(row, c, length);
        return std::string(t, static_cast<size_t>(length));
    }

private:
    const LibpqHand& s;
    int row;
};

// The same on PostgreSQL: zorv's statements, their parameters numbered as
// zorv's driver numbers them (a text of several statements run as its
// statements in order, each binding the values from the first on),
// hand-run through libpq on a connection of its own to the same schema,
// with zorv's round trips: a text without parameters (a write's savepoint)
// goes in the pipeline of the statement after it, and so do the
// transaction's BEGIN and the release of the last savepoint (dropped by the
// commit), as zorv's driver sends them.
// One statement of a PostgreSQL side: prepared (or run as it is), its
// numbered text, what its parameters hold, its columns.
struct PgHand {
    int statement; // -1: run as it is
    std::string text;
    std::vector<HandStatement::Role> roles;
    std::vector<std::string> constants;
    EmployeeColumns columns;
};

class PgHandRun : public HandRunBackend<PgHand> {
public:
    PgHandRun(const std::string& conninfo, const ZorvStatements& traced) : hand(conninfo) {
        loadStatements = prepared(traced.load);
        raising = prepared(traced.raise);
        byAge = prepared(traced.query);
    }

    void begin() override { fronts.assign(1, "BEGIN"); }
    void commit() override {
        // Nothing ran: no transaction was opened.
        const bool open = fronts.empty() || fronts.front() != "BEGIN";
        fronts.clear();
        if (open) hand.commit();
    }

private:
    std::vector<PgHand> prepared(const std::vector<HandStatement>& traced) {
        std::vector<PgHand> out;
        for (const HandStatement& s : traced) {
            // Each statement of the text takes the cursor's values from the
            // first on, as zorv's PostgreSQL cursor binds them.
            for (const std::string& part : zorv::PgStatementText::splitStatements(s.text)) {
                int count = 0;
                const std::string numbered = zorv::PgStatementText::numberParameters(part, count);
                PgHand h{-1, numbered, {}, {}, EmployeeColumns(0, [](int) { return std::string(); })};
                if (count > 0 || part.compare(0, 6, "SELECT") == 0) {
                    h.statement = hand.prepare(numbered);
                    h.columns = EmployeeColumns(hand.columnCount(h.statement),
                                                [&](int c) { return hand.columnName(h.statement, c); });
                }
                for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
                    h.roles.push_back(s.roles.at(i));
                    h.constants.push_back(s.constants.at(i));
                }
                out.push_back(std::move(h));
            }
        }
        return out;
    }
    int run(std::vector<PgHand>& statements, HandValues& v, Totals* t, bool) override {
        int rows = 0;
        std::vector<std::string> texts;
        std::vector<const char*> values;
        std::string savepoint; // the last one this operation took
        for (PgHand& h : statements) {
            if (h.statement < 0) {
                fronts.push_back(h.text);
                if (h.text.compare(0, 10, "SAVEPOINT ") == 0) savepoint = h.text.substr(10);
                continue;
            }
            texts.clear();
            values.clear();
            for (size_t i = 0; i < h.roles.size(); ++i) {
                switch (h.roles[i]) {
                case HandStatement::OID: texts.push_back(std::to_string(v.oid)); break;
                case HandStatement::READ_SERIAL: texts.push_back(std::to_string(v.readSerial)); break;
                case HandStatement::NEXT_SERIAL: texts.push_back(std::to_string(v.nextSerial)); break;
                case HandStatement::SALARY: texts.push_back(realText(v.salary)); break;
                case HandStatement::AGE: texts.push_back(std::to_string(v.age)); break;
                case HandStatement::CONSTANT: texts.push_back(h.constants[i]); break;
                }
            }
            for (const std::string& text : texts) values.push_back(text.c_str());
            const int n = hand.run(h.statement, values, fronts);
            fronts.clear();
            if (hand.columnCount(h.statement) == 0) {
                if (n == 0) throw std::runtime_error("hand-run statement changed no row: " + h.text);
                continue;
            }
            for (int i = 0; i < n; ++i) {
                const LibpqRow row(hand, i);
                noteRow(h.columns, row, v);
                if (h.columns.whole()) {
                    h.columns.materialise(row, t);
                    ++rows;
                }
            }
        }
        if (!savepoint.empty()) fronts.push_back("RELEASE SAVEPOINT " + savepoint);
        return rows;
    }
    static std::string realText(double d) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.17g", d);
        return buffer;
    }

    LibpqHand hand;
    std::vector<std::string> fronts; // to go ahead of the next statement, in order
};

class ZorvPgStatementsBackend : public ZorvStatementsOver<ZorvPgBackend, PgHandRun> {
public:
    // `server`: where the scratch database's schema goes.
    ZorvPgStatementsBackend(const std::string& conninfo, const std::string& server, int queriedAge)
        : ZorvStatementsOver(conninfo) {
        traced = traceZorvStatements(new zorv::PgDatabase(freshPgSchema(server)), queriedAge);
        hand.reset(new PgHandRun(conninfo, traced));
    }
    std::unique_ptr<Backend> another() override { return std::unique_ptr<Backend>(new PgHandRun(conninfo, traced)); }
};

} // namespace

zorv::MetadataInitializer* roadMetadata() {
    static Lengths lengths;
    return &lengths;
}

std::unique_ptr<Backend> makeZorvBackend(const std::string& place, bool pg, zorv::Cache* prototype) {
    if (pg) return std::unique_ptr<Backend>(new ZorvPgBackend(place, prototype));
    return std::unique_ptr<Backend>(new ZorvSqliteBackend(place, prototype));
}

std::unique_ptr<Backend> makeZorvStatementsBackend(const std::string& place, const std::string& pgServer, int age) {
    if (!pgServer.empty()) return std::unique_ptr<Backend>(new ZorvPgStatementsBackend(place, pgServer, age));
    return std::unique_ptr<Backend>(new ZorvStatementsBackend(place, age));
}

} // namespace road
