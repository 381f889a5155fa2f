// Two threads writing one object of a multi-threaded policy cache (ARC and
// LRU) that is over its limits (run under ThreadSanitizer; a watchdog ends a deadlock). The
// test thread holds another object, so every end of an operation evicts
// the shared object as soon as it is idle: each writer keeps meeting it busy
// in the other's hands (being written out, loaded back, or written in the
// background) and must wait for it without holding a lock the other needs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "arcCacheFixture.h"
#include "lruCacheFixture.h"
#include "support/watchdog.h"

using namespace zorv;
using namespace zorvtest;

namespace {

const int writesPerThread = 150;

// One test body for both policies: F is the policy's cache fixture, Form
// its forms.
template <class F, class Form>
class TwoWriters : public F, public ::testing::WithParamInterface<Form> {
protected:
    void writeOneObjectFromTwoThreads() {
        Watchdog dog(100);
        // Strategies without a listener: the cache runs its own background
        // work at the end of each operation, on the writers' threads.
        struct Case {
            const char* name;
            const Strategy* strat;
        } cases[] = {{"deferred", &Strategy::lazy},
                     {"immediate, reread", &Strategy::eager},
                     {"background", &Strategy::async}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            this->build(this->GetParam(), 1, *c.strat);
            runScript(*this->conn, {"DELETE FROM \"Account\""});
            const PersIdentification shared = this->store("S", 0), kept = this->store("K", 0);
            // At the limit: the shared object is one too many.
            CacheLock& keptLock = this->cache->getCacheLock(kept, true);
            std::atomic<int> ready{0};
            auto writer = [&] {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                for (int i = 0; i < writesPerThread; ++i) {
                    CacheLock& lock = this->cache->getCacheLock(shared, false);
                    this->addToBalance(lock, 1);
                    lock.rmLock();
                }
            };
            std::thread one(writer), two(writer);
            one.join();
            two.join();
            keptLock.rmLock();
            this->cache->updateDirty();
            const auto k = this->cache->counters();
            EXPECT_EQ(0, k.lockedCost);
            EXPECT_LE(k.activeCost, 1) << "within its limits again";
            EXPECT_EQ(0, k.detached);
            EXPECT_GT(this->counting->count("SELECT"), 2) << "the shared object left and came back";
            EXPECT_EQ((std::vector<std::string>{"K=0.0", "S=" + std::to_string(2 * writesPerThread) + ".0"}),
                      this->balances());
        }
    }
};

class ArcThreads : public TwoWriters<ArcCacheFixture, ArcForm> {};
class LruThreads : public TwoWriters<LruCacheFixture, LruForm> {};

} // namespace

TEST_P(ArcThreads, TwoWritersOfOneObjectOverTheLimitsNeitherDeadlockNorLoseAChange) { writeOneObjectFromTwoThreads(); }

TEST_P(LruThreads, TwoWritersOfOneObjectOverTheLimitsNeitherDeadlockNorLoseAChange) { writeOneObjectFromTwoThreads(); }

// An evicted entry is a ghost only once its write is done: a ghost trim
// that another thread makes meanwhile (its own evictions over the limits)
// passes over it, and nothing it counts is lost or freed under the writer.
TEST_P(ArcThreads, GhostTrimmingPassesOverAnEntryStillBeingWrittenOut) {
    Watchdog dog(100);
    build(GetParam(), 2, Strategy::lazy);
    const PersIdentification x = store("X", 1), y = store("Y", 1), z = store("Z", 1);
    std::vector<PersIdentification> others;
    for (int i = 0; i < 6; ++i) others.push_back(store("O" + std::to_string(i), 1));
    CacheLock& lx = cache->getCacheLock(x, false);
    addToBalance(lx, 10);
    lx.rmLock();
    cache->getCacheLock(y, true).rmLock();
    int trimmedMeanwhile = 0;
    // Z's load evicts X, the oldest, and writes it: while that UPDATE runs,
    // another thread loads six more, each evicting and trimming ghosts.
    hooked->hookBefore("UPDATE", 1, [&] {
        std::thread other([&] {
            for (const PersIdentification& id : others) cache->getCacheLock(id, true).rmLock();
            const ArcCacheBase::Counters k = cache->counters();
            trimmedMeanwhile = k.rHistCnt + k.fHistCnt;
        });
        other.join();
    });
    cache->getCacheLock(z, true).rmLock();
    EXPECT_GE(trimmedMeanwhile, 1) << "X stays counted as a ghost-to-be while it is written";
    const int st = stateOf(x);
    EXPECT_TRUE(st == CacheItemBase::ST_HIST || st == -1) << st;
    // Every ghost counted is one in the index, and the cache empties whole.
    long ghosts = 0;
    for (const PersIdentification& id : others) ghosts += stateOf(id) == CacheItemBase::ST_HIST ? 1 : 0;
    for (const PersIdentification& id : {x, y, z}) ghosts += stateOf(id) == CacheItemBase::ST_HIST ? 1 : 0;
    const ArcCacheBase::Counters k = cache->counters();
    EXPECT_EQ(ghosts, k.rHistCnt + k.fHistCnt);
    cache->updateDirty();
    cache->clear();
    EXPECT_EQ(0, cache->counters().indexed);
    EXPECT_EQ("X=11.0", balances().at(6));
}

INSTANTIATE_TEST_SUITE_P(Forms, ArcThreads, ::testing::Values(ArcForm::MTMap, ArcForm::MTHash),
                         [](const ::testing::TestParamInfo<ArcForm>& info) { return formName(info.param); });
INSTANTIATE_TEST_SUITE_P(Forms, LruThreads, ::testing::Values(LruForm::MTMap, LruForm::MTHash),
                         [](const ::testing::TestParamInfo<LruForm>& info) { return formName(info.param); });
