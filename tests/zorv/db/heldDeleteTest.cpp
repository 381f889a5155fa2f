// An object deleted while the application still holds it through a
// CachePtr: the delete gives back no lock, so the CachePtr gives its lock
// back at its end, exactly once, whatever kind of cache the connection has
// (a keeper may give a type another kind at any time). Meanwhile its object
// stays valid; its change is never written and its row is gone at commit.
// On an SQLite file or a PostgreSQL schema.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cachedConnectionFixture.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorv/cache/void/voidCache.h"

using namespace zorv;

namespace {

struct Kind {
    const char* name;
    std::function<Cache*()> make;
};

const Kind kinds[] = {
    {"Void", [] { return new VoidCache(); }},
    {"ArcST", [] { return new ArcCacheST<ArcCacheMap>(cacheValueMin, 1000, Strategy::lazy); }},
    {"ArcMT", [] { return new ArcCache<ArcCacheHashMap>(cacheValueMin, 1000, Strategy::lazy); }},
    {"ArcMTImmediate", [] { return new ArcCache<ArcCacheMap>(cacheValueMin, 1000, Strategy::eager); }},
    {"LruST", [] { return new LruCacheST<LruCacheHashMap>(cacheValueMin, 1000, Strategy::lazy); }},
    {"LruMT", [] { return new LruCache<LruCacheMap>(cacheValueMin, 1000, Strategy::lazy); }},
};

class HeldDelete : public zorvtest::CachedConnections, public ::testing::WithParamInterface<int> {
protected:
    Cache* prototypeCache() override { return kinds[GetParam()].make(); }
};

} // namespace

TEST_P(HeldDelete, ACachePtrHeldAcrossItsObjectsDeleteGivesItsLockBackOnceAtItsEnd) {
    for (bool rdonly : {false, true}) {
        SCOPED_TRACE(rdonly ? "read" : "write");
        const OidType id = storedPerson(rdonly ? "Rita" : "Walt");
        DbPtr<app::Person> p(a.get(), id);
        {
            CachePtr<const app::Person> r;
            CachePtr<app::Person> w;
            if (rdonly)
                r = p.read();
            else
                w = p.write();
            if (!rdonly) w->age = 41; // a change the delete makes moot
            DbPtr<app::Person>(a.get(), id).dbDelete();
            EXPECT_EQ(rdonly ? 30 : 41, rdonly ? r->age.get() : w->age.get()) << "valid until given back";
            EXPECT_TRUE(a->getCache().hasHeldEntries()) << "still the CachePtr's";
        } // the CachePtr gives its lock back
        EXPECT_FALSE(a->getCache().hasHeldEntries());
        EXPECT_THROW(p.read(), ZorvException) << "deleted";
        a->commit();
        EXPECT_EQ(0, count("Person", "age = 41"));
        EXPECT_EQ(0, count("OidObject"));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HeldDelete, ::testing::Range(0, static_cast<int>(sizeof kinds / sizeof kinds[0])),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(kinds[info.param].name); });
