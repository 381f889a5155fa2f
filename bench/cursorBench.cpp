// What the Cursor layer costs over the bare SQLite API: a point select by
// primary key and a one-row insert, each run through zorv::Cursor and
// directly through a prepared statement reused by hand, on the same database
// in the same run. Each runs on a shared memory database and on a WAL file
// (synchronous=NORMAL, so the disk's flush time does not hide the
// difference). The program ends with the ratios cursor / direct of the median
// times; the goal is at most 1.25.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <sqlite3.h>
#include <unistd.h>

#include "ratioReporter.h"
#include "zorvcommon/metadataHolder.h"
#include "zorvdb/connection.h"
#include "zorvdb/cursor.h"
#include "zorvmeta/type.h"
#include "zorvsqlite/sqliteDatabase.h"

using namespace zorv;

namespace {

// Must match the upper bound of the recursive insert in Setup (i < 10000): the select loops wrap
// id through 1..tableRows, so a larger value would ask for rows that do not exist and mark the run
// as errored.
const long tableRows = 10000;
const std::string selectText = "SELECT name, qty FROM kv WHERE id = ?";
// The two insert sides write to separate tables, so each can count its ids up from 1 without
// hitting the other side's primary keys.
const std::string insertCursorText = "INSERT INTO ins_cursor(id, name, qty) VALUES(?, ?, ?)";
const std::string insertDirectText = "INSERT INTO ins_direct(id, name, qty) VALUES(?, ?, ?)";

// One database with a zorv connection and a bare handle on it.
struct Setup {
    // Members are built in declaration order, so db must stay declared before conn and raw, which
    // are both taken from it. synchronous is a per-connection setting, so it is set on the zorv
    // connection and on the bare handle alike.
    explicit Setup(const std::string& path) : db(path), conn(db.getConnection("bench")), raw(db.openHandle()) {
        *conn << "PRAGMA synchronous=NORMAL";
        sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        *conn << "CREATE TABLE kv(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);"
                 "CREATE TABLE ins_cursor(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);"
                 "CREATE TABLE ins_direct(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                 "INSERT INTO kv SELECT i, 'name ' || i, i * 3 FROM n";
    }
    // Only the bare handle is closed here; conn and then db are destroyed afterwards, in reverse
    // declaration order.
    ~Setup() { sqlite3_close(raw); }

    SqliteDatabase db;
    std::unique_ptr<Connection> conn;
    sqlite3* raw;
};

// The process id in the name keeps simultaneous runs on separate files; main calls this again at
// the end to remove the same path and its -wal and -shm files.
std::string filePath() {
    const std::string name = "zorv_cursor_bench_" + std::to_string(getpid()) + ".db";
    return (std::filesystem::temp_directory_path() / name).string();
}

// Both statics are built in order on the first call, whichever kind is asked for, and each
// database is then shared by every benchmark and repetition, so inserted rows pile up across runs.
Setup& setupFor(bool file) {
    static Setup memory(":memory:");
    static Setup onDisk(filePath());
    return file ? onDisk : memory;
}

const Type& longType() { return TypeDesc<long>::getType(); }
const Type& stringType() { return TypeDesc<std::string>::getType(); }
const MetadataHolder& noMeta() { return MetadataHolder::emptyMeta; }

void pointSelectCursor(benchmark::State& state, bool file) {
    Connection& conn = *setupFor(file).conn;
    long id = 0, qty = 0;
    std::string name;
    for (auto _ : state) {
        // Starting from 0, the first pass gives 1; once id reaches 10000, 10000 % 10000 + 1 gives
        // 1 again.
        id = id % tableRows + 1;
        // A cursor is fetched by text and handed back with returnCursor on every pass, so the
        // timing includes that lookup and the binding of three parameters by address.
        Cursor* c = conn.sql(selectText);
        c->addInParam(1, &id, longType(), noMeta());
        c->addOutParam(1, &name, stringType(), noMeta());
        c->addOutParam(2, &qty, longType(), noMeta());
        c->execute();
        // A missing row marks the benchmark as errored, but the cursor is still handed back below.
        if (!c->fetchNext()) state.SkipWithError("row missing");
        conn.returnCursor(c);
        benchmark::DoNotOptimize(qty);
    }
}

void pointSelectDirect(benchmark::State& state, bool file) {
    sqlite3* raw = setupFor(file).raw;
    sqlite3_stmt* stmt = nullptr;
    // Prepared once, outside the timed loop, so each pass pays only for bind, step, read and
    // reset.
    sqlite3_prepare_v2(raw, selectText.c_str(), -1, &stmt, nullptr);
    long id = 0, qty = 0;
    std::string name;
    for (auto _ : state) {
        id = id % tableRows + 1;
        sqlite3_bind_int64(stmt, 1, id);
        if (int rc = sqlite3_step(stmt); rc != SQLITE_ROW) state.SkipWithError(sqlite3_errstr(rc));
        // The text is copied into name to match what the cursor side's output parameter receives;
        // taking the length from column_bytes avoids a strlen.
        name.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                    static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
        qty = sqlite3_column_int64(stmt, 1);
        // The reset makes the statement runnable for the next bind; id is bound again on every
        // pass anyway.
        sqlite3_reset(stmt);
        benchmark::DoNotOptimize(qty);
    }
    sqlite3_finalize(stmt);
}

void insertCursor(benchmark::State& state, bool file) {
    Connection& conn = *setupFor(file).conn;
    // One counter per database, indexed by file. It is static, so later runs of this function keep
    // counting up instead of reusing ids already in ins_cursor.
    static long nextId[2] = {0, 0};
    long& id = nextId[file];
    const std::string name = "inserted row";
    long qty = 5;
    for (auto _ : state) {
        ++id;
        Cursor* c = conn.sql(insertCursorText);
        c->addInParam(1, &id, longType(), noMeta());
        c->addInParam(2, &name, stringType(), noMeta());
        c->addInParam(3, &qty, longType(), noMeta());
        c->execute();
        conn.returnCursor(c);
    }
}

void insertDirect(benchmark::State& state, bool file) {
    sqlite3* raw = setupFor(file).raw;
    static long nextId[2] = {0, 0};
    long& id = nextId[file];
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, insertDirectText.c_str(), -1, &stmt, nullptr);
    const std::string name = "inserted row";
    long qty = 5;
    for (auto _ : state) {
        ++id;
        sqlite3_bind_int64(stmt, 1, id);
        // SQLITE_STATIC does not copy the text; name lives until the function returns, which is
        // after finalize.
        sqlite3_bind_text(stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 3, qty);
        if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(raw));
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
}

} // namespace

int main(int argc, char** argv) {
    // Pairs run next to each other so both sides see the same machine state.
    for (bool file : {false, true}) {
        // The ratio loop below rebuilds these same names, so the op/kind/side pattern must stay in
        // step with printRatio.
        const std::string k = file ? "file" : "memory";
        // RegisterBenchmark forwards the extra argument, so file reaches each function as its bool
        // parameter.
        benchmark::RegisterBenchmark(("point_select/" + k + "/direct").c_str(), pointSelectDirect, file);
        benchmark::RegisterBenchmark(("point_select/" + k + "/cursor").c_str(), pointSelectCursor, file);
        benchmark::RegisterBenchmark(("insert/" + k + "/direct").c_str(), insertDirect, file);
        benchmark::RegisterBenchmark(("insert/" + k + "/cursor").c_str(), insertCursor, file);
    }
    benchmark::Initialize(&argc, argv);
    zorvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\ncursor / direct (median real time; goal <= 1.25)\n");
    for (const char* kind : {"memory", "file"})
        for (const char* op : {"point_select", "insert"}) {
            const std::string base = std::string(op) + "/" + kind;
            reporter.printRatio(base, base + "/cursor", base + "/direct");
        }
    benchmark::Shutdown();
    // filePath gives the same name again because the process id has not changed.
    std::filesystem::remove(filePath());
    std::filesystem::remove(filePath() + "-wal");
    std::filesystem::remove(filePath() + "-shm");
    return 0;
}
