// The road benchmark's work as hand-written libsqlite3 code would do it:
// statements prepared once, the same transactions as every other side, on a
// handle opened as zorv's SqliteDatabase opens its own (no mutex per call;
// a memory database shared by name through SQLite's memdb VFS), so neither
// side pays for a setting the other is spared.
#include <sqlite3.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "roadBackend.h"
#include "zorvsqlite/sqliteDatabase.h"

namespace road {

SqliteStatement::SqliteStatement(sqlite3* db, const char* text) {
    if (sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt); }

void SqliteStatement::run() {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error("statement failed");
}

sqlite3* openSqlite(const std::string& path) {
    static std::atomic<unsigned long> memories{0};
    const bool memory = path == ":memory:";
    const std::string name = memory ? "file:/road-memory-" + std::to_string(memories++) + "?vfs=memdb" : path;
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (memory ? SQLITE_OPEN_URI : 0);
    if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        throw std::runtime_error("cannot open " + path);
    }
    if (!memory) sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // A handle another one holds the write lock from waits for it as long.
    sqlite3_busy_timeout(db, zorv::SqliteDatabase::busyTimeoutMs);
    return db;
}

Totals sqliteTotals(sqlite3* db, const std::string& text) {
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

namespace {

const char* const rawSchema = "CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER NOT NULL);"
                              "CREATE TABLE employee(id INTEGER PRIMARY KEY REFERENCES person(id), salary REAL NOT NULL);";

bool exec(sqlite3* db, const char* text) {
    char* error = nullptr;
    if (sqlite3_exec(db, text, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
    return true;
}

class RawBackend : public HandWrittenBackend {
public:
    // A new database at `path`, or (`another`) a handle of its own on the
    // one there, whose transactions take the write lock at once: a read
    // transaction of WAL mode cannot take it later once another handle wrote.
    explicit RawBackend(const std::string& path, bool another = false)
        : path(path), db(openSqlite(path)), schema(another || exec(db, rawSchema)),
          beginTx(db, another ? "BEGIN IMMEDIATE" : "BEGIN"), commitTx(db, "COMMIT"),
          insertPerson(db, "INSERT INTO person(name, age) VALUES(?, ?)"),
          insertEmployee(db, "INSERT INTO employee(id, salary) VALUES(?, ?)"), select(db, selectOne),
          updateSalary(db, "UPDATE employee SET salary = ? WHERE id = ?"), byAge(db, selectByAge) {}
    // The statements are finalised after this: close_v2 waits for them.
    ~RawBackend() override { sqlite3_close_v2(db); }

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
    Totals stored() override { return sqliteTotals(db, "SELECT salary FROM employee"); }
    // Not on a memory database: a new handle on ":memory:" opens another one.
    std::unique_ptr<Backend> another() override {
        if (path == ":memory:") return nullptr;
        return std::unique_ptr<Backend>(new RawBackend(path, true));
    }

private:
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

    const std::string path;
    sqlite3* db;
    bool schema;
    SqliteStatement beginTx, commitTx, insertPerson, insertEmployee, select, updateSalary, byAge;
};

} // namespace

std::unique_ptr<Backend> makeRawBackend(const std::string& path) { return std::unique_ptr<Backend>(new RawBackend(path)); }

} // namespace road
