// Two threads writing one object of a multi-threaded ARC cache that is over
// its limits (run under ThreadSanitizer; a watchdog ends a deadlock). The
// test thread holds another object, so every end of an operation evicts
// the shared object as soon as it is idle: each writer keeps meeting it busy
// in the other's hands (being written out, loaded back, or written in the
// background) and must wait for it without holding a lock the other needs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "arcCacheFixture.h"
#include "support/watchdog.h"

using namespace zorv;
using namespace zorvtest;

namespace {

const int writesPerThread = 150;

class ArcThreads : public ArcCacheFixture, public ::testing::WithParamInterface<ArcForm> {};

} // namespace

TEST_P(ArcThreads, TwoWritersOfOneObjectOverTheLimitsNeitherDeadlockNorLoseAChange) {
    Watchdog dog(100);
    // Strategies without a listener: the cache runs its own background work
    // at the end of each operation, on the writers' threads.
    struct Case {
        const char* name;
        const Strategy* strat;
    } cases[] = {{"deferred", &Strategy::lazy}, {"immediate, reread", &Strategy::eager}, {"background", &Strategy::async}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(GetParam(), 1, *c.strat);
        runScript(*conn, {"DELETE FROM \"Account\""});
        const PersIdentification shared = store("S", 0), kept = store("K", 0);
        CacheLock& keptLock = cache->getCacheLock(kept, true); // at the limit: the shared object is one too many
        std::atomic<int> ready{0};
        auto writer = [&] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            for (int i = 0; i < writesPerThread; ++i) {
                CacheLock& lock = cache->getCacheLock(shared, false);
                addToBalance(lock, 1);
                lock.rmLock();
            }
        };
        std::thread one(writer), two(writer);
        one.join();
        two.join();
        keptLock.rmLock();
        cache->updateDirty();
        const ArcCacheBase::Counters k = cache->counters();
        EXPECT_EQ(0, k.lockedCost);
        EXPECT_LE(k.activeCost, 1) << "within its limits again";
        EXPECT_EQ(0, k.detached);
        EXPECT_GT(counting->count("SELECT"), 2) << "the shared object left and came back";
        EXPECT_EQ((std::vector<std::string>{"K=0.0", "S=" + std::to_string(2 * writesPerThread) + ".0"}), balances());
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ArcThreads, ::testing::Values(ArcForm::MTMap, ArcForm::MTHash),
                         [](const ::testing::TestParamInfo<ArcForm>& info) { return formName(info.param); });
