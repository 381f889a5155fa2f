// LRU caches of every form (single- or multi-threaded, ordered or hashed
// index) bound to a fault-injecting, statement-counting connection over a
// fresh in-memory database with the schema of the shared fixture.
#pragma once

#include <memory>
#include <string>

#include "policyCacheFixture.h"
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

class LruCacheFixture : public PolicyCacheFixture<zorv::LruCacheBase, LruForm, makeLru> {};

} // namespace zorvtest
