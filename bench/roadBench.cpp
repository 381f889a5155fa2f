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
//   W3_update_8threads
//               W3 from 8 threads at once, each on a connection of its own
//               (with zorv its own CachedConnection, as an application gives
//               each of its threads) and raising objects of its own; in a
//               WAL file and on PostgreSQL only (a new handle on a memory
//               database opens another one), and not through SOCI nor the
//               cache variants (see addZorv). Its time
//               per operation is the run's real time over all the threads'
//               operations: the inverse of the throughput. On SQLite the
//               threads take turns at the write lock (every side waits for
//               it with the same busy timeout), 20,000 raises each.
// Every workload checks what it got (counts and sums against the expected
// state); a wrong answer marks the benchmark failed and the program exits 1.
//
// Rounds: every round runs every benchmark once, the contenders of a
// workload one after the other in an order turned by one each round, so
// that a machine's slow minute weighs on every contender alike. Rounds
// default to 5 (--benchmark_repetitions=N asks for N). The program ends with
// each contender's fastest, median and slowest run per workload, and the
// ratios of the median real times zorv / raw, zorv / soci, soci / raw,
// zorv / zorv-sql and zorv-sql / raw, each with the lowest and highest ratio
// of one round's pair.
//
// PostgreSQL: every run on a loaded database starts from its tables as the
// load left them (rewritten, vacuumed and analyzed, untimed, after runs that
// wrote), and the server's autovacuum leaves them alone (see settle).
//
// SQLite: every side opens its handles in multi-thread mode (no mutex per
// call), and a memory database as zorv's SqliteDatabase opens its own, one
// shared by name through SQLite's memdb VFS (roadSqlite.cpp).
//
// zorv-sql runs, for W2 to W5 and W3 from threads, the very statements zorv runs, as zorv's SQL
// log shows them for one load, raise and query on a scratch database of the
// same driver (printed when it starts), prepared once and hand-run through
// libsqlite3 or libpq with zorv's transactions, filling the same objects:
// zorv / zorv-sql is the cost of the library's own code, and zorv-sql / raw
// that of zorv's schema and statements (roadZorv.cpp). W1 is left out: its
// ids come from blocks zorv draws ahead.
//
// Instruction counts: ZORV_BENCH_ITERATIONS=N runs every workload exactly N
// times (one round unless asked otherwise), so two runs under callgrind
// with different N give the instructions of one operation by their
// difference, free of the setup's.
//
// Other caches: addZorv(label, factory) in main adds a zorv variant
// whose CachedDatabase uses another cache prototype (made anew for each
// database); all its workloads are reported against raw as well.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "ratioReporter.h"
#include "roadBackend.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/zorv.h"
#include "zorvcommon/logWriter.h"

namespace road {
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
constexpr int workerThreads = 8; // of the threaded workload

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
    std::string place;         // where the database lives (placeFor)
    bool pg = false;           // on the PostgreSQL server
    bool written = false;      // a run changed rows since the tables were last settled
};

// Dropped by main before the library shuts down.
std::map<std::string, Loaded> loadedDatabases;

Loaded& loaded(const std::string& key, const BackendFactory& make, const Storage& storage) {
    Loaded& l = loadedDatabases[key + "/" + storage.label];
    if (l.backend) return l;
    const std::string place = placeFor(storage, key);
    l.place = place;
    l.pg = storage.kind == Kind::PG;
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
    if (l.pg) vacuumPgSchema(place);
    l.order.resize(l.rows.size());
    for (size_t i = 0; i < l.order.size(); ++i) l.order[i] = i;
    std::shuffle(l.order.begin(), l.order.end(), std::mt19937(42));
    return l;
}

// Every run on a loaded PostgreSQL database starts from its tables as the
// load left them (settled by vacuumPgSchema, untimed): the old row versions
// of the last runs' updates are gone and take no pages. Else a run would pay
// for what the runs before it wrote: zorv's raise leaves a dead version of a
// row in two tables, the hand-written one in one, and a contender with more
// iterations more of them; W4's scans read them all, until the server's
// autovacuum (every minute) took them away between one run and another.
void settle(Loaded& l) {
    if (!l.pg || !l.written) return;
    vacuumPgSchema(l.place, true);
    l.written = false;
}

std::atomic<bool> failed{false}; // set by any benchmark's threads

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
        settle(l);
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
        settle(l);
        l.written = true;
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

// Where a benchmark's threads wait until all of them got there.
class Gate {
public:
    void pass(int threads) {
        std::unique_lock<std::mutex> hold(lock);
        const unsigned long mine = generation;
        if (++arrived == threads) {
            arrived = 0;
            ++generation;
            opened.notify_all();
        } else {
            opened.wait(hold, [&] { return generation != mine; });
        }
    }

private:
    std::mutex lock;
    std::condition_variable opened;
    int arrived = 0;            // guarded by lock
    unsigned long generation = 0; // guarded by lock
};

std::mutex setupLock; // the threads of a threaded workload make their connections one at a time
Gate committed;        // passed by every thread of a threaded workload once its work is committed

// W3 on thread state.thread_index() of state.threads(), on a connection of
// its own to the contender's loaded database: thread k raises the objects
// at positions k, k + threads, ... of the random order, so no thread waits
// for another's rows, every 1,000 of its raises a transaction. A failure
// lets the thread's remaining iterations pass (the threads meet at the
// loop's end); once all have committed, thread 0 checks the stored state.
void w3Threads(benchmark::State& state, const BackendFactory& make, const Storage& storage, const std::string& key) {
    Loaded* l = nullptr;
    std::unique_ptr<Backend> mine;
    std::string error;
    {
        const std::lock_guard<std::mutex> hold(setupLock);
        try {
            l = &loaded(key, make, storage);
            settle(*l); // by the first thread here, before any thread begins
            mine = l->backend->another();
            if (!mine) error = "no connection of its own for another thread";
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    const size_t threads = static_cast<size_t>(state.threads()), k = static_cast<size_t>(state.thread_index());
    size_t i = 0;
    bool open = false; // a transaction begun (lazily: on SQLite the begin may wait for the write lock)
    for (auto _ : state) {
        if (!error.empty()) continue;
        try {
            if (!open) {
                mine->begin();
                open = true;
            }
            Row& r = l->rows[l->order[(i * threads + k) % l->order.size()]];
            mine->raise(r.id);
            r.salary += 1;
            if (++i % opsPerTransaction == 0) {
                open = false;
                mine->commit();
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    try {
        if (open && error.empty()) mine->commit();
    } catch (const std::exception& e) {
        error = e.what();
    }
    mine.reset(); // an unfinished transaction rolls back
    committed.pass(state.threads());
    if (k == 0 && l != nullptr) l->written = true;
    if (k == 0 && l != nullptr && error.empty()) {
        try {
            Totals got = l->backend->stored(), want = expectedOf(l->rows);
            got.nameLengths = want.nameLengths;
            got.ages = want.ages;
            if (!(got == want)) error = "stored salaries differ from the expected ones";
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (!error.empty()) fail(state, error);
}

void w4Query(benchmark::State& state, Loaded& l) {
    Totals wantOne;
    for (const Row& r : l.rows)
        if (r.age == queriedAge) wantOne.add(r.name, r.age, r.salary);
    const AllocationReport report(state);
    try {
        settle(l);
        timed(state, *l.backend, 1, [&](long) {
            Totals got;
            l.backend->query(queriedAge, got);
            if (!(got == wantOne)) throw std::runtime_error("the query's objects differ from the expected ones");
        });
    } catch (const std::exception& e) {
        fail(state, e.what());
    }
}

// One workload: W1 makes a database of its own for each run, the others
// work on the contender's loaded one; the threaded one from `threads`
// threads, each on a connection of its own to it.
struct Workload {
    const char* name;
    void (*run)(benchmark::State&, Loaded&); // null for W1 and the threaded one
    int threads;
};
const Workload workloads[] = {{"W1_insert", nullptr, 1},
                              {"W2_load", w2Load, 1},
                              {"W3_update", w3Raise, 1},
                              {"W4_query", w4Query, 1},
                              {"W5_hot", w5Hot, 1},
                              {"W3_update_8threads", nullptr, workerThreads}};

// One way of doing the work, on the storages and workloads it runs.
struct Contender {
    std::string label;
    BackendFactory make;
    std::function<bool(const Storage&, const Workload&)> runs;
    bool threads; // whether its backends give another thread a connection
};
std::vector<Contender> contenders;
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

// Raises per thread of the threaded workload on SQLite. Its writers take
// turns at the write lock, and SQLite's busy handler is no queue: a thread
// that commits begins again before a sleeping one wakes, so a thread may
// wait for most of the others' work. The run stays well inside the busy
// timeout thus (about a second), where the library's own iteration count
// could grow it past.
constexpr long sqliteRaisesPerThread = 20 * opsPerTransaction;

// Registers a workload, with its iterations fixed when so asked (or
// `iterations` when not 0); one of several threads timed by the real time
// (the CPU time would be the threads' sum).
template <class Run>
void registerWorkload(const std::string& name, Run run, int threads, long iterations = 0) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), run);
    if (fixedIterations() > 0)
        b->Iterations(fixedIterations());
    else if (iterations > 0)
        b->Iterations(iterations);
    if (threads > 1) b->Threads(threads)->UseRealTime();
}

// A way of doing the work, on `where` (every workload) or as `runs` says.
void addContender(const std::string& label, BackendFactory make, const std::vector<Storage>& where = storages(),
                  bool threads = true) {
    contenders.push_back({label, std::move(make),
                          [where](const Storage& storage, const Workload&) {
                              for (const Storage& s : where)
                                  if (s.kind == storage.kind) return true;
                              return false;
                          },
                          threads});
}

// A zorv variant over another cache prototype (made anew for each database).
// Only the void cache runs W3 from threads: the other threads' connections
// change rows that a cache keeping objects between uses (ARC, LRU) holds on
// the variant's own connection, whose later runs would read them stale and
// have their writes of them refused.
void addZorv(const std::string& label, std::function<zorv::Cache*()> prototype) {
    if (label != "zorv") zorvVariants.push_back(label);
    addContender(
        label,
        [prototype](const Storage& storage, const std::string& place) {
            return makeZorvBackend(place, storage.kind == Kind::PG, prototype());
        },
        storages(), label == "zorv");
}

// zorv's own statements run by hand: every workload but the inserts (whose
// ids come from blocks zorv draws ahead).
void addZorvStatements() {
    contenders.push_back({"zorv-sql",
                          [](const Storage& storage, const std::string& place) {
                              return makeZorvStatementsBackend(place, storage.kind == Kind::PG ? pgServer() : "",
                                                               queriedAge);
                          },
                          [](const Storage&, const Workload& w) { return w.run != nullptr || w.threads > 1; }, true});
}

// One round: every workload on every storage, each run once by every
// contender, the contenders in an order turned by one each round, so that
// no contender always runs first or after the same one, and each round's
// runs of a workload lie close together in time.
void registerRound(int round) {
    benchmark::ClearRegisteredBenchmarks();
    for (const Storage& storage : storages())
        for (const Workload& w : workloads) {
            std::vector<const Contender*> here;
            if (w.threads > 1 && storage.kind == Kind::MEMORY) continue;
            for (const Contender& c : contenders)
                if (c.runs(storage, w) && (w.threads == 1 || c.threads)) here.push_back(&c);
            for (size_t k = 0; k < here.size(); ++k) {
                const Contender& c = *here[(k + static_cast<size_t>(round)) % here.size()];
                const std::string name = std::string(w.name) + "/" + c.label + "/" + storage.label;
                const BackendFactory make = c.make;
                const std::string label = c.label;
                if (w.threads > 1)
                    registerWorkload(name, [=](benchmark::State& s) { w3Threads(s, make, storage, label); }, w.threads,
                                     storage.kind == Kind::PG ? 0 : sqliteRaisesPerThread);
                else if (w.run == nullptr)
                    registerWorkload(name, [=](benchmark::State& s) { w1Insert(s, make, storage, label); }, 1);
                else
                    registerWorkload(name, [=](benchmark::State& s) { w.run(s, loaded(label, make, storage)); }, 1);
            }
        }
}

bool has(const std::string& label) {
    for (const Contender& c : contenders)
        if (c.label == label) return true;
    return false;
}

// Per workload, each contender's fastest, median and slowest run (real
// time per operation) and the spread of its runs (slowest over fastest).
void printSpreads(const zorvbench::RatioReporter& reporter) {
    std::printf("\nReal time per operation over the rounds: min / median / max, spread (max / min - 1)\n");
    for (const Storage& storage : storages())
        for (const Workload& w : workloads)
            for (const Contender& c : contenders) {
                const std::string name = std::string(w.name) + "/" + c.label + "/" + storage.label;
                double low = 0, middle = 0, high = 0;
                if (!reporter.spread(name, low, middle, high)) continue;
                std::printf("  %-36s %10.0f %10.0f %10.0f ns  %5.1f %%\n", name.c_str(), low, middle, high,
                            100 * (high / low - 1));
            }
}

void printRatios(const zorvbench::RatioReporter& reporter) {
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
        std::string lines;
        for (const Storage& storage : storages())
            for (const Workload& w : workloads) {
                const std::string tail = std::string("/") + storage.label;
                const std::string line = reporter.ratioLine(std::string(w.name) + tail, w.name + ("/" + pair.first + tail),
                                                            w.name + ("/" + pair.second + tail));
                if (!line.empty()) lines += line + "\n";
            }
        if (!lines.empty())
            std::printf("\n%s / %s (ratio of the median real times; [lowest, highest] of the rounds' pairs)\n%s",
                        pair.first.c_str(), pair.second.c_str(), lines.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    zorv::Zorv::init(roadMetadata(), zorv::LogWriter::ERROR, 0, "");

    if (pgServer().empty())
        std::printf("PostgreSQL benchmarks skipped: no server configured (set ZORV_PG to a libpq connection string; "
                    "scripts/pgserver.sh starts a throwaway server).\n");
    // Hand-written libsqlite3 code on SQLite, libpq code on PostgreSQL.
    addContender("raw", [](const Storage& storage, const std::string& place) {
        if (storage.kind == Kind::PG) return makeLibpqBackend(place);
        return makeRawBackend(place);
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
        addContender(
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
            sociStorages, false);
    addZorv("zorv", [] { return new zorv::VoidCache(); });
    addZorvStatements();
    // The same with objects kept between uses in a multi-threaded ARC cache.
    addZorv("zorv-arc", [] {
        return new zorv::ArcCache<zorv::ArcCacheHashMap>(zorv::cacheValueMin, 1L << 40, zorv::Strategy::lazy);
    });
    // And in a multi-threaded LRU cache.
    addZorv("zorv-lru", [] {
        return new zorv::LruCache<zorv::LruCacheHashMap>(zorv::cacheValueMin, 1L << 40, zorv::Strategy::lazy);
    });

    // Five rounds unless asked otherwise (--benchmark_repetitions=N asks
    // for N), so the ratios are of medians; one when counting instructions.
    // Each round runs every benchmark once: the library's own repetitions
    // would run one contender's back to back.
    int rounds = fixedIterations() > 0 ? 1 : 5;
    std::vector<char*> args;
    const std::string repetitionsFlag = "--benchmark_repetitions=";
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], repetitionsFlag.c_str(), repetitionsFlag.size()) == 0)
            rounds = std::max(1, std::atoi(argv[i] + repetitionsFlag.size()));
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    zorvbench::RatioReporter reporter;
    for (int round = 0; round < rounds; ++round) {
        std::printf("\nRound %d of %d\n", round + 1, rounds);
        registerRound(round);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    printSpreads(reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    loadedDatabases.clear();
    removeDatabases();
    if (failed) std::printf("\nSOME WORKLOAD GAVE A WRONG ANSWER\n");
    return failed ? 1 : 0;
}
