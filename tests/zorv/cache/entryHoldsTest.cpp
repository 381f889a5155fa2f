// The holds of a cache entry: which requests are granted at once, which
// would wait only for the caller's own hold (refused), which hold a release
// gives back; and that the void cache and the policy caches refuse those
// requests alike, with the same words, on a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/mappingFixture.h"
#include "support/refusal.h"
#include "support/watchdog.h"
#include "zorv/cache/interface/cacheLock.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/holds/entryHolds.h"
#include "zorv/cache/holds/holderList.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/persIdentification.h"

namespace {

using namespace zorv;
using zorvtest::refusalOf;

const std::string ownConflict =
    "ZorvIncorrectUsageException: The calling thread asks for a lock on a cached object that conflicts with a "
    "lock it already holds on the same object; give that one back first";
const std::string releaseWithoutHold = "ZorvIncorrectUsageException: rmLock on a cached object that holds no lock";
const std::string addWithoutHold = "ZorvIncorrectUsageException: addLock on a cached object that holds no lock";

template <class F> void onOtherThread(F f) { std::thread(f).join(); }

TEST(EntryHolds, AWriteHoldIsAloneAndAReadHoldSharesWithReadersOnly) {
    struct Case {
        const char* name;
        bool mineFirst;     // the hold out is the calling thread's (else another thread's)
        bool firstReads;    // ... and a read hold
        bool requestReads;  // the calling thread's request
        bool granted;       // at once
        bool ownConflict;   // declined, and it could only wait for itself
    };
    const Case cases[] = {
        {"read beside my read", true, true, true, true, false},
        {"write beside my read", true, true, false, false, true},
        {"read beside my write", true, false, true, false, true},
        {"write beside my write", true, false, false, false, true},
        {"read beside another's read", false, true, true, true, false},
        {"write beside another's read", false, true, false, false, false},
        {"read beside another's write", false, false, true, false, false},
        {"write beside another's write", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntryHolds holds;
        if (c.mineFirst)
            ASSERT_TRUE(holds.tryHold(c.firstReads));
        else
            onOtherThread([&] { ASSERT_TRUE(holds.tryHold(c.firstReads)); });
        EXPECT_EQ(c.granted, holds.tryHold(c.requestReads));
        if (!c.granted) {
            EXPECT_EQ(c.ownConflict, holds.conflictsWithOwnHold(c.requestReads));
        }
    }
    EntryHolds empty;
    EXPECT_TRUE(empty.tryHold(false)) << "a write on an entry nobody holds";
}

TEST(EntryHolds, TheOwnHoldRuleStandsAloneForACacheThatKeepsItsHoldWordElsewhere) {
    EXPECT_FALSE(EntryHolds::ownHoldConflicts(false, true)) << "a read beside one's own read";
    EXPECT_TRUE(EntryHolds::ownHoldConflicts(false, false)) << "a write beside one's own read";
    EXPECT_TRUE(EntryHolds::ownHoldConflicts(true, true)) << "a read beside one's own write";
    EXPECT_TRUE(EntryHolds::ownHoldConflicts(true, false)) << "a write beside one's own write";
}

// A waiting writer goes before new readers, but not before a reader that
// holds the entry already (it would wait for itself).
TEST(EntryHolds, AWaitingWriterGoesFirstExceptBeforeAReaderThatHoldsAlready) {
    EntryHolds holds;
    onOtherThread([&] { ASSERT_TRUE(holds.tryHold(true)); });
    {
        EntryHolds::Waiting writer(holds, false);
        EXPECT_EQ(1, holds.waiting());
        EXPECT_EQ(1, holds.writersWaiting());
        EXPECT_FALSE(holds.tryHold(true)) << "a new reader queues behind the writer";
        EXPECT_FALSE(holds.conflictsWithOwnHold(true));
        onOtherThread([&] { EXPECT_TRUE(holds.tryHold(true)) << "the reader that holds already"; });
    }
    EXPECT_EQ(0, holds.waiting());
    EXPECT_EQ(0, holds.writersWaiting());
    EXPECT_TRUE(holds.tryHold(true)) << "nobody waits any more";
}

TEST(EntryHolds, AReleaseGivesBackTheCallersOwnHoldFirstThenAHandedOverOne) {
    EntryHolds holds;
    onOtherThread([&] { ASSERT_TRUE(holds.tryHold(true)); });
    ASSERT_TRUE(holds.tryHold(true));
    ASSERT_TRUE(holds.tryHold(true)); // a third hold: beyond what the entry keeps in itself
    EXPECT_TRUE(holds.giveBack());
    EXPECT_TRUE(holds.isHeldBy(std::this_thread::get_id()));
    EXPECT_TRUE(holds.giveBack());
    EXPECT_FALSE(holds.isHeldBy(std::this_thread::get_id())) << "the caller's two went first";
    EXPECT_FALSE(holds.giveBackOwn()) << "none of the caller's is left";
    EXPECT_TRUE(holds.isHeld());
    EXPECT_TRUE(holds.giveBack()) << "the other thread's, handed over";
    EXPECT_FALSE(holds.isHeld());
    EXPECT_FALSE(holds.giveBack());
    // A write hold given back by another thread frees the entry for writing.
    ASSERT_TRUE(holds.tryHold(false));
    onOtherThread([&] { EXPECT_TRUE(holds.giveBack()); });
    EXPECT_TRUE(holds.tryHold(false));
}

// The holder list keeps its first holds in itself and the rest in a vector
// it makes once a third comes; whatever the order of adds and removals
// across that line, it names each thread exactly as often as it holds.
TEST(EntryHolds, TheHolderListNamesEveryHoldAcrossItsInlineAndAllocatedParts) {
    // Ids of threads alive at once (a finished thread's id may be the next one's).
    std::vector<std::thread::id> threads(4);
    {
        std::promise<void> allStarted;
        std::shared_future<void> go = allStarted.get_future().share();
        std::vector<std::thread> alive;
        for (std::thread::id& t : threads)
            alive.emplace_back([&t, go] {
                t = std::this_thread::get_id();
                go.wait();
            });
        allStarted.set_value();
        for (std::thread& a : alive) a.join();
    }
    // + adds, - removes one hold of the thread (by its index); the steps
    // cross from the inline holds to the vector and back several times.
    const char* script = "+0+1+2-0+3+0-2-3-1+2+1+1-1-1-0-2+3+3+3-3+0";
    HolderList list;
    std::vector<std::thread::id> model;
    for (const char* step = script; *step != '\0'; step += 2) {
        const std::thread::id t = threads[static_cast<size_t>(step[1] - '0')];
        SCOPED_TRACE(std::string(script, step + 2));
        if (step[0] == '+') {
            list.push(t);
            model.push_back(t);
        } else {
            ASSERT_TRUE(list.removeOne(t));
            model.erase(std::find(model.begin(), model.end(), t));
        }
        ASSERT_EQ(model.size(), list.size());
        for (std::thread::id each : threads) {
            const bool held = std::find(model.begin(), model.end(), each) != model.end();
            EXPECT_EQ(held, list.contains(each));
        }
    }
    list.addUnnamed();
    EXPECT_EQ(model.size() + 1, list.size());
    while (list.removeAnyNamed()) {
    }
    EXPECT_EQ(1U, list.size()) << "the unnamed hold stays";
    EXPECT_FALSE(list.contains(threads[3]));
    list.clear();
    EXPECT_TRUE(list.empty());
    list.push(threads[2]);
    EXPECT_TRUE(list.contains(threads[2]));
}

TEST(EntryHolds, AnEntryWaitedForIsBusyWithoutAHold) {
    EntryHolds holds;
    EXPECT_FALSE(holds.isBusy());
    {
        EntryHolds::Waiting reader(holds, true);
        EXPECT_TRUE(holds.isBusy());
        EXPECT_FALSE(holds.isHeld());
        EXPECT_EQ(0, holds.writersWaiting());
    }
    EXPECT_FALSE(holds.isBusy());
}

// ---------------------------------------------------------------- both caches

typedef std::function<Cache*()> MakeCache;

template <class C>
MakeCache policy() {
    return [] { return new C(cacheValueMin, 1L << 40, Strategy::lazy); };
}

class CacheHolds : public zorvtest::MappingTest {
protected:
    PersIdentification storedEmployee() {
        app::Employee e;
        e.name = "held";
        e.age = 30;
        PersIdentification id(TypeDesc<app::Employee>::getType());
        id.initIdentity(*conn, e);
        id.insert(*conn, e);
        return id;
    }
};

TEST_F(CacheHolds, EveryCacheRefusesARequestThatWouldWaitForTheCallersOwnHoldInTheSameWords) {
    const std::pair<const char*, MakeCache> forms[] = {
        {"VoidCache", [] { return new VoidCache(); }},
        {"ArcCache", policy<ArcCache<ArcCacheHashMap>>()},
        {"ArcCacheST", policy<ArcCacheST<ArcCacheMap>>()},
        {"LruCache", policy<LruCache<LruCacheMap>>()},
        {"LruCacheST", policy<LruCacheST<LruCacheHashMap>>()},
    };
    const PersIdentification id = storedEmployee();
    const zorvtest::Watchdog watchdog(60); // a request let through would wait for ever
    for (const auto& form : forms) {
        SCOPED_TRACE(form.first);
        std::unique_ptr<Cache> cache(form.second());
        cache->setConnection(conn.get());
        CacheLock& reader = cache->getCacheLock(id, true);
        EXPECT_EQ(ownConflict, refusalOf([&] { cache->getCacheLock(id, false); })) << "a write beside my read";
        EXPECT_EQ(ownConflict, refusalOf([&] { reader.addLock(false); })) << "an added write beside my read";
        reader.rmLock();
        CacheLock& writer = cache->getCacheLock(id, false);
        EXPECT_EQ(ownConflict, refusalOf([&] { cache->getCacheLock(id, true); })) << "a read beside my write";
        EXPECT_EQ(ownConflict, refusalOf([&] { writer.addLock(true); })) << "an added read beside my write";
        writer.rmLock();
        cache->updateDirty();
        cache->setConnection(nullptr);
    }
}

// A policy cache keeps the entry after its last release, so a release or an
// added hold beyond the holds meets it (a void cache's entry is gone by then).
TEST_F(CacheHolds, APolicyCacheRefusesAReleaseOrAnAddedHoldOnAnEntryNobodyHolds) {
    const std::pair<const char*, MakeCache> forms[] = {
        {"ArcCache", policy<ArcCache<ArcCacheMap>>()},
        {"ArcCacheST", policy<ArcCacheST<ArcCacheHashMap>>()},
        {"LruCache", policy<LruCache<LruCacheHashMap>>()},
        {"LruCacheST", policy<LruCacheST<LruCacheMap>>()},
    };
    const PersIdentification id = storedEmployee();
    for (const auto& form : forms) {
        SCOPED_TRACE(form.first);
        std::unique_ptr<Cache> cache(form.second());
        cache->setConnection(conn.get());
        CacheLock& lock = cache->getCacheLock(id, false);
        lock.rmLock();
        EXPECT_EQ(releaseWithoutHold, refusalOf([&] { lock.rmLock(); }));
        EXPECT_EQ(addWithoutHold, refusalOf([&] { lock.addLock(true); }));
        cache->setConnection(nullptr);
    }
}

} // namespace
