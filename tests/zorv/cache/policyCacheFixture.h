// A policy cache (ARC or LRU, any form) bound to a hooked, fault-injecting,
// statement-counting connection over a fresh in-memory database with the
// schema of the shared fixture, and the replay of the shared traces.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "accountFixture.h"
#include "countingConnection.h"
#include "failingConnection.h"
#include "hookedConnection.h"
#include "traces.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorv/cache/strategy/types.h"

namespace zorvtest {

// Expected hits of the four shared traces (skew, hotscan, shifting, loop)
// for n requests, capacity c and a seed.
struct ReplayCase {
    size_t n;
    uint64_t c;
    uint64_t seed;
    long hits[4];
};

// Base: the policy's cache base; Make builds a cache of a form.
template <class Base, class Form, std::unique_ptr<Base> (*Make)(Form, long, long, const zorv::Strategy&)>
class PolicyCacheFixture : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        counting.reset(new CountingConnection(*conn));
        failing.reset(new FailingConnection(*counting));
        hooked.reset(new HookedConnection(*failing));
    }
    void TearDown() override {
        if (cache) cache->setConnection(nullptr);
        cache.reset();
        hooked.reset();
        failing.reset();
        counting.reset();
        AccountFixture::TearDown();
    }
    // A new bound cache of the form, replacing any earlier one.
    Base& build(Form form, long maxCost, const zorv::Strategy& strat, long minValue = zorv::cacheValueMin) {
        if (cache) cache->setConnection(nullptr);
        cache = Make(form, minValue, maxCost, strat);
        cache->setConnection(hooked.get());
        counting->reset();
        return *cache;
    }
    zorv::CacheLock& enterNew(const zorv::PersIdentification& id, const std::string& number, double balance) {
        return AccountFixture::enterNew(*cache, id, number, balance);
    }
    std::string ran() { return counting->takeSummary(); }
    int stateOf(const zorv::PersIdentification& id) { return cache->stateOf(id); }

    // Replays ids into a fresh cache of the form with capacity c under
    // Strategy::lazy, a stored row per id; returns the requests that loaded
    // nothing.
    long replayHits(Form form, const Trace& ids, uint64_t c) {
        build(form, static_cast<long>(c), zorv::Strategy::lazy);
        std::map<uint64_t, zorv::PersIdentification> idOfKey;
        for (uint64_t k : std::set<uint64_t>(ids.begin(), ids.end())) idOfKey.emplace(k, store(std::to_string(k), 0));
        counting->reset();
        long hits = 0;
        for (uint64_t k : ids) {
            const int before = counting->count("SELECT");
            cache->getCacheLock(idOfKey.at(k), true).rmLock();
            if (counting->count("SELECT") == before) ++hits;
        }
        return hits;
    }
    // Replays every shared trace of each case through a fresh cache of the
    // form and expects the case's hit counts exactly.
    template <size_t N> void expectReplayHits(Form form, const ReplayCase (&cases)[N]) {
        for (const ReplayCase& rc : cases) {
            const std::vector<NamedTrace> traces = allTraces(rc.n, rc.c, rc.seed);
            for (size_t i = 0; i < traces.size(); ++i) {
                runScript(*conn, {"DELETE FROM \"Account\""});
                EXPECT_EQ(rc.hits[i], replayHits(form, traces[i].ids, rc.c))
                    << traces[i].name << " n=" << rc.n << " c=" << rc.c << " seed=" << rc.seed;
            }
        }
    }

    std::unique_ptr<CountingConnection> counting;
    std::unique_ptr<FailingConnection> failing;
    std::unique_ptr<HookedConnection> hooked; // the cache's connection: a hook acts in a statement
    std::unique_ptr<Base> cache;
};

} // namespace zorvtest
