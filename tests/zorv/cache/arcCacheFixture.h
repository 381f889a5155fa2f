// ARC caches of every form (single- or multi-threaded, ordered or hashed
// index) bound to a fault-injecting, statement-counting connection over a
// fresh in-memory database with the schema of the shared fixture.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "policyCacheFixture.h"
#include "zorv/cache/cacheTemplatesInst.h"

namespace zorvtest {

enum class ArcForm { STMap, STHash, MTMap, MTHash };

inline const char* formName(ArcForm f) {
    switch (f) {
    case ArcForm::STMap: return "STMap";
    case ArcForm::STHash: return "STHash";
    case ArcForm::MTMap: return "MTMap";
    case ArcForm::MTHash: return "MTHash";
    }
    return "?";
}

inline std::unique_ptr<zorv::ArcCacheBase> makeArc(ArcForm form, long minValue, long maxCost,
                                                   const zorv::Strategy& strat) {
    using namespace zorv;
    switch (form) {
    case ArcForm::STMap: return std::unique_ptr<ArcCacheBase>(new ArcCacheST<ArcCacheMap>(minValue, maxCost, strat));
    case ArcForm::STHash:
        return std::unique_ptr<ArcCacheBase>(new ArcCacheST<ArcCacheHashMap>(minValue, maxCost, strat));
    case ArcForm::MTMap: return std::unique_ptr<ArcCacheBase>(new ArcCache<ArcCacheMap>(minValue, maxCost, strat));
    case ArcForm::MTHash:
        return std::unique_ptr<ArcCacheBase>(new ArcCache<ArcCacheHashMap>(minValue, maxCost, strat));
    }
    return nullptr;
}

// Cost changes a strategy reported; a strategy with a listener leaves the
// background work to it, so deferred work stays visible in the lists.
struct Reports {
    std::vector<long> changes;
    static void record(void* data, long change) { static_cast<Reports*>(data)->changes.push_back(change); }
};

inline zorv::Strategy reportingTo(Reports& reports, const zorv::Strategy& like,
                                  zorv::Strategy::CostFunction cost = &zorv::Strategy::constCost) {
    return zorv::Strategy(like.getLoadWait(), like.getLoadLocking(), like.getUpdatingStrategy(),
                          like.getReadingStrategy(), &reports, &Reports::record, cost);
}

class ArcCacheFixture : public PolicyCacheFixture<zorv::ArcCacheBase, ArcForm, makeArc> {};

// A test run on each ARC form, whose caches' strategy reports to `reports`.
class ArcFormTest : public ArcCacheFixture, public ::testing::WithParamInterface<ArcForm> {
protected:
    bool threaded() const { return GetParam() == ArcForm::MTMap || GetParam() == ArcForm::MTHash; }
    zorv::ArcCacheBase& make(long maxCost, const zorv::Strategy& like,
                             zorv::Strategy::CostFunction cost = &zorv::Strategy::constCost) {
        strat.reset(new zorv::Strategy(reportingTo(reports, like, cost)));
        return build(GetParam(), maxCost, *strat);
    }
    zorv::ArcCacheBase::Counters counts() { return cache->counters(); }
    // A stored account loaded and released: idle, clean, on the recency side.
    zorv::PersIdentification loaded(const std::string& number, double balance) {
        zorv::PersIdentification id = store(number, balance);
        cache->getCacheLock(id, true).rmLock();
        return id;
    }

    Reports reports;
    std::unique_ptr<zorv::Strategy> strat;
};

} // namespace zorvtest
