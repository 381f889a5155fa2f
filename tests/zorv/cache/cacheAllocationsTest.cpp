// How many allocations the policy caches make per insertion and per hit, in
// every form (ARC and LRU, single- and multi-threaded, ordered and hashed
// index), counted by a replaced operator new: the heap a cache adds per
// object is mostly the count of its blocks, and a hit that allocates would
// not scale. The figures are today's exact counts, so a change that adds a
// block fails here; one that saves blocks lowers them here too.
//
// An insertion is a request (getCacheLock) for an identity the cache does
// not hold, which loads the object; the allocations of that load (the same
// identity loaded again without the cache just before) are not the cache's
// and are subtracted.
//
// A void cache keeps nothing between uses, so its floor is the object a
// hold loads: rows of a query walked through it allocate what they allocate
// over a cache that does only that.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "failingAllocations.h"
#include "support/mappingFixture.h"
#include "zorv/cache/interface/cacheLock.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/policy/entryPool.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/databaseObject.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/persIdentification.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/types/scriptsGenerator.h"

namespace {

using namespace zorv;
using zorvtest::allocationsOfThisThread;

typedef std::function<ExtendedCache*(long maxCost)> MakeCache;

template <class Cache>
MakeCache make() {
    return [](long maxCost) { return new Cache(cacheValueMin, maxCost, Strategy::lazy); };
}

// Every form, by name.
std::vector<std::pair<const char*, MakeCache>> everyForm() {
    return {
        {"ArcCacheST_hash", make<ArcCacheST<ArcCacheHashMap>>()}, {"ArcCache_hash", make<ArcCache<ArcCacheHashMap>>()},
        {"ArcCacheST_map", make<ArcCacheST<ArcCacheMap>>()},      {"ArcCache_map", make<ArcCache<ArcCacheMap>>()},
        {"LruCacheST_hash", make<LruCacheST<LruCacheHashMap>>()}, {"LruCache_hash", make<LruCache<LruCacheHashMap>>()},
        {"LruCacheST_map", make<LruCacheST<LruCacheMap>>()},      {"LruCache_map", make<LruCache<LruCacheMap>>()},
    };
}

// Allocations of `insertions` insertions, and the fewest of one of them.
struct Counted {
    unsigned long total = 0;
    unsigned long least = ~0UL;
};

class CacheAllocations : public zorvtest::MappingTest {
protected:
    // n stored employees, each loaded once already, so that the loads
    // counted later make only what a load always makes.
    std::vector<PersIdentification> storeEmployees(int n) {
        std::vector<PersIdentification> ids;
        for (int i = 0; i < n; ++i) {
            app::Employee e;
            e.name = "employee " + std::to_string(i);
            e.age = 20 + i % 10;
            e.salary = 1000.0 + i;
            PersIdentification id(TypeDesc<app::Employee>::getType());
            id.initIdentity(*conn, e);
            id.insert(*conn, e);
            ids.push_back(id);
        }
        for (const PersIdentification& id : ids) delete load(id);
        return ids;
    }
    DatabaseObject* load(const PersIdentification& id) {
        return id.load(*conn, Strategy::lazy.getLoadWait(), Strategy::lazy.getLoadLocking());
    }
    // Inserts ids [from, to) into the cache by read requests, counting the
    // cache's allocations.
    Counted insert(ExtendedCache& cache, const std::vector<PersIdentification>& ids, size_t from, size_t to) {
        Counted c;
        for (size_t i = from; i < to; ++i) {
            unsigned long before = allocationsOfThisThread();
            delete load(ids[i]);
            const unsigned long ofLoad = allocationsOfThisThread() - before;
            before = allocationsOfThisThread();
            cache.getCacheLock(ids[i], true).rmLock();
            const unsigned long ofInsertion = allocationsOfThisThread() - before - ofLoad;
            c.total += ofInsertion;
            c.least = std::min(c.least, ofInsertion);
        }
        return c;
    }
};

struct InsertionCase {
    const char* form;
    MakeCache make;
    // 300 insertions into an empty cache without limits: no allocation of
    // their own, only growth: the entry pool's chunks (two: a chunk holds
    // 170 entries of 192 bytes, 255 of 128) and the index's growth (the
    // strategy the entries refer to is kept in the cache itself): a shard's
    // first table, then a segment and the moment's list of the entries
    // placed again at each doubling (one shard in the single-threaded form,
    // 32 in the multi-threaded one).
    unsigned long intoEmpty;
    // 200 insertions into a full cache of 100 objects, each evicting an
    // entry: the new entry (and in ARC the evicted identity's ghost) reuse
    // the pool's slots of those that left, and the ghosts ARC forgets go
    // one by one: nothing is allocated.
    unsigned long intoFull;
};

// The index is keyed by the entry's own identity and the entries come from
// the pool: an insertion that grows nothing allocates nothing, whichever
// order the form's walks take.
TEST_F(CacheAllocations, InsertionsAllocateOnlyToGrowThePoolAndTheIndex) {
    const InsertionCase cases[] = {
        {"ArcCacheST_hash", make<ArcCacheST<ArcCacheHashMap>>(), 15, 0},
        {"ArcCache_hash", make<ArcCache<ArcCacheHashMap>>(), 96, 0},
        {"ArcCacheST_map", make<ArcCacheST<ArcCacheMap>>(), 15, 0},
        {"ArcCache_map", make<ArcCache<ArcCacheMap>>(), 96, 0},
        {"LruCacheST_hash", make<LruCacheST<LruCacheHashMap>>(), 15, 0},
        {"LruCache_hash", make<LruCache<LruCacheHashMap>>(), 96, 0},
        {"LruCacheST_map", make<LruCacheST<LruCacheMap>>(), 15, 0},
        {"LruCache_map", make<LruCache<LruCacheMap>>(), 96, 0},
    };
    const std::vector<PersIdentification> ids = storeEmployees(300);
    for (const InsertionCase& c : cases) {
        SCOPED_TRACE(c.form);
        {
            std::unique_ptr<ExtendedCache> cache(c.make(1L << 40));
            cache->setConnection(conn.get());
            const Counted counted = insert(*cache, ids, 0, ids.size());
            EXPECT_EQ(c.intoEmpty, counted.total);
            EXPECT_EQ(0UL, counted.least) << "an insertion that grows nothing: nothing (the entry is pooled, the index keyed by it)";
            cache->setConnection(nullptr);
        }
        std::unique_ptr<ExtendedCache> cache(c.make(100));
        cache->setConnection(conn.get());
        insert(*cache, ids, 0, 100);
        EXPECT_EQ(c.intoFull, insert(*cache, ids, 100, ids.size()).total);
        cache->setConnection(nullptr);
    }
}

// Read and write hits of resident entries allocate nothing, on the thread
// that inserted them and on another one (its first request to the cache
// included).
TEST_F(CacheAllocations, HitsAllocateNothing) {
    const std::vector<PersIdentification> ids = storeEmployees(300);
    for (const auto& form : everyForm()) {
        SCOPED_TRACE(form.first);
        std::unique_ptr<ExtendedCache> cache(form.second(1L << 40));
        cache->setConnection(conn.get());
        for (const PersIdentification& id : ids) cache->getCacheLock(id, true).rmLock();
        unsigned long before = allocationsOfThisThread();
        // The second read of an entry finds it as the first read's release
        // left it (in the multi-threaded form: kept shared by this thread).
        for (int round = 0; round < 2; ++round)
            for (const PersIdentification& id : ids) cache->getCacheLock(id, true).rmLock();
        EXPECT_EQ(0UL, allocationsOfThisThread() - before) << "read hits";
        before = allocationsOfThisThread();
        for (const PersIdentification& id : ids) cache->getCacheLock(id, false).rmLock();
        EXPECT_EQ(0UL, allocationsOfThisThread() - before) << "write hits";
        unsigned long ofOtherThread = 0;
        std::thread other([&] {
            const unsigned long start = allocationsOfThisThread();
            for (const PersIdentification& id : ids) cache->getCacheLock(id, true).rmLock();
            ofOtherThread = allocationsOfThisThread() - start;
        });
        other.join();
        EXPECT_EQ(0UL, ofOtherThread) << "read hits of another thread";
        cache->updateDirty();
        cache->setConnection(nullptr);
    }
}

// The floor a cache that keeps nothing between uses cannot go below: the
// object a hold loads (from the query's row, when one is offered) and
// deletes at its release, in one entry that is always there. Holds do not
// overlap in the walks below.
class KeepNothingCache : public Cache {
public:
    void clear() override {}
    CacheLock& makePersistent(const PersIdentification&, DatabaseObject&) override { throw std::logic_error("unused"); }
    CacheLock& getCacheLock(const PersIdentification& persId, bool rdonly) override {
        if (entry.object != nullptr) throw std::logic_error("one hold at a time");
        entry.object = persId.load(getConnection(), true, !rdonly);
        return entry;
    }
    void dbDelete(const PersIdentification&) override {}
    void cacheDelete(const PersIdentification&) override {}
    void updateDirty() override {}
    void removeAll() override {}
    Cache* clone() override { return new KeepNothingCache(); }
    bool answersHoldsLoaded() const override { return false; }

private:
    struct Entry : CacheLock {
        DatabaseObject& getObject() override { return *object; }
        CacheLock& addLock(bool) override { throw std::logic_error("unused"); }
        void rmLock() override {
            delete object;
            object = nullptr;
        }
        DatabaseObject* object = nullptr;
    } entry;
};

// Rows of a query walked through a cached connection: each row's pointer
// read once, the hold given back before the next row.
class WalkedRows : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }
    void SetUp() override {
        SKIP_WITHOUT_DATABASE();
        testDb.reset(new zorvtest::TestDatabase());
        inner = testDb->release();
        db.reset(new CachedDatabase(inner, new VoidCache()));
        std::unique_ptr<Connection> schema(inner->getConnection("schema"));
        zorvtest::runScript(*schema, ScriptsGenerator::getDbCreateScript(inner->getDriver()));
    }
    void TearDown() override {
        db.reset();
        testDb.reset();
    }
    std::unique_ptr<CachedConnection> connectionWith(Cache* cache) {
        std::unique_ptr<CachedConnection> c(new CachedConnection(inner->getConnection("rows"), cache, *db));
        c->setAutoCommit(false);
        return c;
    }
    void storeEmployees(int n) {
        std::unique_ptr<CachedConnection> c = connectionWith(new VoidCache());
        for (int i = 0; i < n; ++i) {
            DbPtr<app::Employee> p(new app::Employee);
            CachePtr<app::Employee> e = p.bePersistent(c.get());
            e->name = "employee " + std::to_string(i);
            e->age = 20 + i % 10;
            e->salary = 1000.0 + i;
        }
        c->commit();
    }
    // The allocations of walking every employee's row once (after a walk
    // that warms what a walk keeps), each row held for reading or for
    // writing (and left unchanged), and the salaries read.
    unsigned long walk(CachedConnection& c, bool rdonly, double& sum) {
        unsigned long counted = 0;
        for (int round = 0; round < 2; ++round) {
            sum = 0;
            const unsigned long before = allocationsOfThisThread();
            Result<app::Employee> r(&c, SimpleQuery());
            for (bool row = r.open(); row; row = r.fetchNext())
                sum += rdonly ? r.current().read()->salary.get() : r.current().write()->salary.get();
            r.close();
            counted = allocationsOfThisThread() - before;
        }
        return counted;
    }

    std::unique_ptr<zorvtest::TestDatabase> testDb; // drops a PostgreSQL schema after db is gone
    Database* inner = nullptr;                      // db's
    std::unique_ptr<CachedDatabase> db;
};

// A void cache's hold of a row costs no allocation of its own: walking a
// result allocates exactly what it allocates over a cache that keeps its
// one entry for ever, whatever the number of rows.
TEST_F(WalkedRows, AVoidCacheAllocatesNothingPerRowBeyondTheObject) {
    const int rows = 300;
    storeEmployees(rows);
    for (const bool rdonly : {true, false}) {
        SCOPED_TRACE(rdonly ? "read holds" : "write holds");
        double floorSum = 0, voidSum = 0;
        std::unique_ptr<CachedConnection> floorConn = connectionWith(new KeepNothingCache());
        const unsigned long floor = walk(*floorConn, rdonly, floorSum);
        floorConn->commit();
        floorConn.reset();
        std::unique_ptr<CachedConnection> voidConn = connectionWith(new VoidCache());
        const unsigned long ofVoidCache = walk(*voidConn, rdonly, voidSum);
        voidConn->commit();
        EXPECT_EQ(floorSum, voidSum);
        EXPECT_EQ(rows * 1000.0 + rows * (rows - 1) / 2.0, voidSum);
        EXPECT_EQ(0L, static_cast<long>(ofVoidCache) - static_cast<long>(floor))
            << "per row: " << (static_cast<double>(ofVoidCache) - static_cast<double>(floor)) / rows;
    }
}

// The entries' pool, as a test sees it.
struct PoolDoor : PolicyCacheBase {
    static const EntryPool& poolOf(ExtendedCache& cache) {
        return dynamic_cast<PolicyCacheBase&>(cache).*&PoolDoor::pool;
    }
};

// The entries' memory goes back when clear or removeAll empty the cache;
// an entry still held keeps it (and its slot) until a later one does.
TEST_F(CacheAllocations, AnEmptiedCacheGivesItsEntriesMemoryBack) {
    const std::vector<PersIdentification> ids = storeEmployees(100);
    for (const auto& form : everyForm()) {
        SCOPED_TRACE(form.first);
        // Limited to 50: the ARC caches keep ghosts too.
        std::unique_ptr<ExtendedCache> cache(form.second(50));
        cache->setConnection(conn.get());
        const EntryPool& pool = PoolDoor::poolOf(*cache);
        const auto fill = [&] {
            for (const PersIdentification& id : ids) cache->getCacheLock(id, true).rmLock();
            EXPECT_LT(0UL, pool.chunkCount());
            EXPECT_LT(0UL, pool.takenCount());
        };
        fill();
        CacheLock& held = cache->getCacheLock(ids.back(), true);
        cache->clear();
        EXPECT_EQ(1UL, pool.takenCount()) << "the held entry stays";
        EXPECT_LT(0UL, pool.chunkCount()) << "and so does its chunk";
        held.rmLock();
        cache->clear();
        EXPECT_EQ(0UL, pool.takenCount());
        EXPECT_EQ(0UL, pool.chunkCount()) << "cleared";
        fill();
        cache->removeAll();
        EXPECT_EQ(0UL, pool.takenCount());
        EXPECT_EQ(0UL, pool.chunkCount()) << "removeAll";
        cache->setConnection(nullptr);
    }
}

// An entry keeps no pointer to its cache: it finds it through the chunk of
// the cache's pool it lives in. Two caches of each form filled by turns
// (entries of both made one after the other, in several chunks each) and
// filled again after clear gave their chunks back: every entry answers its
// own cache, and releases through it.
TEST_F(CacheAllocations, EveryEntryFindsItsOwnCacheThroughItsMemory) {
    const std::vector<PersIdentification> ids = storeEmployees(400);
    for (const auto& form : everyForm()) {
        SCOPED_TRACE(form.first);
        std::unique_ptr<ExtendedCache> caches[2] = {std::unique_ptr<ExtendedCache>(form.second(1L << 40)),
                                                    std::unique_ptr<ExtendedCache>(form.second(1L << 40))};
        for (auto& cache : caches) cache->setConnection(conn.get());
        for (int round = 0; round < 2; ++round) {
            for (const PersIdentification& id : ids)
                for (int c = 0; c < 2; ++c) {
                    CacheLock& lock = caches[c]->getCacheLock(id, c == 0);
                    const CacheItemBase& item = dynamic_cast<const CacheItemBase&>(lock);
                    ASSERT_EQ(dynamic_cast<PolicyCacheBase*>(caches[c].get()), &item.owner()) << "round " << round;
                    lock.rmLock();
                }
            for (int c = 0; c < 2; ++c) {
                EXPECT_LE(2UL, PoolDoor::poolOf(*caches[c]).chunkCount());
                EXPECT_EQ(ids.size(), PoolDoor::poolOf(*caches[c]).takenCount());
                caches[c]->clear();
                EXPECT_EQ(0UL, PoolDoor::poolOf(*caches[c]).chunkCount());
            }
        }
        for (auto& cache : caches) cache->setConnection(nullptr);
    }
}

// Where a hit's and its release's fields sit in an entry of each form: a
// read of a shared entry confirms the entry by its identity's order fields
// (its first 24 bytes), tests its state and flags, reads the object and, at
// its release, the owner (from its pool chunk's header, a line the chunk's
// entries share) and the strategy, and writes the release time. All of the
// entry's in its first cache line, so in a large cache such a hit fetches
// one line of the entry; a counted hold writes its hold word and holders,
// on the second. The entry is two lines, so 100,000 of them take 12.8 MB,
// not 19.2.
TEST_F(CacheAllocations, AHitsFieldsShareTheEntrysFirstCacheLine) {
    const std::vector<PersIdentification> ids = storeEmployees(1);
    for (const auto& form : everyForm()) {
        SCOPED_TRACE(form.first);
        std::unique_ptr<ExtendedCache> cache(form.second(1L << 40));
        cache->setConnection(conn.get());
        CacheLock& lock = cache->getCacheLock(ids[0], true);
        const CacheItemBase& item = dynamic_cast<const CacheItemBase&>(lock);
        const auto start = reinterpret_cast<std::uintptr_t>(&item);
        EXPECT_EQ(0U, start % 64) << "an entry starts a line";
        EXPECT_GE(128U, sizeof item) << "an entry fills two lines";
        const auto endOf = [start](const auto& field, size_t bytes) {
            return reinterpret_cast<std::uintptr_t>(&field) + bytes - start;
        };
        const std::pair<const char*, std::uintptr_t> firstLine[] = {
            {"objectPtr", endOf(item.objectPtr, sizeof item.objectPtr)},
            {"releasedAt", endOf(item.releasedAt, sizeof item.releasedAt)},
            {"strat", endOf(item.strat, sizeof item.strat)},
            {"isLocked", endOf(item.isLocked, sizeof item.isLocked)},
            {"marked", endOf(item.marked, sizeof item.marked)},
            {"the identity's order fields", endOf(item.persId, 24)},
        };
        for (const auto& end : firstLine) EXPECT_GE(64U, end.second) << end.first;
        const std::pair<const char*, std::uintptr_t> secondLine[] = {
            {"lock", endOf(item.lock, sizeof item.lock)},
            {"holders", endOf(item.holders, sizeof item.holders)},
            {"next", endOf(item.next, sizeof item.next)},
        };
        for (const auto& end : secondLine) EXPECT_GE(128U, end.second) << end.first;
        lock.rmLock();
        cache->setConnection(nullptr);
    }
}

} // namespace
