// The ARC cache at scale, at the application's API (DbPtr<T>::read() on a
// CachedConnection), beside the code a user would write instead. Objects are
// Employee : Person : OidObject (name EString, age ENumber<int>, salary
// ENumber<double>), stored in a SQLite WAL file.
//
//   heap per object   N objects read into an ARC cache with no limit: the
//                     heap this adds per object, and the heap of the same
//                     objects loaded without any cache (kept in a vector);
//                     their difference is what the cache adds. Measured by
//                     this program's operator new (live bytes, by the
//                     blocks' usable sizes; the library's allocations but not
//                     SQLite's) and by mallinfo2 (everything in use)
//   Hit/<side>/<N>    one read of a resident object per iteration, ids in a
//                     fixed random order of all N: zorv-arc reads through
//                     DbPtr<Employee>::read() with all N objects in the ARC
//                     cache, each read once since it was loaded (so on the
//                     policy's frequent side), map looks the row up in a
//                     std::mutex-guarded std::unordered_map<id, Row> of N rows
//   Zipf/<side>/<N>   one read per iteration of an id drawn by Zipf(0.99)
//                     over the N objects (ranks spread over the ids by a fixed
//                     permutation): zorv-arc through DbPtr<Employee>::read()
//                     with an ARC cache of N / 10 objects (warmed up first),
//                     sqlite by a hand-written prepared statement of
//                     libsqlite3 on a handle of the same WAL file, opened as
//                     the library opens its handles (SQLITE_OPEN_NOMUTEX), no
//                     cache. Both sides read in transactions of 1,000 reads.
//
// Sizes: the heap at 100,000 objects (one of the hits' sizes), the hits at
// 100,000 and 1,000,000, the Zipf reads at 10,000, 100,000 and 1,000,000.
// --quick: the heap and the hits at 10,000, Zipf at 1,000 and 10,000, fewer
// and shorter repetitions (a smoke run of a few seconds). --hits-at=N: the
// heap and the hits at N alone, with the full repetitions (to follow the hit
// at one size). --zipf-at=N: the Zipf reads at N alone, with the full
// repetitions (to follow the miss at one size, e.g. under a cache
// simulator). The 1,000,000 runs take about 2 GB.
//
// The two sides of a comparison run interleaved, repetition by repetition
// (9, or 3 with --quick), each repetition its own benchmark run of the same
// name, and the program ends each size with the ratio of their medians and
// the range of the ratios of the repetitions' pairs, of real times and (for
// shared machines, where a run may wait for a core) of CPU times. Every read checks what
// it got (salary sums against the stored ones); a wrong answer marks the
// benchmark failed and the program exits 1.
//
// ZORV_BENCH_ITERATIONS=N runs every benchmark run for exactly N reads
// instead of a minimum time, so that two builds read the same ids: under a
// cache simulator their counts per read compare exactly.
//
// The program also prints the sizes of the cache's and the objects' parts.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "ratioReporter.h"
#include "roadModel.h"
#include "zorv/cache/arc/arcCacheItem.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/lru/lruCacheItem.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/dbPtr.h"
#include "zorv/persIdentification.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/metadataInitializer.h"
#include "zorvsqlite/sqliteDatabase.h"

namespace {
// Live bytes of operator new's blocks (their usable sizes), the library's
// included: the replacement below serves the whole program.
std::atomic<long> liveBytes{0};

void* counted(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    liveBytes.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void uncount(void* p) {
    if (p != nullptr) liveBytes.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
} // namespace

// These replacements pair malloc with free by construction; GCC, seeing a
// free inside an operator delete, takes it for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return counted(std::malloc(size != 0 ? size : 1)); }
void* operator new[](std::size_t size) { return counted(std::malloc(size != 0 ? size : 1)); }
void operator delete(void* p) noexcept { uncount(p); }
void operator delete[](void* p) noexcept { uncount(p); }
void operator delete(void* p, std::size_t) noexcept { uncount(p); }
void operator delete[](void* p, std::size_t) noexcept { uncount(p); }
// Over-aligned types (the policy caches' entries) come through these.
void* operator new(std::size_t size, std::align_val_t align) {
    const std::size_t a = static_cast<std::size_t>(align);
    return counted(std::aligned_alloc(a, size != 0 ? (size + a - 1) / a * a : a));
}
void operator delete(void* p, std::align_val_t) noexcept { uncount(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncount(p); }
#pragma GCC diagnostic pop

namespace {

using road::Employee;
using namespace zorv;

// The sizes of one run.
struct Sizes {
    long heap;
    std::vector<long> hits;
    std::vector<long> zipf;
    int repetitions;
    double minTime; // seconds per benchmark run
};
const Sizes fullSizes = {100000, {100000, 1000000}, {10000, 100000, 1000000}, 9, 0.3};
const Sizes quickSizes = {10000, {10000}, {1000, 10000}, 3, 0.02};
Sizes oneSize; // --hits-at

constexpr int readsPerTransaction = 1000;
constexpr size_t zipfDraws = 1 << 20;
constexpr double zipfSkew = 0.99;

double salaryOf(long i) { return 1000.0 + static_cast<double>(i); }

bool failed = false;

void fail(benchmark::State& state, const std::string& what) {
    failed = true;
    state.SkipWithError(what.c_str());
}

// Heap in use: live bytes of operator new, and everything malloc hands out.
struct Heap {
    long newBytes;
    long mallocBytes;
    static Heap now() {
        const struct mallinfo2 m = mallinfo2();
        return Heap{liveBytes.load(), static_cast<long>(m.uordblks + m.hblkhd)};
    }
};

// ---- the stored objects ---------------------------------------------------

std::string freshPath(long n) {
    static const std::filesystem::path dir = [] {
        std::filesystem::path d =
            std::filesystem::temp_directory_path() / ("zorv-cache-scale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    const std::string path = (dir / ("employees-" + std::to_string(n) + ".db")).string();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    return path;
}

void removeFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(
        std::filesystem::temp_directory_path() / ("zorv-cache-scale-" + std::to_string(::getpid())), ignored);
}

// A WAL file holding n employees, their ids (position i holds employee i)
// and a fixed random order of the positions.
struct Stored {
    std::string path;
    std::vector<unsigned long> ids;
    std::vector<size_t> order;

    explicit Stored(long n) : path(freshPath(n)) {
        SqliteDatabase db(path);
        std::unique_ptr<Connection> conn(db.getConnection("fill"));
        for (const std::string& s : ScriptsGenerator::getDbCreateScript(conn->getDriver())) conn->sqlNonQuery(s);
        conn->setAutoCommit(false);
        for (long i = 0; i < n; ++i) {
            Employee e;
            e.name = "employee " + std::to_string(i);
            e.age = static_cast<int>(20 + i % 10);
            e.salary = salaryOf(i);
            PersIdentification id(TypeDesc<Employee>::getType());
            id.initIdentity(*conn, e);
            id.insert(*conn, e);
            ids.push_back(id.getOid().get());
            if ((i + 1) % 10000 == 0) conn->commit();
        }
        conn->commit();
        order.resize(ids.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(42));
    }
};

// zorv over the stored file with an ARC cache of at most maxObjects objects.
struct ZorvSide {
    CachedDatabase db;
    std::unique_ptr<CachedConnection> conn;
    size_t next = 0; // the next read's place in its sequence

    ZorvSide(const Stored& stored, long maxObjects)
        : db(new SqliteDatabase(stored.path),
             new ArcCache<ArcCacheHashMap>(cacheValueMin, maxObjects, Strategy::lazy)),
          conn(db.getCachedConnection("scale")) {
        conn->setAutoCommit(false);
    }
    double read(unsigned long id) {
        DbPtr<Employee> p(conn.get(), OidType(id));
        CachePtr<const Employee> e = p.read();
        return e->salary.get();
    }
};

// Reads the positions of `sequence` from `side.next` on, one per iteration,
// in transactions of readsPerTransaction (commit() ends one), and checks the
// salaries read.
template <class Side, class Commit>
void readSequence(benchmark::State& state, Side& side, const Stored& stored, const std::vector<size_t>& sequence,
                  Commit commit) {
    double got = 0, want = 0;
    size_t i = side.next;
    long reads = 0;
    try {
        for (auto _ : state) {
            const size_t k = sequence[i];
            if (++i == sequence.size()) i = 0;
            got += side.read(stored.ids[k]);
            want += salaryOf(static_cast<long>(k));
            if (++reads % readsPerTransaction == 0) commit();
        }
        commit();
    } catch (const std::exception& e) {
        fail(state, e.what());
    }
    side.next = i;
    if (got != want) fail(state, "the salaries read differ from the stored ones");
}

// ---- heap per object --------------------------------------------------------

// Heap per object of n objects loaded without a cache, kept in a vector
// whose own storage is made beforehand.
Heap objectHeap(const Stored& stored) {
    SqliteDatabase db(stored.path);
    std::unique_ptr<Connection> conn(db.getConnection("objects"));
    conn->setAutoCommit(false);
    std::vector<std::unique_ptr<DatabaseObject>> objects;
    objects.reserve(stored.ids.size());
    const Heap before = Heap::now();
    for (size_t k : stored.order)
        objects.emplace_back(PersIdentification(TypeDesc<Employee>::getType(), OidType(stored.ids[k]), false)
                                 .load(*conn, false, false));
    const Heap after = Heap::now();
    conn->commit();
    const long n = static_cast<long>(stored.ids.size());
    return Heap{(after.newBytes - before.newBytes) / n, (after.mallocBytes - before.mallocBytes) / n};
}

// Reads every stored object into the side's cache in the random order;
// returns the heap this added per object.
Heap fill(ZorvSide& side, const Stored& stored) {
    const Heap before = Heap::now();
    long reads = 0;
    for (size_t k : stored.order) {
        if (side.read(stored.ids[k]) != salaryOf(static_cast<long>(k))) {
            failed = true;
            std::printf("FILL READ A WRONG SALARY\n");
        }
        if (++reads % readsPerTransaction == 0) side.conn->commit();
    }
    side.conn->commit();
    const Heap after = Heap::now();
    const long n = static_cast<long>(stored.ids.size());
    return Heap{(after.newBytes - before.newBytes) / n, (after.mallocBytes - before.mallocBytes) / n};
}

// ---- hits --------------------------------------------------------------------

// What a user keeps of an employee in a map of their own.
struct Row {
    std::string name;
    int age;
    double salary;
};

// The code a user would write instead of a cache of resident objects.
struct MapSide {
    std::mutex m;
    std::unordered_map<unsigned long, Row> rows;
    size_t next = 0;

    explicit MapSide(const Stored& stored) {
        for (size_t i = 0; i < stored.ids.size(); ++i)
            rows.emplace(stored.ids[i], Row{"employee " + std::to_string(i), static_cast<int>(20 + i % 10),
                                            salaryOf(static_cast<long>(i))});
    }
    double read(unsigned long id) {
        std::lock_guard<std::mutex> l(m);
        return rows.find(id)->second.salary;
    }
};

// ---- Zipf reads -------------------------------------------------------------

// zipfDraws positions drawn by Zipf(zipfSkew) over n: rank r (from 0) with
// probability proportional to 1 / (r + 1)^zipfSkew, ranks spread over the
// positions by a fixed permutation.
std::vector<size_t> zipfSequence(long n) {
    std::vector<double> cumulative(static_cast<size_t>(n));
    double sum = 0;
    for (long r = 0; r < n; ++r) cumulative[static_cast<size_t>(r)] = sum += 1.0 / std::pow(r + 1.0, zipfSkew);
    std::vector<size_t> positionOfRank(static_cast<size_t>(n));
    for (size_t i = 0; i < positionOfRank.size(); ++i) positionOfRank[i] = i;
    std::shuffle(positionOfRank.begin(), positionOfRank.end(), std::mt19937(7));
    std::mt19937_64 random(99);
    std::uniform_real_distribution<double> uniform(0, sum);
    std::vector<size_t> draws(zipfDraws);
    for (size_t& d : draws) {
        const size_t rank = static_cast<size_t>(
            std::lower_bound(cumulative.begin(), cumulative.end(), uniform(random)) - cumulative.begin());
        d = positionOfRank[std::min(rank, positionOfRank.size() - 1)];
    }
    return draws;
}

// The share of draws that fall on the most frequent tenth of the positions:
// the hits of an ideal static cache of that size.
double topTenthShare(const std::vector<size_t>& draws, long n) {
    std::vector<long> counts(static_cast<size_t>(n));
    for (size_t d : draws) ++counts[d];
    std::sort(counts.begin(), counts.end(), [](long a, long b) { return a > b; });
    long top = 0;
    for (long i = 0; i < n / 10; ++i) top += counts[static_cast<size_t>(i)];
    return static_cast<double>(top) / static_cast<double>(draws.size());
}

// Hand-written libsqlite3 loads of the same file: a prepared statement, no
// cache, a handle opened as the library opens its own.
class SqliteSide {
public:
    explicit SqliteSide(const Stored& stored) {
        if (sqlite3_open_v2(stored.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK)
            throw std::runtime_error("cannot open " + stored.path);
        sqlite3_busy_timeout(db, 5000);
        select = prepare(selectText());
        beginTx = prepare("BEGIN");
        commitTx = prepare("COMMIT");
    }
    ~SqliteSide() {
        for (sqlite3_stmt* s : {select, beginTx, commitTx}) sqlite3_finalize(s);
        sqlite3_close_v2(db);
    }
    SqliteSide(const SqliteSide&) = delete;
    SqliteSide& operator=(const SqliteSide&) = delete;

    void begin() { run(beginTx); }
    void commit() {
        if (!sqlite3_get_autocommit(db)) run(commitTx);
    }
    // The row a hand-written program makes of an employee.
    double read(unsigned long id) {
        sqlite3_bind_int64(select, 1, static_cast<sqlite3_int64>(id));
        if (sqlite3_step(select) != SQLITE_ROW) {
            sqlite3_reset(select);
            throw std::runtime_error("employee " + std::to_string(id) + " missing");
        }
        Row r;
        r.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                      static_cast<size_t>(sqlite3_column_bytes(select, 0)));
        r.age = sqlite3_column_int(select, 1);
        r.salary = sqlite3_column_double(select, 2);
        sqlite3_reset(select);
        benchmark::DoNotOptimize(r);
        return r.salary;
    }

    size_t next = 0;

private:
    // The employee by id, as a hand-written program would ask for it from
    // the library's tables.
    static std::string selectText() {
        return "SELECT p.name, p.age, e.salary FROM Person p JOIN Employee e ON e.OID = p.OID WHERE p.OID = ?";
    }
    sqlite3_stmt* prepare(const std::string& text) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v3(db, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
        return s;
    }
    static void run(sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE) throw std::runtime_error("statement failed");
    }

    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* beginTx = nullptr;
    sqlite3_stmt* commitTx = nullptr;
};

// ---- running -----------------------------------------------------------------

const Sizes* sizes = &fullSizes;

// Registers `first` and `second` under their names, interleaved repetition
// by repetition (the order alternating), runs them and forgets them.
template <class First, class Second>
void runInterleaved(zorvbench::RatioReporter& reporter, const std::string& firstName, First first,
                    const std::string& secondName, Second second) {
    const char* fixed = std::getenv("ZORV_BENCH_ITERATIONS");
    const long iterations = fixed != nullptr ? std::atol(fixed) : 0;
    auto add = [&](const std::string& name, auto run) {
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), run)->UseRealTime();
        if (iterations > 0)
            b->Iterations(iterations);
        else
            b->MinTime(sizes->minTime);
    };
    for (int r = 0; r < sizes->repetitions; ++r) {
        if (r % 2 == 0) {
            add(firstName, first);
            add(secondName, second);
        } else {
            add(secondName, second);
            add(firstName, first);
        }
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::ClearRegisteredBenchmarks();
}

std::vector<std::string> summary; // printed at the end

void note(const char* format, double a, double b = 0, double c = 0) {
    char line[256];
    std::snprintf(line, sizeof line, format, a, b, c);
    std::printf("%s\n", line);
    summary.push_back(line);
}

void printRatio(const zorvbench::RatioReporter& reporter, const std::string& label, const std::string& numerator,
                const std::string& denominator) {
    for (bool cpu : {false, true}) {
        const std::string line = reporter.ratioLine(label + (cpu ? " (CPU)" : ""), numerator, denominator, cpu);
        if (line.empty()) continue;
        std::printf("%s\n", line.c_str());
        summary.push_back(line);
    }
}

void hitsAt(zorvbench::RatioReporter& reporter, long n) {
    Stored stored(n);
    const Heap objectCost = n == sizes->heap ? objectHeap(stored) : Heap{0, 0};
    std::unique_ptr<ZorvSide> zorvSide(new ZorvSide(stored, 1L << 40));
    const Heap perObject = fill(*zorvSide, stored);
    if (n == sizes->heap) {
        note("heap per object at %.0f objects, operator new: object %.0f B, cache adds %.0f B", static_cast<double>(n),
             static_cast<double>(objectCost.newBytes), static_cast<double>(perObject.newBytes - objectCost.newBytes));
        note("heap per object at %.0f objects, mallinfo2:    object %.0f B, cache adds %.0f B", static_cast<double>(n),
             static_cast<double>(objectCost.mallocBytes),
             static_cast<double>(perObject.mallocBytes - objectCost.mallocBytes));
    } else {
        note("heap per cached object at %.0f objects (object included): operator new %.0f B, mallinfo2 %.0f B",
             static_cast<double>(n), static_cast<double>(perObject.newBytes),
             static_cast<double>(perObject.mallocBytes));
    }
    // Every object read once more before the timing: ARC moves an object
    // to its frequent side at its first hit, which relinks it; the runs
    // measure the hits after that.
    for (size_t k : stored.order) zorvSide->read(stored.ids[k]);
    zorvSide->conn->commit();
    std::unique_ptr<MapSide> mapSide(new MapSide(stored));
    const std::string suffix = "/" + std::to_string(n);
    runInterleaved(
        reporter, "Hit/zorv-arc" + suffix,
        [&](benchmark::State& s) { readSequence(s, *zorvSide, stored, stored.order, [] {}); },
        "Hit/map" + suffix, [&](benchmark::State& s) { readSequence(s, *mapSide, stored, stored.order, [] {}); });
    printRatio(reporter, "hit / map at " + std::to_string(n), "Hit/zorv-arc" + suffix, "Hit/map" + suffix);
}

void zipfAt(zorvbench::RatioReporter& reporter, long n) {
    Stored stored(n);
    const std::vector<size_t> draws = zipfSequence(n);
    std::unique_ptr<ZorvSide> zorvSide(new ZorvSide(stored, std::max(1L, n / 10)));
    // Warmed up: the cache full and its policy settled on the draws.
    {
        long reads = 0;
        for (size_t i = 0; i < std::min(draws.size(), static_cast<size_t>(2 * n + 10000)); ++i) {
            zorvSide->read(stored.ids[draws[i]]);
            if (++reads % readsPerTransaction == 0) zorvSide->conn->commit();
        }
        zorvSide->conn->commit();
    }
    SqliteSide sqliteSide(stored);
    const std::string suffix = "/" + std::to_string(n);
    runInterleaved(
        reporter, "Zipf/zorv-arc" + suffix,
        [&](benchmark::State& s) {
            readSequence(s, *zorvSide, stored, draws, [&] { zorvSide->conn->commit(); });
        },
        "Zipf/sqlite" + suffix,
        [&](benchmark::State& s) {
            sqliteSide.begin();
            readSequence(s, sqliteSide, stored, draws, [&] {
                sqliteSide.commit();
                sqliteSide.begin();
            });
            sqliteSide.commit();
        });
    note("Zipf(0.99) at %.0f objects: the top tenth of the ids takes %.1f %% of the draws", static_cast<double>(n),
         100 * topTenthShare(draws, n));
    printRatio(reporter, "Zipf zorv-arc / sqlite at " + std::to_string(n), "Zipf/zorv-arc" + suffix,
               "Zipf/sqlite" + suffix);
}

void printSizes() {
    note("sizeof: ArcCacheItem %.0f, LruCacheItem %.0f, PersIdentification %.0f", sizeof(ArcCacheItem),
         sizeof(LruCacheItem), sizeof(PersIdentification));
    note("sizeof: OidObject %.0f, Employee %.0f, EString %.0f", sizeof(OidObject), sizeof(Employee), sizeof(EString));
    note("sizeof: ENumber<int> %.0f, ENumber<double> %.0f", sizeof(ENumber<int>), sizeof(ENumber<double>));
}

class Lengths : public MetadataInitializer {
public:
    void initialize() override {
        TypeDesc<road::Person>::getType().getAttribute("name")["db.type.length"].setIntValue(50);
    }
};

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            sizes = &quickSizes;
        } else if (std::strncmp(argv[i], "--hits-at=", 10) == 0) {
            const long at = std::atol(argv[i] + 10);
            if (at <= 0) {
                std::printf("--hits-at needs a number of objects\n");
                return 2;
            }
            oneSize = Sizes{at, {at}, {}, fullSizes.repetitions, fullSizes.minTime};
            sizes = &oneSize;
        } else if (std::strncmp(argv[i], "--zipf-at=", 10) == 0) {
            const long at = std::atol(argv[i] + 10);
            if (at <= 0) {
                std::printf("--zipf-at needs a number of objects\n");
                return 2;
            }
            oneSize = Sizes{0, {}, {at}, fullSizes.repetitions, fullSizes.minTime};
            sizes = &oneSize;
        } else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    Lengths lengths;
    Zorv::init(&lengths, LogWriter::ERROR, 0, "");
    zorvbench::RatioReporter reporter;
    printSizes();
    try {
        for (long size : sizes->hits) hitsAt(reporter, size);
        for (long size : sizes->zipf) zipfAt(reporter, size);
    } catch (const std::exception& e) {
        std::printf("FAILED: %s\n", e.what());
        failed = true;
    }
    std::printf("\nSummary (ratios of median times; [lowest, highest] of the repetitions' pairs)\n");
    for (const std::string& line : summary) std::printf("%s\n", line.c_str());
    benchmark::Shutdown();
    removeFiles();
    if (failed) std::printf("\nSOME WORKLOAD GAVE A WRONG ANSWER\n");
    return failed ? 1 : 0;
}
