// What a cost report costs the reporting thread: CacheKeeper::wakeUpMntr
// with a change of 0 (every cache hit reports one), the maintainer thread
// running, against an uncontended mutex lock and unlock, at 1, 2, 4 and 8
// reporting threads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "ratioReporter.h"
#include "zorv/cache/composition/cacheKeeper.h"
#include "zorv/cache/composition/composedCache.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorv/cache/strategy/strategySelector.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorvcommon/mutex.h"
#include "zorvsqlite/sqliteDatabase.h"

using namespace zorv;

namespace {

const int threadCounts[] = {1, 2, 4, 8};

void* link = nullptr; // the registered connection's wake-up data

void report(benchmark::State& state) {
    for (auto _ : state) CacheKeeper::wakeUpMntr(link, 0);
}

void mutexBaseline(benchmark::State& state) {
    Mutex own; // one per thread: never contended
    for (auto _ : state) {
        own.lock();
        own.unlock();
    }
}

} // namespace

int main(int argc, char** argv) {
    CachedDatabase db(new SqliteDatabase(":memory:"), new ComposedCache());
    std::unique_ptr<CachedConnection> conn(db.getCachedConnection("bench"));
    CacheKeeper keeper(cacheValueMin, 1000000, 2000000, false);
    keeper.setCache(*conn, new VoidCache());
    link = static_cast<ComposedCache&>(conn->getCache()).getStrategySelector()->select().getWakeUpData();
    keeper.runMaintainer();

    for (int n : threadCounts) {
        benchmark::RegisterBenchmark(("report/" + std::to_string(n)).c_str(), report)->Threads(n)->UseRealTime();
        benchmark::RegisterBenchmark(("mutex/" + std::to_string(n)).c_str(), mutexBaseline)
            ->Threads(n)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    zorvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nreport / uncontended mutex lock+unlock (median real time per operation)\n");
    for (int n : threadCounts) {
        const std::string suffix = "/" + std::to_string(n);
        reporter.printRatio("threads:" + std::to_string(n), "report" + suffix, "mutex" + suffix);
    }
    benchmark::Shutdown();
    keeper.stopMaintainer();
    keeper.releaseConnection(*conn);
    return 0;
}
