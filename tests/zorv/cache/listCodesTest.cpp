// Entries name the list they are in by a one-byte code of their cache: every
// list of a cache has a code of its own, the cache finds each list by its
// code, and an entry moved through the lists by loads, writes, evictions and
// deletes is always in the list its code names, which counts it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "entryStoreFixture.h"
#include "zorv/cache/interface/cacheLock.h"

using namespace zorv;
using namespace seam;

namespace {

// What a test reads of a cache's lists.
class ListsDoor {
public:
    virtual ~ListsDoor() = default;
    virtual PolicyCacheBase& cache() = 0;
    // Every list of the cache, by a name for the messages.
    virtual std::map<std::string, CacheListSentinel*> everyList() = 0;
    virtual CacheListSentinel& listOfCode(unsigned char code) = 0;
    virtual std::vector<CacheItemBase*> entries() = 0;
};

template <class Cache>
class ListsDoorTo : public Cache, public ListsDoor {
public:
    ListsDoorTo(long maxCost, MemoryStore*& store) : Cache(cacheValueMin, maxCost, Strategy::lazy) {
        store = new MemoryStore;
        this->useStore(std::unique_ptr<EntryStore>(store));
    }
    PolicyCacheBase& cache() override { return *this; }
    std::map<std::string, CacheListSentinel*> everyList() override ZORV_NO_THREAD_SAFETY_ANALYSIS {
        std::map<std::string, CacheListSentinel*> all;
        for (unsigned i = 0; i < this->shards.count(); ++i)
            for (int side = 0; side < 2; ++side) {
                const std::string at = std::to_string(i) + "/" + std::to_string(side);
                all["clean " + at] = &this->shards[i].cleanList[side];
                all["dirty " + at] = &this->shards[i].dirtyList[side];
            }
        all["doomed"] = &this->maintenance.doomedList();
        all["zombies"] = &this->maintenance.zombieList();
        all["failed"] = &this->writes.failedList();
        all["detached"] = &this->detached.sentinel();
        if constexpr (std::is_base_of<ArcCacheBase, Cache>::value)
            for (int side = 0; side < 2; ++side) all["history " + std::to_string(side)] = &this->histList[side];
        return all;
    }
    CacheListSentinel& listOfCode(unsigned char code) override { return this->lists.sentinel(code); }
    std::vector<CacheItemBase*> entries() override ZORV_NO_THREAD_SAFETY_ANALYSIS {
        std::vector<CacheItemBase*> out;
        this->indexEntries(out);
        return out;
    }
};

std::unique_ptr<ListsDoor> makeDoor(Form form, long maxCost, MemoryStore*& store) {
    switch (form) {
    case Form::ArcST: return std::unique_ptr<ListsDoor>(new ListsDoorTo<ArcCacheST<ArcCacheMap>>(maxCost, store));
    case Form::ArcMT: return std::unique_ptr<ListsDoor>(new ListsDoorTo<ArcCache<ArcCacheHashMap>>(maxCost, store));
    case Form::LruST: return std::unique_ptr<ListsDoor>(new ListsDoorTo<LruCacheST<LruCacheHashMap>>(maxCost, store));
    case Form::LruMT: return std::unique_ptr<ListsDoor>(new ListsDoorTo<LruCache<LruCacheMap>>(maxCost, store));
    }
    return nullptr;
}

class ListCodes : public ::testing::TestWithParam<Form> {
protected:
    static void SetUpTestSuite() { startLibrary(); }
    void SetUp() override { door = makeDoor(GetParam(), 6, store); }

    // Every entry of the index that is linked is in the list its code
    // names (found there by a walk), in no other, and every list holds as
    // many entries as it counts.
    void expectEntriesWhereTheirCodesSay(const char* when) {
        SCOPED_TRACE(when);
        std::map<const CacheListSentinel*, long> walked;
        std::set<const CacheItemBase*> seen;
        for (const auto& named : door->everyList()) {
            const CacheListSentinel& list = *named.second;
            long n = 0;
            for (const CacheItemBase* e = list.head(); e != nullptr; e = list.after(*e)) {
                ++n;
                EXPECT_TRUE(seen.insert(e).second) << named.first << ": an entry in two lists";
                EXPECT_EQ(list.listCode(), e->listCode()) << named.first;
                EXPECT_EQ(&list, &door->listOfCode(e->listCode())) << named.first;
                EXPECT_TRUE(e->isIn(list)) << named.first;
            }
            EXPECT_EQ(n, list.listSize()) << named.first;
            walked[&list] = n;
        }
        for (CacheItemBase* item : door->entries()) {
            if (!item->isLinked()) {
                EXPECT_EQ(0, item->listCode()) << "an unlinked entry names no list";
                continue;
            }
            EXPECT_EQ(1U, seen.count(item)) << "a linked entry found in its list, code " << int(item->listCode());
        }
    }

    MemoryStore* store = nullptr; // the cache's
    std::unique_ptr<ListsDoor> door;
};

TEST_P(ListCodes, EveryListOfACacheHasACodeOfItsOwnThatFindsIt) {
    std::set<int> codes;
    for (const auto& named : door->everyList()) {
        SCOPED_TRACE(named.first);
        const unsigned char code = named.second->listCode();
        EXPECT_NE(0, code) << "0 names no list";
        EXPECT_TRUE(codes.insert(code).second) << "code " << int(code) << " given twice";
        EXPECT_EQ(named.second, &door->listOfCode(code));
    }
}

TEST_P(ListCodes, EntriesMovedThroughTheListsAreWhereTheirCodesSay) {
    PolicyCacheBase& cache = door->cache();
    for (unsigned long oid = 1; oid <= 12; ++oid) store->put(oid, static_cast<int>(oid));
    const auto read = [&](unsigned long oid) { cache.getCacheLock(noteId(oid), true).rmLock(); };
    const auto write = [&](unsigned long oid, int value) {
        CacheLock& lock = cache.getCacheLock(noteId(oid), false);
        setValue(lock, value);
        lock.rmLock();
    };
    for (unsigned long oid = 1; oid <= 4; ++oid) read(oid);
    expectEntriesWhereTheirCodesSay("loaded");
    read(2);
    read(3);
    write(4, 40);
    write(1, 10);
    expectEntriesWhereTheirCodesSay("read again and written");
    for (unsigned long oid = 5; oid <= 12; ++oid) read(oid); // evicts: ghosts in ARC
    expectEntriesWhereTheirCodesSay("evicted");
    read(1); // a ghost hit in ARC
    CacheLock& held = cache.getCacheLock(noteId(12), true);
    cache.dbDelete(noteId(11));
    expectEntriesWhereTheirCodesSay("held, deleted");
    held.rmLock();
    store->failWritesOf(10, true);
    write(10, 100);
    EXPECT_THROW(cache.updateDirty(), MemoryStore::StoreFailure);
    expectEntriesWhereTheirCodesSay("a write failed");
    store->failWritesOf(10, false);
    cache.updateDirty();
    cache.clear();
    expectEntriesWhereTheirCodesSay("cleared");
}

std::string nameOf(const ::testing::TestParamInfo<Form>& info) { return formName(info.param); }

INSTANTIATE_TEST_SUITE_P(EveryForm, ListCodes, ::testing::Values(Form::ArcST, Form::ArcMT, Form::LruST, Form::LruMT),
                         nameOf);

} // namespace
