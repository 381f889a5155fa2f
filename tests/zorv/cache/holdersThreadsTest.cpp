// Many threads holding one cached object at once, in every cache threads
// share, giving their holds back in every order: the entry's holder list
// goes past the two holders it keeps in itself and back, threads get and
// give back their numbers all the while, and every thread must be told
// apart from the others (its own hold conflicts with its write request,
// and it holds nothing once it gave its holds back). Some rounds hand locks
// over to another thread, which gives them back whether their takers ended
// or not; a writer waits for all of them. Run under ThreadSanitizer; a
// watchdog ends a deadlock.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "heldObjectFixture.h"
#include "support/otherThread.h"
#include "support/refusal.h"
#include "support/watchdog.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/interface/cacheLock.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/persIdentification.h"

namespace {

using namespace zorv;
using zorvtest::ownConflict;
using zorvtest::refusalOf;

const int workers = 12;
const int rounds = 40;

// Turns taken in a given order: the one at position k goes once the k
// before it are done.
class Turns {
public:
    void await(int position) {
        std::unique_lock<std::mutex> l(m);
        changed.wait(l, [this, position] { return next == position; });
    }
    void done() {
        std::lock_guard<std::mutex> l(m);
        ++next;
        changed.notify_all();
    }

private:
    std::mutex m;
    std::condition_variable changed;
    int next = 0;
};

// Waits until `count` threads arrived.
class Latch {
public:
    explicit Latch(int count) : left(count) {}
    void arrive() {
        std::lock_guard<std::mutex> l(m);
        if (--left == 0) changed.notify_all();
    }
    void await() {
        std::unique_lock<std::mutex> l(m);
        changed.wait(l, [this] { return left == 0; });
    }

private:
    std::mutex m;
    std::condition_variable changed;
    int left;
};

class HoldersThreads : public zorvtest::HeldObjectTest {};

TEST_F(HoldersThreads, ManyThreadsHoldOneEntryAtOnceAndGiveItBackInEveryOrder) {
    const zorvtest::Watchdog watchdog(300);
    const zorvtest::CacheForms forms = {
        {"VoidCache", [] { return new VoidCache(); }},
        {"ArcCache", zorvtest::lazyPolicy<ArcCache<ArcCacheHashMap>>()},
        {"LruCache", zorvtest::lazyPolicy<LruCache<LruCacheMap>>()},
    };
    const PersIdentification id = storedEmployee();
    onEach(forms, [&](Cache& cache) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Odd rounds: every fourth worker hands its first lock over to
            // this thread, which gives them back at its turn.
            const bool handOver = round % 2 == 1;
            const int turnsTaken = workers + (handOver ? 1 : 0);
            std::vector<int> order(static_cast<size_t>(turnsTaken));
            std::iota(order.begin(), order.end(), 0);
            std::mt19937 random(static_cast<unsigned>(round));
            std::shuffle(order.begin(), order.end(), random);
            // position[p]: when participant p gives its holds back (the
            // workers 0 to workers - 1, this thread last).
            std::vector<int> position(order.size());
            for (size_t k = 0; k < order.size(); ++k) position[static_cast<size_t>(order[k])] = static_cast<int>(k);

            // Held throughout the round: the object is loaded here, once.
            CacheLock& mine = cache.getCacheLock(id, true);
            Latch allHold(workers);
            Turns turns;
            std::vector<CacheLock*> handed(workers, nullptr);
            std::vector<std::thread> threads;
            for (int w = 0; w < workers; ++w)
                threads.emplace_back([&, w] {
                    CacheLock& first = cache.getCacheLock(id, true);
                    // More holders than an entry keeps in itself.
                    CacheLock* second = w % 3 == 0 ? &first.addLock(true) : nullptr;
                    const bool handsOver = handOver && w % 4 == 1;
                    if (handsOver) handed[static_cast<size_t>(w)] = &first;
                    EXPECT_TRUE(cache.callingThreadHoldsEntry());
                    EXPECT_EQ(ownConflict, refusalOf([&] { cache.getCacheLock(id, false); }))
                        << "a write beside its own read";
                    allHold.arrive();
                    turns.await(position[static_cast<size_t>(w)]);
                    if (!handsOver) first.rmLock();
                    if (second != nullptr) second->rmLock();
                    // A handed-over lock given back leaves its taker's
                    // record until the last hold goes (the entry cannot tell
                    // whose it was): only a worker that handed none over
                    // knows it holds nothing now.
                    if (!handsOver) {
                        EXPECT_FALSE(cache.callingThreadHoldsEntry()) << "all given back";
                    }
                    turns.done();
                });
            allHold.await();
            // A writer waits for every hold, this thread's included.
            std::thread writer([&] { cache.getCacheLock(id, false).rmLock(); });
            if (handOver) {
                turns.await(position[workers]);
                for (CacheLock* lock : handed)
                    if (lock != nullptr) lock->rmLock();
                turns.done();
            }
            for (std::thread& t : threads) t.join();
            if (!handOver) {
                EXPECT_TRUE(cache.callingThreadHoldsEntry());
            }
            mine.rmLock();
            writer.join();
            EXPECT_FALSE(cache.hasHeldEntries());
            EXPECT_FALSE(cache.callingThreadHoldsEntry());
        }
        cache.updateDirty();
    });
}

// A lock handed to another thread and given back there gives back a hold
// the entry cannot tell from the other threads' holds. It took a record
// (the last) of any thread: then a thread that still held was told it held
// nothing (callingThreadHoldsEntry, and a write request of it would wait
// for its own read). Now an ended thread's record goes, else every live
// thread keeps its record until the last hold goes. The holders take their
// holds in turn, one thread at a time, so the single-threaded forms take
// part too.
TEST_F(HoldersThreads, ALockHandedOverAndGivenBackLeavesEveryThreadThatHoldsItsRecord) {
    const zorvtest::Watchdog watchdog(120);
    const zorvtest::CacheForms forms = {
        {"VoidCache", [] { return new VoidCache(); }},
        {"ArcCache<map>", zorvtest::lazyPolicy<ArcCache<ArcCacheMap>>()},
        {"ArcCache<hash>", zorvtest::lazyPolicy<ArcCache<ArcCacheHashMap>>()},
        {"ArcCacheST<map>", zorvtest::lazyPolicy<ArcCacheST<ArcCacheMap>>()},
        {"ArcCacheST<hash>", zorvtest::lazyPolicy<ArcCacheST<ArcCacheHashMap>>()},
        {"LruCache<map>", zorvtest::lazyPolicy<LruCache<LruCacheMap>>()},
        {"LruCache<hash>", zorvtest::lazyPolicy<LruCache<LruCacheHashMap>>()},
        {"LruCacheST<map>", zorvtest::lazyPolicy<LruCacheST<LruCacheMap>>()},
        {"LruCacheST<hash>", zorvtest::lazyPolicy<LruCacheST<LruCacheHashMap>>()},
    };
    const struct {
        const char* name;
        size_t holders; // read holds, one per thread, the first loading
        size_t hander;  // whose lock this thread gives back
        bool handerEnds;
    } cases[] = {
        {"two holders, the first hands over", 2, 0, false},
        {"three holders, the first hands over", 3, 0, false},
        {"three holders, the last hands over", 3, 2, false},
        {"three holders, the first hands over and ends", 3, 0, true},
        {"four holders, the second hands over and ends", 4, 1, true},
    };
    const PersIdentification id = storedEmployee();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onEach(forms, [&](Cache& cache) {
            std::vector<std::unique_ptr<zorvtest::OtherThread>> threads;
            std::vector<CacheLock*> locks(c.holders, nullptr);
            for (size_t i = 0; i < c.holders; ++i) {
                threads.emplace_back(new zorvtest::OtherThread());
                threads[i]->run([&, i] { locks[i] = &cache.getCacheLock(id, true); });
            }
            if (c.handerEnds) threads[c.hander].reset();
            locks[c.hander]->rmLock(); // handed over to this thread
            EXPECT_FALSE(cache.callingThreadHoldsEntry());
            EXPECT_TRUE(cache.hasHeldEntries());
            for (size_t i = 0; i < c.holders; ++i) {
                if (i == c.hander) continue;
                SCOPED_TRACE("holder " + std::to_string(i));
                threads[i]->run([&] {
                    EXPECT_TRUE(cache.callingThreadHoldsEntry());
                    EXPECT_EQ(ownConflict, refusalOf([&] { cache.getCacheLock(id, false); }))
                        << "a write beside its own read";
                });
            }
            // The others give theirs back: nothing is held, by anybody.
            for (size_t i = 0; i < c.holders; ++i)
                if (i != c.hander) threads[i]->run([&, i] { locks[i]->rmLock(); });
            EXPECT_FALSE(cache.hasHeldEntries());
            for (const auto& t : threads)
                if (t) t->run([&] { EXPECT_FALSE(cache.callingThreadHoldsEntry()); });
            cache.getCacheLock(id, false).rmLock();
            cache.updateDirty();
        });
    }
}

} // namespace
