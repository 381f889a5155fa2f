// LRU caches of every form (single- or multi-threaded, ordered or hashed
// index) bound to a fault-injecting, statement-counting connection over a
// fresh in-memory database with the schema of the shared fixture.
#pragma once

#include <memory>
#include <string>

#include "accountFixture.h"
#include "countingConnection.h"
#include "failingConnection.h"
#include "zorv/cache/cacheTemplatesInst.h"

namespace zorvtest {

enum class LruForm { STMap, STHash, MTMap, MTHash };

inline const char* formName(LruForm f) {
    switch (f) {
    case LruForm::STMap: return "STMap";
    case LruForm::STHash: return "STHash";
    case LruForm::MTMap: return "MTMap";
    case LruForm::MTHash: return "MTHash";
    }
    return "?";
}

inline bool isThreaded(LruForm f) { return f == LruForm::MTMap || f == LruForm::MTHash; }

inline std::unique_ptr<zorv::LruCacheBase> makeLru(LruForm form, long minValue, long maxCost,
                                                   const zorv::Strategy& strat) {
    using namespace zorv;
    switch (form) {
    case LruForm::STMap: return std::unique_ptr<LruCacheBase>(new LruCacheST<LruCacheMap>(minValue, maxCost, strat));
    case LruForm::STHash:
        return std::unique_ptr<LruCacheBase>(new LruCacheST<LruCacheHashMap>(minValue, maxCost, strat));
    case LruForm::MTMap: return std::unique_ptr<LruCacheBase>(new LruCache<LruCacheMap>(minValue, maxCost, strat));
    case LruForm::MTHash:
        return std::unique_ptr<LruCacheBase>(new LruCache<LruCacheHashMap>(minValue, maxCost, strat));
    }
    return nullptr;
}

class LruCacheFixture : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        counting.reset(new CountingConnection(*conn));
        failing.reset(new FailingConnection(*counting));
    }
    void TearDown() override {
        if (cache) cache->setConnection(nullptr);
        cache.reset();
        failing.reset();
        counting.reset();
        AccountFixture::TearDown();
    }
    // A new bound cache of the form, replacing any earlier one.
    zorv::LruCacheBase& build(LruForm form, long maxCost, const zorv::Strategy& strat,
                              long minValue = zorv::cacheValueMin) {
        if (cache) cache->setConnection(nullptr);
        cache = makeLru(form, minValue, maxCost, strat);
        cache->setConnection(failing.get());
        counting->reset();
        return *cache;
    }
    zorv::CacheLock& enterNew(const zorv::PersIdentification& id, const std::string& number, double balance) {
        return AccountFixture::enterNew(*cache, id, number, balance);
    }
    std::string ran() { return counting->takeSummary(); }

    std::unique_ptr<CountingConnection> counting;
    std::unique_ptr<FailingConnection> failing;
    std::unique_ptr<zorv::LruCacheBase> cache;
};

} // namespace zorvtest
