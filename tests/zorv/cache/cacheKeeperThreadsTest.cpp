// The cache keeper with several threads (run under ThreadSanitizer): no
// mutual wait between reporting and configuring threads, stops that join
// once, reconfiguration under steady traffic, and stress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keeperFixture.h"
#include "support/watchdog.h"
#include "zorv/cache/arc/arcCache.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/lru/lruCache.h"
#include "zorv/cache/void/voidCache.h"

using namespace zorv;
using namespace zorvtest;

namespace {

const long lowest = cacheValueMin;

class CacheKeeperThreads : public KeeperConnections {};

// A cache that guards itself, as the multi-threaded caches do: every
// getCacheLock enters one resident entry of cost 1 and reports it; the keeper
// evicts them; a clear gives them all up and reports that too.
class ResidentsCache : public ExtendedCache {
public:
    ResidentsCache() : ExtendedCache(cacheValueMin, cacheValueMax, Strategy::lazy) {}
    ~ResidentsCache() override { releaseBeforeDestroy(); }

    long getWorstValue(const TimeStamp&) override {
        std::lock_guard<std::mutex> g(m);
        return resident > 0 ? 0 : cacheValueMax;
    }
    long removeWorst() override {
        std::lock_guard<std::mutex> g(m);
        if (resident == 0) return 0;
        --resident;
        return -1;
    }
    Cache* clone() override { return new ResidentsCache(); }
    long residents() {
        std::lock_guard<std::mutex> g(m);
        return resident;
    }

protected:
    void clear(const StrategySelector& sel) override {
        long gone;
        {
            std::lock_guard<std::mutex> g(m);
            gone = resident;
            resident = 0;
        }
        if (gone != 0) sel.select().wakeUpMaintainer(-gone);
    }
    CacheLock& makePersistent(const StrategySelector&, const PersIdentification&, DatabaseObject&) override {
        return lock;
    }
    CacheLock& getCacheLock(const StrategySelector& sel, const PersIdentification& persId, bool) override {
        {
            std::lock_guard<std::mutex> g(m);
            ++resident;
        }
        sel.select(persId).wakeUpMaintainer(1); // outside the cache's own lock, as the real caches report
        return lock;
    }
    void dbDelete(const StrategySelector&, const PersIdentification&) override {}
    void cacheDelete(const StrategySelector&, const PersIdentification&) override {}
    void updateDirty(const StrategySelector&) override {}
    void removeAll(const StrategySelector& sel) override { clear(sel); }

private:
    std::mutex m;
    long resident = 0; // guarded by m
    DummyLock lock;
};

} // namespace

TEST_F(CacheKeeperThreads, AReportAboveTheHardLimitNeverWaitsForAConfiguringThread) {
    Watchdog dog(60);
    TestKeeper keeper(lowest, 1000, 10, false, &clock);
    ScriptedExtendedCache* c = scripted("c");
    c->stuck = true;
    keeper.setCache(*a, c);
    void* link = linkOf(*a);
    std::atomic<bool> inside{false}, configuring{false};
    std::atomic<bool> armed{true};
    c->onGet = [&] {
        if (!armed.exchange(false)) return;
        inside = true; // the connection's lock is held in read mode
        // The configuring thread waits for this thread to leave the
        // connection's cache.
        while (!configuring.load()) std::this_thread::yield();
        CacheKeeper::wakeUpMntr(link, 20); // above the hard limit: must not wait for the table
    };
    std::thread reader([&] { a->getCacheLock(personId(1), true); });
    while (!inside.load()) std::this_thread::yield();
    std::thread configurer([&] { keeper.setStrategy(*a, Strategy::eager); });
    while (!a->isStopWaiting()) std::this_thread::yield();
    configuring = true;
    reader.join();
    configurer.join();
    EXPECT_EQ(keeper.getTotalCost(), 20);
}

TEST_F(CacheKeeperThreads, TwoConcurrentStopsJoinOnce) {
    Watchdog dog(60);
    TestKeeper keeper(lowest, 100, 1000, false);
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(keeper.runMaintainer());
        std::atomic<int> stopped{0};
        std::thread one([&] { stopped += keeper.stopMaintainer() ? 1 : 0; });
        std::thread two([&] { stopped += keeper.stopMaintainer() ? 1 : 0; });
        one.join();
        two.join();
        EXPECT_EQ(stopped.load(), 1);
    }
}

TEST_F(CacheKeeperThreads, SetStrategyFinishesWhileFourThreadsLoopOnReads) {
    Watchdog dog(60);
    TestKeeper keeper(lowest, 100, 1000, false);
    keeper.setCache(*a, new VoidCache());
    keeper.setCache(*b, new VoidCache());
    const OidType id = storedPerson("read");
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!done.load()) {
                // Each read overlaps the next one of another thread: without
                // a turn for the waiting writer the lock is never free.
                CachePtr<const app::Person> p = DbPtr<app::Person>(a.get(), id).read();
                EXPECT_EQ(p->name.get(), "read");
                ++reads;
            }
        });
    while (reads.load() < 100) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) keeper.setStrategy(*a, i % 2 == 0 ? Strategy::eager : Strategy::lazy);
    done = true;
    for (std::thread& t : readers) t.join();
}

TEST_F(CacheKeeperThreads, AThreadHoldingAnEntryGoesAheadOfAWaitingReconfiguration) {
    Watchdog dog(60);
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    keeper.setCache(*a, new VoidCache());
    const OidType first = storedPerson("first");
    const OidType second = storedPerson("second");
    CachePtr<app::Person> held = DbPtr<app::Person>(a.get(), first).write();
    std::atomic<bool> asking{false};
    // Waits inside the cache (the connection's lock held for reading) for
    // the entry this thread holds.
    std::thread reader([&] {
        asking = true;
        CachePtr<const app::Person> p = DbPtr<app::Person>(a.get(), first).read();
        EXPECT_EQ(p->name.get(), "changed");
    });
    while (!asking.load()) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield(); // let it reach the entry
    // Waits for the reader to leave the connection's cache.
    std::thread configurer([&] { keeper.setStrategy(*a, Strategy::eager); });
    while (!a->isStopWaiting()) std::this_thread::yield();
    // This thread holds what the reader waits for: it must not wait behind
    // the reconfiguration.
    EXPECT_EQ(DbPtr<app::Person>(a.get(), second).read()->name.get(), "second");
    held->name = std::string("changed");
    held.release();
    reader.join();
    configurer.join();
}

// A thread that holds an entry while another thread waits inside the cache
// for it cannot have the connection's cache stopped: the stop would wait for
// the waiting thread, which waits for the caller. Each call that stops the
// cache (or takes the connection's lock for a release) is refused at once
// and changes nothing; once the entry is given back, it goes through.
TEST_F(CacheKeeperThreads, AHolderThatAnotherThreadWaitsForIsRefusedAStopInsteadOfWaitingForItself) {
    Watchdog dog(60);
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    auto* persons = new VoidCache();
    keeper.setCache(*a, persons);
    const OidType id = storedPerson("held");
    struct Call {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Call> calls = {
        {"stopCache",
         [&] {
             a->stopCache();
             a->restartCache();
         }},
        {"setStrategy", [&] { keeper.setStrategy(*a, Strategy::eager); }},
        {"setCache",
         [&] {
             std::unique_ptr<Cache> fresh(new VoidCache()); // a refused cache stays the caller's
             keeper.setCache(*a, zorv::TypeDesc<app::Vip>::getType(), fresh.get());
             fresh.release();
         }},
        {"releaseConnection", [&] { keeper.releaseConnection(*a); }}, // last: it unregisters
    };
    int round = 0;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        const std::string name = "changed " + std::to_string(++round);
        CachePtr<app::Person> held = DbPtr<app::Person>(a.get(), id).write();
        std::thread waiter([&] { EXPECT_EQ(DbPtr<app::Person>(a.get(), id).read()->name.get(), name); });
        while (persons->getWaitingCount() == 0) std::this_thread::yield();
        EXPECT_THROW(call.run(), ZorvInvalidStateException);
        EXPECT_TRUE(keeper.isRegistered(*a));
        held->name = name;
        held.release();
        waiter.join();
        call.run();
    }
    EXPECT_FALSE(keeper.isRegistered(*a));
    a->commit();
}

// Its destructor cannot refuse: it returns without waiting, and what the
// connection's threads report afterwards goes nowhere.
TEST_F(CacheKeeperThreads, AKeeperDestroyedByAHolderThatAnotherThreadWaitsForDoesNotWaitForItself) {
    Watchdog dog(60);
    std::unique_ptr<TestKeeper> keeper(new TestKeeper(lowest, 100, 1000, false, &clock));
    auto* persons = new VoidCache();
    keeper->setCache(*a, persons);
    const OidType id = storedPerson("held");
    CachePtr<app::Person> held = DbPtr<app::Person>(a.get(), id).write();
    std::thread waiter([&] { EXPECT_EQ(DbPtr<app::Person>(a.get(), id).read()->name.get(), "changed"); });
    while (persons->getWaitingCount() == 0) std::this_thread::yield();
    keeper.reset();
    held->name = std::string("changed");
    held.release();
    waiter.join();
    a->commit();
    EXPECT_EQ(count("Person", "name = 'changed'"), 1);
}

// A configuration waiting for the threads inside one connection's cache
// holds off no other call to the keeper: one of those threads may wait for
// an entry that the caller of the other call holds.
TEST_F(CacheKeeperThreads, AConfigurationWaitingForAConnectionsThreadsHoldsOffNoOtherKeeperCall) {
    Watchdog dog(60);
    TestKeeper keeper(lowest, 100, 1000, false, &clock);
    auto* persons = new VoidCache();
    keeper.setCache(*a, persons);
    keeper.setCache(*b, new VoidCache());
    const OidType id = storedPerson("held");
    CachePtr<app::Person> held = DbPtr<app::Person>(a.get(), id).write();
    std::thread waiter([&] { EXPECT_EQ(DbPtr<app::Person>(a.get(), id).read()->name.get(), "changed"); });
    while (persons->getWaitingCount() == 0) std::this_thread::yield();
    std::thread configurer([&] { keeper.setStrategy(*a, Strategy::eager); });
    while (!a->isStopWaiting()) std::this_thread::yield();
    keeper.setStrategy(*b, Strategy::lazy);
    EXPECT_TRUE(keeper.isRegistered(*b));
    keeper.releaseConnection(*b);
    held->name = std::string("changed");
    held.release();
    waiter.join();
    configurer.join();
    EXPECT_TRUE(keeper.isRegistered(*a));
}

TEST_F(CacheKeeperThreads, ReportingConfiguringAndTheMaintainerUnderALowCostLimit) {
    Watchdog dog(120);
    TestKeeper keeper(lowest, 4, 8, false);
    keeper.setCache(*a, new ResidentsCache());
    keeper.setCache(*a, personType(), new ResidentsCache());
    ASSERT_TRUE(keeper.runMaintainer());
    std::atomic<bool> done{false};
    std::vector<std::thread> reporters;
    for (int i = 0; i < 4; ++i)
        reporters.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                const PersIdentification id =
                    n % 2 == 0 ? personId(n) : PersIdentification(zorv::TypeDesc<app::Vip>::getType(), OidType(n), false);
                a->getCacheLock(id, true);
            }
        });
    std::thread configurer([&] {
        for (int n = 0; !done.load(); ++n) {
            if (n % 3 == 0)
                keeper.setCache(*a, personType(), new ResidentsCache());
            else
                keeper.setStrategy(*a, n % 2 == 0 ? Strategy::eager : Strategy::lazy);
        }
    });
    for (std::thread& t : reporters) t.join();
    done = true;
    configurer.join();
    EXPECT_TRUE(keeper.setLimits(lowest, 4)); // whatever reports left to the thread, done here at the latest
    EXPECT_TRUE(keeper.stopMaintainer());
    // Every cost that came in was counted, and every eviction and clear
    // counted out: the keeper's total is what the caches hold.
    long resident = 0;
    for (ExtendedCache* c : composed(*a).getCacheSelector()->getCaches())
        resident += static_cast<ResidentsCache*>(c)->residents();
    EXPECT_EQ(keeper.getTotalCost(), resident);
    EXPECT_LE(resident, 8);
}

TEST_F(CacheKeeperThreads, VoidCachesReconfiguredUnderWorkLoseNoCommittedWrite) {
    Watchdog dog(120);
    TestKeeper keeper(lowest, 100, 1000, false);
    keeper.setCache(*a, new VoidCache());
    keeper.setCache(*b, new VoidCache());
    ASSERT_TRUE(keeper.runMaintainer());
    std::atomic<bool> done{false};
    std::atomic<long> committed{0};
    // One worker per connection: a connection's transaction is its own.
    // A worker's failure is reported by the test, not by std::terminate.
    std::mutex failuresLock;
    std::vector<std::string> failures;
    auto work = [&](CachedConnection* conn) {
        try {
            for (int n = 0; n < 40; ++n) {
                DbPtr<app::Person> p(new app::Person);
                {
                    CachePtr<app::Person> h = p.bePersistent(conn);
                    h->name = std::string("worker");
                    h->age = n;
                }
                conn->commit();
                ++committed;
            }
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> g(failuresLock);
            failures.push_back(e.what());
        }
    };
    std::thread onA(work, a.get()), onB(work, b.get());
    std::thread configurer([&] {
        for (int n = 0; !done.load(); ++n) {
            CachedConnection& conn = n % 2 == 0 ? *a : *b;
            try {
                if (n % 4 < 2)
                    keeper.setStrategy(conn, n % 3 == 0 ? Strategy::eager : Strategy::lazy);
                else {
                    // A refused cache stays the caller's.
                    std::unique_ptr<Cache> fresh(new VoidCache());
                    keeper.setCache(conn, fresh.get());
                    fresh.release();
                }
            } catch (const ZorvInvalidStateException&) {
                // An object was held at that moment: the cache stays; try again.
            }
        }
    });
    onA.join();
    onB.join();
    done = true;
    configurer.join();
    EXPECT_TRUE(keeper.stopMaintainer());
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(committed.load(), 80);
    EXPECT_EQ(count("Person"), 80);
}

// The multi-threaded ARC and LRU caches under a keeper whose maintainer
// thread evicts and writes in the background, while each connection's
// caches and strategies are replaced again and again: every committed object
// is stored, and the keeper's total is what the caches hold at the end.
TEST_F(CacheKeeperThreads, PolicyCachesReconfiguredUnderWorkLoseNoWriteAndKeepTheTotalTrue) {
    Watchdog dog(180);
    TestKeeper keeper(lowest, 6, 12, false);
    auto arc = [] { return new ArcCache<ArcCacheMap>(lowest, cacheValueMax, Strategy::lazy); };
    auto lru = [] { return new LruCache<LruCacheHashMap>(lowest, cacheValueMax, Strategy::lazy); };
    keeper.setCache(*a, arc());
    keeper.setCache(*b, lru());
    ASSERT_TRUE(keeper.runMaintainer());
    std::atomic<bool> done{false};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    auto work = [&](CachedConnection* conn) {
        try {
            std::vector<DbPtr<app::Person>> made;
            for (int n = 0; n < 40; ++n) {
                DbPtr<app::Person> p(new app::Person);
                {
                    CachePtr<app::Person> h = p.bePersistent(conn);
                    h->name = std::string("worker");
                    h->age = n;
                }
                made.push_back(p);
                // An earlier one changed again: a write to an object the
                // keeper may have evicted or written in the background.
                DbPtr<app::Person>& earlier = made[n / 2];
                earlier.write()->age = 100 + n;
                if (n % 4 == 3) conn->commit();
            }
            conn->commit();
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> g(failuresLock);
            failures.push_back(e.what());
        }
    };
    std::thread onA(work, a.get()), onB(work, b.get());
    std::thread configurer([&] {
        for (int n = 0; !done.load(); ++n) {
            CachedConnection& conn = n % 2 == 0 ? *a : *b;
            try {
                switch (n % 3) {
                case 0: keeper.setStrategy(conn, n % 4 == 0 ? Strategy::async : Strategy::lazy); break;
                case 1: keeper.setStrategy(conn, personType(), Strategy::eager); break;
                default: {
                    std::unique_ptr<Cache> fresh(n % 4 == 2 ? static_cast<Cache*>(arc()) : lru());
                    keeper.setCache(conn, fresh.get());
                    fresh.release();
                }
                }
            } catch (const ZorvInvalidStateException&) {
                // An object was held at that moment: the cache stays; try again.
            }
        }
    });
    onA.join();
    onB.join();
    done = true;
    configurer.join();
    EXPECT_TRUE(keeper.stopMaintainer());
    EXPECT_TRUE(failures.empty()) << failures.front();
    a->commit();
    b->commit();
    EXPECT_EQ(count("Person", "name = 'worker'"), 80);
    EXPECT_EQ(count("Person", "name = 'worker' AND age >= 100"), 2 * 20);
    long held = 0;
    for (CachedConnection* conn : {a.get(), b.get()})
        for (ExtendedCache* c : composed(*conn).getCacheSelector()->getCaches())
            held += c->getActiveCost() + c->getLockedCost();
    EXPECT_EQ(keeper.getTotalCost(), held);
}

// Eight threads work on connections of their own, whose ARC and LRU caches a
// keeper configured with background writes: they change their objects over
// and over, and the keeper's thread, writing them back, runs its passes back
// to back. Meanwhile another thread opens new connections and configures
// their caches through the keeper: each waits for at most the pass that was
// under way when it came.
TEST_F(CacheKeeperThreads, AConfigurationWaitsForAtMostOneMaintainerPass) {
    Watchdog dog(300);
    TestKeeper keeper(lowest, 1000, 2000, false);
    auto arc = [] { return new ArcCache<ArcCacheMap>(lowest, cacheValueMax, Strategy::lazy); };
    auto lru = [] { return new LruCache<LruCacheHashMap>(lowest, cacheValueMax, Strategy::lazy); };
    const int workerCount = 8;
    const int ownCount = 8;
    std::vector<std::unique_ptr<CachedConnection>> conns;
    std::vector<std::vector<DbPtr<app::Person>>> own(workerCount);
    for (int t = 0; t < workerCount; ++t) {
        conns.emplace_back(db->getCachedConnection("w" + std::to_string(t)));
        keeper.setCache(*conns.back(), t % 2 == 0 ? static_cast<Cache*>(arc()) : lru());
        keeper.setStrategy(*conns.back(), Strategy::async);
        for (int i = 0; i < ownCount; ++i) {
            own[t].emplace_back(new app::Person);
            CachePtr<app::Person> h = own[t].back().bePersistent(conns.back().get());
            h->name = std::string("worker");
        }
    }
    ASSERT_TRUE(keeper.runMaintainer());
    std::atomic<bool> done{false};
    std::atomic<int> warm{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    auto work = [&](int t) {
        try {
            for (int n = 0; !done.load(); ++n) {
                if (n == 200) ++warm;
                own[t][n % ownCount].write()->age = n;
            }
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> g(failuresLock);
            failures.push_back(e.what());
        }
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < workerCount; ++t) workers.emplace_back(work, t);
    while (warm.load() < workerCount) std::this_thread::yield();
    std::vector<double> seconds;
    for (int n = 0; n < 20; ++n) {
        std::unique_ptr<CachedConnection> fresh(db->getCachedConnection("fresh"));
        const auto start = std::chrono::steady_clock::now();
        keeper.setCache(*fresh, n % 2 == 0 ? static_cast<Cache*>(arc()) : lru());
        keeper.setStrategy(*fresh, Strategy::async);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        keeper.releaseConnection(*fresh);
    }
    done = true;
    for (std::thread& w : workers) w.join();
    EXPECT_TRUE(keeper.stopMaintainer());
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_LE(keeper.longestTableWait(), 1);
    // For the record, not asserted: how long a configuration took.
    std::sort(seconds.begin(), seconds.end());
    std::printf("configuration: median %.3f ms, longest %.3f ms\n", 1000 * seconds[seconds.size() / 2],
                1000 * seconds.back());
}
