// One stored employee held through every kind of cache: the void cache and
// the policy caches in their multi- and single-threaded forms, each made
// fresh and bound to the test's connection in turn.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/mappingFixture.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/interface/cache.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/persIdentification.h"

namespace zorvtest {

// What every cache says to a request that would wait for the caller's
// own hold.
const std::string ownConflict =
    "ZorvIncorrectUsageException: The calling thread asks for a lock on a cached object that conflicts with a "
    "lock it already holds on the same object; give that one back first";

typedef std::function<zorv::Cache*()> MakeCache;
typedef std::vector<std::pair<const char*, MakeCache>> CacheForms;

template <class C>
MakeCache lazyPolicy() {
    return [] { return new C(zorv::cacheValueMin, 1L << 40, zorv::Strategy::lazy); };
}

// The void cache and a policy cache of each policy and form, their
// indexes mixed.
inline CacheForms everyCacheKind() {
    using namespace zorv;
    return {
        {"VoidCache", [] { return new VoidCache(); }},
        {"ArcCache", lazyPolicy<ArcCache<ArcCacheHashMap>>()},
        {"ArcCacheST", lazyPolicy<ArcCacheST<ArcCacheMap>>()},
        {"LruCache", lazyPolicy<LruCache<LruCacheMap>>()},
        {"LruCacheST", lazyPolicy<LruCacheST<LruCacheHashMap>>()},
    };
}

class HeldObjectTest : public MappingTest {
protected:
    zorv::PersIdentification storedEmployee() {
        app::Employee e;
        e.name = "held";
        e.age = 30;
        zorv::PersIdentification id(zorv::TypeDesc<app::Employee>::getType());
        id.initIdentity(*conn, e);
        id.insert(*conn, e);
        return id;
    }
    // body(cache) on a fresh cache of each form, bound to the connection,
    // under the form's name.
    template <class Body>
    void onEach(const CacheForms& forms, Body body) {
        for (const auto& form : forms) {
            SCOPED_TRACE(form.first);
            std::unique_ptr<zorv::Cache> cache(form.second());
            cache->setConnection(conn.get());
            body(*cache);
            cache->setConnection(nullptr);
        }
    }
};

} // namespace zorvtest
