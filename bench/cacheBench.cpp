// The policy caches' hit path and read scaling, against a baseline measured
// in the same run.
//
//   Hit/<form>      getCacheLock(read-only) + rmLock on a resident entry of
//                   an ARC or LRU cache (ST or MT, ordered or hashed index)
//   Hit/baseline    the same identities looked up in a std::mutex-guarded
//                   std::unordered_map<PersIdentification, DatabaseObject*>
//                   goal: every form at most 3 times the baseline
//   Hit/baseline_id the same objects in a std::mutex-guarded
//                   std::unordered_map<unsigned long, DatabaseObject*> keyed
//                   by each row's number, looked up by that number in the
//                   same order: the map a user keeps by id, whose lookup
//                   hashes and compares one integer
//   Miss/<form>     the same calls on a multi-threaded ARC or LRU cache that
//                   holds a sixteenth of the keys, read in a cycle over all
//                   of them: every request loads its object, and the end of
//                   each evicts one (under every shard's lock)
//   Keeper/<with|without>
//                   the same hit through a cached connection whose composed
//                   cache keeps the class in an ArcCache, configured by a
//                   CacheKeeper with its maintainer running or without any
//                   keeper; reported as with / without
//   Scale<policy>/<keys>
//                   read hits of one ArcCache or LruCache from 1, 2, 4 and
//                   8 threads, on shared hot keys or on keys of each
//                   thread's own; goal: 8 threads never below 1 thread
//                   (items/s)
//   ScaleBaseline/<keys>
//                   the same reads from one shared std::mutex-guarded
//                   std::unordered_map, the code a user would write instead
//   ScaleHoldWord/<keys>
//                   the same reads, each taking and giving back a hold on
//                   its entry's own cache line and nothing else: the bound
//                   of any cache whose read holds are recorded in the entry
//
// ZORV_BENCH_ITERATIONS=N runs every workload for exactly N iterations: the
// difference of two callgrind runs' instruction counts divided by the
// difference of their N is the cost of one iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ratioReporter.h"
#include "zorv/cache/composition/cacheKeeper.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/composition/composedCache.h"
#include "zorv/cache/composition/fakeExtendedCache.h"
#include "zorv/cache/composition/simpleCacheSelector.h"
#include "zorv/cache/strategy/strategySelector.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/databaseObject.h"
#include "zorv/persIdentification.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"
#include "zorvdb/connection.h"
#include "zorvsqlite/sqliteDatabase.h"

namespace bench {

class Item : public zorv::DatabaseObject {
public:
    zorv::EString code;
    zorv::ENumber<double> value;
};

} // namespace bench

META_BLOCK1(bench::Item)
META_PARENT1(zorv::DatabaseObject)
META_ATTR1(code, zorv::EString, zorv::Attribute::VISIBILITY_PUBLIC)
META_ATTR1(value, zorv::ENumber<double>, zorv::Attribute::VISIBILITY_PUBLIC)
META_BLOCK2(bench::Item)
META_ATTR2(bench::Item, code)
META_ATTR2(bench::Item, value)
META_BLOCK3(bench::Item, Item, bench)
META_BLOCK4

META_REGISTER_TYPE(bench::Item)

namespace {

using namespace zorv;

const int keyCount = 1024;

class Lengths : public MetadataInitializer {
public:
    void initialize() override {
        const Type& t = TypeDesc<bench::Item>::getType();
        t.getAttribute("code")["db.type.length"].setIntValue(20);
        t.getAttribute("code").setFeature("db.primaryKey");
    }
};

// Every cached connection's composed cache: an ArcCache for the items, a
// void cache for anything else.
ComposedCache* arcForItems() {
    auto* caches = new SimpleCacheSelector();
    caches->setCache(TypeDesc<bench::Item>::getType(),
                     new ArcCache<ArcCacheHashMap>(cacheValueMin, 1L << 40, Strategy::lazy), true);
    caches->setCache(new FakeExtendedCache(new VoidCache(), true), true);
    return new ComposedCache(caches, new StrategySelector(Strategy::lazy));
}

// One in-memory database with keyCount rows, and their identities. The
// plain caches are bound to the inner connection of `owner`.
struct Store {
    CachedDatabase db;
    std::unique_ptr<CachedConnection> owner;
    Connection* conn;
    std::vector<PersIdentification> ids;

    Store()
        : db(new SqliteDatabase(":memory:"), arcForItems()), owner(db.getCachedConnection("bench")),
          conn(owner->getInner()) {
        for (const std::string& s : ScriptsGenerator::getDbCreateScript(conn->getDriver())) conn->sqlNonQuery(s);
        for (int i = 0; i < keyCount; ++i) {
            bench::Item item;
            item.code = "K" + std::to_string(i);
            item.value = i;
            PersIdentification id(TypeDesc<bench::Item>::getType());
            id.initIdentity(*conn, item);
            id.insert(*conn, item);
            ids.push_back(id);
        }
    }
};

Store& store() {
    static Store s;
    return s;
}

// A bound cache with every row loaded.
std::unique_ptr<ExtendedCache> filled(ExtendedCache* cache) {
    std::unique_ptr<ExtendedCache> c(cache);
    c->setConnection(store().conn);
    for (const PersIdentification& id : store().ids) c->getCacheLock(id, true).rmLock();
    return c;
}

// Per iteration a read-only hold of the next key, in a cycle over all of
// them, and its release.
void readCycle(benchmark::State& state, ExtendedCache& cache) {
    const std::vector<PersIdentification>& ids = store().ids;
    size_t i = 0;
    for (auto _ : state) {
        CacheLock& lock = cache.getCacheLock(ids[i++ % ids.size()], true);
        benchmark::DoNotOptimize(&lock.getObject());
        lock.rmLock();
    }
}

template <class Cache>
void hit(benchmark::State& state) {
    std::unique_ptr<ExtendedCache> cache = filled(new Cache(cacheValueMin, 1L << 40, Strategy::lazy));
    readCycle(state, *cache);
    cache->setConnection(nullptr);
}

// Every request a miss: the cache holds a sixteenth of the keys, read in a
// cycle over all of them, so each loads its object from the database and
// the limits imposed at its end evict the entry idle longest.
template <class Cache>
void miss(benchmark::State& state) {
    std::unique_ptr<ExtendedCache> cache(new Cache(cacheValueMin, keyCount / 16, Strategy::lazy));
    cache->setConnection(store().conn);
    readCycle(state, *cache);
    cache->setConnection(nullptr);
}

// The code a user would write instead of a cache: a std::mutex-guarded
// std::unordered_map of the stored identities' objects.
struct MutexMap {
    MutexMap() {
        for (const PersIdentification& id : store().ids) {
            objects.emplace_back(id.load(*store().conn, true, false));
            map.emplace(id, objects.back().get());
        }
    }
    DatabaseObject* find(const PersIdentification& id) {
        std::lock_guard<std::mutex> l(m);
        return map.find(id)->second;
    }
    std::unordered_map<PersIdentification, DatabaseObject*> map;
    std::mutex m;
    std::vector<std::unique_ptr<DatabaseObject>> objects;
};

void hitBaseline(benchmark::State& state) {
    MutexMap baseline;
    const std::vector<PersIdentification>& ids = store().ids;
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(baseline.find(ids[i++ % ids.size()]));
}

// The map a user writes keyed by the row's id: a number, not an identity.
struct MutexIdMap {
    MutexIdMap() {
        const std::vector<PersIdentification>& ids = store().ids;
        for (size_t i = 0; i < ids.size(); ++i) {
            objects.emplace_back(ids[i].load(*store().conn, true, false));
            map.emplace(static_cast<unsigned long>(i), objects.back().get());
        }
    }
    DatabaseObject* find(unsigned long id) {
        std::lock_guard<std::mutex> l(m);
        return map.find(id)->second;
    }
    std::unordered_map<unsigned long, DatabaseObject*> map;
    std::mutex m;
    std::vector<std::unique_ptr<DatabaseObject>> objects;
};

void hitBaselineById(benchmark::State& state) {
    MutexIdMap baseline;
    const unsigned long n = static_cast<unsigned long>(store().ids.size());
    unsigned long i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(baseline.find(i++ % n));
}

// The hit through a cached connection: its prototype's ArcCache for the
// items, or one a running keeper gave it.
template <bool withKeeper>
void viaConnection(benchmark::State& state) {
    std::unique_ptr<CachedConnection> conn(store().db.getCachedConnection("hit"));
    std::unique_ptr<CacheKeeper> keeper;
    if (withKeeper) {
        keeper.reset(new CacheKeeper(cacheValueMin, 1L << 40, 1L << 41, false));
        keeper->setStrategy(*conn, Strategy::lazy);
        keeper->setCache(*conn, TypeDesc<bench::Item>::getType(),
                         new ArcCache<ArcCacheHashMap>(cacheValueMin, 1L << 40, Strategy::lazy));
        keeper->runMaintainer();
    }
    const std::vector<PersIdentification>& ids = store().ids;
    for (const PersIdentification& id : ids) conn->getCacheLock(id, true).rmLock();
    size_t i = 0;
    for (auto _ : state) {
        CacheLock& lock = conn->getCacheLock(ids[i++ % ids.size()], true);
        benchmark::DoNotOptimize(&lock.getObject());
        lock.rmLock();
    }
    if (keeper) {
        keeper->stopMaintainer();
        keeper->releaseConnection(*conn);
    }
}

// The scaling loop over one structure the threads share: thread 0 makes it
// before the loop starts in every thread (the loop's start waits for all of
// them) and destroys it after the loop has ended in all. Hot: every thread
// reads the same 16 keys; disjoint: 64 keys of its own.
// A shared cache is unbound first, as the other workloads' caches are.
template <class Shared>
void destroy(Shared* shared) {
    delete shared;
}
void destroy(ExtendedCache* cache) {
    cache->setConnection(nullptr);
    delete cache;
}

template <bool disjoint, class Shared, class Read>
void scaleOver(benchmark::State& state, Shared* (*make)(), Read read) {
    static Shared* shared = nullptr;
    if (state.thread_index() == 0) shared = make();
    const std::vector<PersIdentification>& ids = store().ids;
    const size_t base = disjoint ? 64 * static_cast<size_t>(state.thread_index()) : 0;
    const size_t width = disjoint ? 64 : 16;
    size_t i = 0;
    for (auto _ : state) read(*shared, ids[base + i++ % width]);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        destroy(shared);
        shared = nullptr;
    }
}

template <class Cache>
ExtendedCache* filledShared() {
    return filled(new Cache(cacheValueMin, 1L << 40, Strategy::lazy)).release();
}

template <class Cache, bool disjoint>
void scale(benchmark::State& state) {
    scaleOver<disjoint>(state, &filledShared<Cache>, [](ExtendedCache& cache, const PersIdentification& id) {
        CacheLock& lock = cache.getCacheLock(id, true);
        benchmark::DoNotOptimize(&lock.getObject());
        lock.rmLock();
    });
}

MutexMap* newMutexMap() { return new MutexMap; }

// The scaling baseline: one mutex-guarded map shared by the threads.
template <bool disjoint>
void scaleBaseline(benchmark::State& state) {
    scaleOver<disjoint>(state, &newMutexMap, [](MutexMap& map, const PersIdentification& id) {
        benchmark::DoNotOptimize(map.find(id));
    });
}

// The least a read hold recorded in its entry can cost: a lookup in an index
// that never changes (so it takes no lock) and one atomic add on the entry's
// own cache line to take the hold, one subtract to give it back. No cache
// whose read holds write their entry scales better than this on hot keys.
struct alignas(64) HoldWord {
    std::atomic<long> holds{0};
    DatabaseObject* object = nullptr;
};

struct HoldWordMap {
    HoldWordMap() : words(store().ids.size()) {
        for (size_t i = 0; i < store().ids.size(); ++i) {
            objects.emplace_back(store().ids[i].load(*store().conn, true, false));
            words[i].object = objects.back().get();
            map.emplace(store().ids[i], &words[i]);
        }
    }
    std::vector<HoldWord> words;
    std::unordered_map<PersIdentification, HoldWord*> map;
    std::vector<std::unique_ptr<DatabaseObject>> objects;
};

HoldWordMap* newHoldWordMap() { return new HoldWordMap; }

template <bool disjoint>
void scaleHoldWord(benchmark::State& state) {
    scaleOver<disjoint>(state, &newHoldWordMap, [](HoldWordMap& words, const PersIdentification& id) {
        HoldWord& word = *words.map.find(id)->second;
        word.holds.fetch_add(1, std::memory_order_acquire);
        benchmark::DoNotOptimize(word.object);
        word.holds.fetch_sub(1, std::memory_order_release);
    });
}

} // namespace

namespace {

// Registers every workload. fixedIterations > 0: each runs exactly that many
// iterations, once, so that the instruction counts (callgrind) of two runs
// differ by exactly the work of the iterations they add.
void registerAll(long fixedIterations) {
    std::vector<benchmark::internal::Benchmark*> all = {
        benchmark::RegisterBenchmark("Hit/baseline", hitBaseline),
        benchmark::RegisterBenchmark("Hit/baseline_id", hitBaselineById),
        benchmark::RegisterBenchmark("Hit/ArcCacheST_map", hit<ArcCacheST<ArcCacheMap>>),
        benchmark::RegisterBenchmark("Hit/ArcCacheST_hash", hit<ArcCacheST<ArcCacheHashMap>>),
        benchmark::RegisterBenchmark("Hit/ArcCache_map", hit<ArcCache<ArcCacheMap>>),
        benchmark::RegisterBenchmark("Hit/ArcCache_hash", hit<ArcCache<ArcCacheHashMap>>),
        benchmark::RegisterBenchmark("Hit/LruCacheST_map", hit<LruCacheST<LruCacheMap>>),
        benchmark::RegisterBenchmark("Hit/LruCacheST_hash", hit<LruCacheST<LruCacheHashMap>>),
        benchmark::RegisterBenchmark("Hit/LruCache_map", hit<LruCache<LruCacheMap>>),
        benchmark::RegisterBenchmark("Hit/LruCache_hash", hit<LruCache<LruCacheHashMap>>),
        benchmark::RegisterBenchmark("Miss/ArcCache_hash", miss<ArcCache<ArcCacheHashMap>>),
        benchmark::RegisterBenchmark("Miss/LruCache_hash", miss<LruCache<LruCacheHashMap>>),
        benchmark::RegisterBenchmark("Keeper/without", viaConnection<false>),
        benchmark::RegisterBenchmark("Keeper/with", viaConnection<true>),
    };
    const std::pair<const char*, void (*)(benchmark::State&)> scaled[] = {
        {"ScaleArc/hot", scale<ArcCache<ArcCacheHashMap>, false>},
        {"ScaleArc/disjoint", scale<ArcCache<ArcCacheHashMap>, true>},
        {"ScaleLru/hot", scale<LruCache<LruCacheHashMap>, false>},
        {"ScaleLru/disjoint", scale<LruCache<LruCacheHashMap>, true>},
        {"ScaleBaseline/hot", scaleBaseline<false>},
        {"ScaleBaseline/disjoint", scaleBaseline<true>},
        {"ScaleHoldWord/hot", scaleHoldWord<false>},
        {"ScaleHoldWord/disjoint", scaleHoldWord<true>},
    };
    for (const auto& s : scaled)
        all.push_back(benchmark::RegisterBenchmark(s.first, s.second)
                          ->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime());
    if (fixedIterations > 0)
        for (benchmark::internal::Benchmark* b : all) b->Iterations(fixedIterations);
}

} // namespace

int main(int argc, char** argv) {
    Lengths lengths;
    Zorv::init(&lengths, LogWriter::ERROR, 0, "");
    const char* fixed = std::getenv("ZORV_BENCH_ITERATIONS");
    registerAll(fixed != nullptr ? std::atol(fixed) : 0);
    benchmark::Initialize(&argc, argv);
    zorvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nHit path / mutex-guarded unordered_map (goal <= 3)\n");
    const char* const hitForms[] = {"ArcCacheST_map", "ArcCacheST_hash", "ArcCache_map", "ArcCache_hash",
                                    "LruCacheST_map", "LruCacheST_hash", "LruCache_map", "LruCache_hash"};
    for (const char* form : hitForms)
        reporter.printRatio(form, std::string("Hit/") + form, "Hit/baseline");
    std::printf("\nHit path / mutex-guarded unordered_map keyed by the id (goal <= 3)\n");
    for (const char* form : hitForms)
        reporter.printRatio(form, std::string("Hit/") + form, "Hit/baseline_id");
    std::printf("\nHit through a cached connection, keeper attached / none\n");
    reporter.printRatio("ArcCache_hash", "Keeper/with", "Keeper/without");
    std::printf("\nRead hits at n threads / at 1 thread, items per second (goal >= 1 at 8)\n");
    for (const char* s : {"ScaleArc/hot", "ScaleArc/disjoint", "ScaleLru/hot", "ScaleLru/disjoint",
                          "ScaleBaseline/hot", "ScaleBaseline/disjoint", "ScaleHoldWord/hot", "ScaleHoldWord/disjoint"})
        for (int n : {2, 4, 8})
            // Real time per item across all threads: the inverse of items/s.
            reporter.printRatio(std::string(s) + "/threads:" + std::to_string(n),
                                std::string(s) + "/real_time/threads:1",
                                std::string(s) + "/real_time/threads:" + std::to_string(n));
    benchmark::Shutdown();
    return 0;
}
