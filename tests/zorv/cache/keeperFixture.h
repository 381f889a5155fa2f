// Cached connections over SQLite whose caches are composed caches, a cache
// keeper with a clock that stands still, and helpers to reach what the
// keeper gave each connection.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "scriptedCaches.h"
#include "zorv/cache/composition/cacheKeeper.h"
#include "zorv/cache/composition/composedCache.h"
#include "zorv/cache/composition/keeperClock.h"
#include "zorv/cache/composition/simpleCacheSelector.h"
#include "zorv/cache/strategy/strategySelector.h"
#include "zorv/db/cachedConnectionFixture.h"
#include "zorvcommon/condVar.h"

namespace zorvtest {

// A clock that stands still unless a test moves it. Parking records the
// sleep asked for and waits for a wake-up only: time never runs out.
class StillClock : public zorv::KeeperClock {
public:
    zorv::TimeStamp now() override {
        std::lock_guard<std::mutex> g(m);
        return time;
    }
    bool park(zorv::CondVar& cond, const zorv::TimeStamp& deadline) override {
        {
            std::lock_guard<std::mutex> g(m);
            sleeps.push_back(deadline - time);
        }
        parked.notify_all();
        cond.wait();
        return true;
    }
    // Waits until the thread has parked n times; the sleep it parked for last.
    long waitForParks(size_t n) {
        std::unique_lock<std::mutex> g(m);
        parked.wait(g, [&] { return sleeps.size() >= n; });
        return sleeps.back();
    }
    size_t parks() {
        std::lock_guard<std::mutex> g(m);
        return sleeps.size();
    }

private:
    std::mutex m;
    std::condition_variable parked;
    zorv::TimeStamp time = zorv::TimeStamp::fromMicros(1000000000L);
    std::vector<long> sleeps;
};

// Opens the keeper's protected operations to the tests.
class TestKeeper : public zorv::CacheKeeper {
public:
    using CacheKeeper::CacheKeeper;
    using CacheKeeper::isTableTaken;
    using CacheKeeper::longestTableWait;
    using CacheKeeper::maintainer;
    using CacheKeeper::setLimits;

    // One pass at the clock's time; its sleep time.
    bool pass(long limit, long* sleep = nullptr) {
        long s = 0;
        const bool changed = CacheKeeper::maintainerStep(zorv::TimeStamp::fromMicros(1000000000L), s, limit);
        if (sleep != nullptr) *sleep = s;
        return changed;
    }
};

class KeeperConnections : public CachedConnections {
protected:
    zorv::Cache* prototypeCache() override { return new zorv::ComposedCache(); }

    static zorv::ComposedCache& composed(zorv::CachedConnection& conn) {
        return static_cast<zorv::ComposedCache&>(conn.getCache());
    }
    // The wake-up data the keeper gave the connection's strategies.
    static void* linkOf(zorv::CachedConnection& conn) {
        return composed(conn).getStrategySelector()->select().getWakeUpData();
    }
    static const zorv::Type& personType() { return zorv::TypeDesc<app::Person>::getType(); }
    static zorv::PersIdentification personId(unsigned long oid) {
        return zorv::PersIdentification(personType(), zorv::OidType(oid), false);
    }
    // A scripted cache that the test keeps a pointer to (the keeper's
    // selector owns it once registered).
    ScriptedExtendedCache* scripted(const std::string& name) { return new ScriptedExtendedCache(journal, name); }

    Journal journal;
    StillClock clock;
};

} // namespace zorvtest
