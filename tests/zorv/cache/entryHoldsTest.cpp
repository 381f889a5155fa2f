// The holds of a cache entry: which requests are granted at once, which
// would wait only for the caller's own hold (refused), which hold a release
// gives back; and that the void cache and the policy caches refuse those
// requests alike, with the same words, on a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "failingAllocations.h"
#include "heldObjectFixture.h"
#include "support/otherThread.h"
#include "support/mappingFixture.h"
#include "support/refusal.h"
#include "support/watchdog.h"
#include "zorv/cache/interface/cacheLock.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/holds/entryHolds.h"
#include "zorv/cache/holds/holderList.h"
#include "zorv/cache/holds/threadNumbers.h"
#include "zorv/cache/policy/cacheItemBase.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/persIdentification.h"

namespace {

using namespace zorv;
using zorvtest::ownConflict;
using zorvtest::refusalOf;

const std::string releaseWithoutHold = "ZorvIncorrectUsageException: rmLock on a cached object that holds no lock";
const std::string addWithoutHold = "ZorvIncorrectUsageException: addLock on a cached object that holds no lock";

template <class F> void onOtherThread(F f) { std::thread(f).join(); }

using zorvtest::OtherThread;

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
    OtherThread reader;
    reader.run([&] { ASSERT_TRUE(holds.tryHold(true)); });
    {
        EntryHolds::Waiting writer(holds, false);
        EXPECT_EQ(1, holds.waiting());
        EXPECT_EQ(1, holds.writersWaiting());
        EXPECT_FALSE(holds.tryHold(true)) << "a new reader queues behind the writer";
        EXPECT_FALSE(holds.conflictsWithOwnHold(true));
        reader.run([&] { EXPECT_TRUE(holds.tryHold(true)) << "the reader that holds already"; });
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

// Threads alive at once, each with its number, until the object goes: a
// finished thread's number (and id) may be the next one's.
class LiveThreads {
public:
    explicit LiveThreads(size_t n) : ids(n), numbers(n) {
        for (size_t i = 0; i < n; ++i)
            alive.emplace_back([this, i] {
                std::unique_lock<std::mutex> l(m);
                ids[i] = std::this_thread::get_id();
                numbers[i] = ThreadNumbers::mine();
                ++started;
                changed.notify_all();
                changed.wait(l, [this] { return ending; });
            });
        std::unique_lock<std::mutex> l(m);
        changed.wait(l, [this, n] { return started == n; });
    }
    ~LiveThreads() {
        {
            std::lock_guard<std::mutex> l(m);
            ending = true;
        }
        changed.notify_all();
        for (std::thread& a : alive) a.join();
    }
    std::vector<std::thread::id> ids;
    std::vector<HolderList::Thread> numbers;

private:
    std::mutex m;
    std::condition_variable changed;
    size_t started = 0;
    bool ending = false;
    std::vector<std::thread> alive;
};

// The holder list keeps its first two holds in its word and the rest in a
// block it makes once a third comes; whatever the order of adds and
// removals across that line, it names each thread exactly as often as it
// holds, by number and by thread id.
TEST(EntryHolds, TheHolderListNamesEveryHoldAcrossItsInlineAndAllocatedParts) {
    const LiveThreads threads(4);
    // + adds, - removes one hold of the thread (by its index); the steps
    // cross from the inline holds to the block and back several times.
    const char* script = "+0+1+2-0+3+0-2-3-1+2+1+1-1-1-0-2+3+3+3-3+0";
    HolderList list;
    std::vector<HolderList::Thread> model;
    for (const char* step = script; *step != '\0'; step += 2) {
        const HolderList::Thread t = threads.numbers[static_cast<size_t>(step[1] - '0')];
        SCOPED_TRACE(std::string(script, step + 2));
        if (step[0] == '+') {
            list.push(t);
            model.push_back(t);
        } else {
            ASSERT_TRUE(list.removeOne(t));
            model.erase(std::find(model.begin(), model.end(), t));
        }
        ASSERT_EQ(model.size(), list.size());
        for (size_t i = 0; i < threads.ids.size(); ++i) {
            const bool held = std::find(model.begin(), model.end(), threads.numbers[i]) != model.end();
            EXPECT_EQ(held, list.contains(threads.numbers[i]));
            EXPECT_EQ(held, list.contains(threads.ids[i]));
        }
        EXPECT_FALSE(list.contains(std::this_thread::get_id())) << "a thread that holds nothing";
    }
    list.addUnnamed();
    EXPECT_EQ(model.size() + 1, list.size());
    // Given back as handed over, by a thread without a record: the live
    // threads' records stay while a hold is left.
    while (list.removeHanded()) {
    }
    EXPECT_EQ(1U, list.size()) << "the unnamed hold stays";
    EXPECT_TRUE(list.contains(threads.numbers[3]));
    EXPECT_TRUE(list.removeUnnamed());
    EXPECT_TRUE(list.empty()) << "the records go with the last hold";
    EXPECT_FALSE(list.contains(threads.numbers[3]));
    list.push(threads.numbers[2]);
    EXPECT_TRUE(list.contains(threads.ids[2]));
}

// A hold given back by a thread without a record of its own was handed to
// it; whose it was the list cannot tell. An ended thread's record goes
// first; while every record is a live thread's, they all stay (counted
// apart in the block, made for it from two holders on) until the last hold
// goes, so no thread that holds is left without its record. Without memory
// for the block, one record goes, the count right all the same.
TEST(EntryHolds, AHandedHoldGivenBackKeepsTheRecordOfEveryLiveHolder) {
    const LiveThreads threads(3);
    HolderList::Thread ended = ThreadNumbers::none;
    onOtherThread([&] { ended = ThreadNumbers::mine(); });
    {
        SCOPED_TRACE("an ended thread among the holders");
        HolderList list;
        for (HolderList::Thread t : {threads.numbers[0], ended, threads.numbers[1]}) list.push(t);
        EXPECT_TRUE(list.removeHanded());
        EXPECT_EQ(2U, list.size());
        EXPECT_FALSE(list.contains(ended));
        EXPECT_TRUE(list.contains(threads.numbers[0]));
        EXPECT_TRUE(list.contains(threads.numbers[1]));
    }
    {
        SCOPED_TRACE("two live holders, in the word");
        HolderList list;
        list.push(threads.numbers[0]);
        list.push(threads.numbers[1]);
        EXPECT_TRUE(list.removeHanded());
        EXPECT_EQ(1U, list.size());
        EXPECT_TRUE(list.contains(threads.numbers[0]));
        EXPECT_TRUE(list.contains(threads.numbers[1]));
        EXPECT_TRUE(list.removeOne(threads.numbers[1]));
        EXPECT_TRUE(list.empty()) << "the kept record goes with the last hold";
        EXPECT_FALSE(list.contains(threads.numbers[0]));
        list.push(threads.numbers[2]);
        EXPECT_EQ(1U, list.size());
        EXPECT_TRUE(list.contains(threads.numbers[2]));
        EXPECT_TRUE(list.removeHanded()) << "the last hold";
        EXPECT_TRUE(list.empty());
        EXPECT_FALSE(list.removeHanded());
    }
    {
        SCOPED_TRACE("no memory for the block");
        HolderList list;
        list.push(threads.numbers[0]);
        list.push(threads.numbers[1]);
        zorvtest::failAllocationAfter(0);
        EXPECT_TRUE(list.removeHanded());
        zorvtest::disarmAllocationFailure();
        EXPECT_EQ(1U, list.size());
        EXPECT_EQ(1, int(list.contains(threads.numbers[0])) + int(list.contains(threads.numbers[1])));
    }
}

// Every entry has a holder list: one word, which keeps two holders and
// the counts, so neither the first nor the second hold allocates; nor do
// the unnamed holds, in the word or in the block.
TEST(EntryHolds, TheHolderListIsOneWordAndAllocatesOnlyForAThirdHolder) {
    EXPECT_EQ(sizeof(std::uint64_t), sizeof(HolderList));
    const LiveThreads threads(3);
    HolderList list;
    unsigned long before = zorvtest::allocationsOfThisThread();
    list.push(threads.numbers[0]);
    list.addUnnamed();
    list.push(threads.numbers[1]);
    list.addUnnamed();
    EXPECT_EQ(0UL, zorvtest::allocationsOfThisThread() - before) << "two holders";
    EXPECT_EQ(4U, list.size());
    EXPECT_EQ(2U, list.unnamedHolds());
    list.push(threads.numbers[2]);
    EXPECT_EQ(1UL, zorvtest::allocationsOfThisThread() - before) << "a third";
    EXPECT_EQ(5U, list.size());
    EXPECT_EQ(2U, list.unnamedHolds()) << "the counts moved with the holders";
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(list.contains(threads.ids[i]));
    before = zorvtest::allocationsOfThisThread();
    ASSERT_TRUE(list.removeOne(threads.numbers[0]));
    list.push(threads.numbers[0]);
    list.addUnnamed();
    EXPECT_EQ(0UL, zorvtest::allocationsOfThisThread() - before) << "room kept";
    EXPECT_TRUE(list.removeUnnamed());
    EXPECT_EQ(5U, list.size());
}

// A hold beyond the most a list can count is refused before anything
// changes, and taken once one went; running out of memory for the block
// leaves the list as it was too.
TEST(EntryHolds, TheHolderListRefusesAHoldBeyondTheMostItCounts) {
    const std::string tooMany = "ZorvIncorrectUsageException: A cached object is held 65535 times at once, the "
                                "most it can be; give a lock back first";
    const HolderList::Thread me = ThreadNumbers::mine();
    HolderList list;
    list.addUnnamed(); // counted with the named ones
    for (size_t i = 1; i < HolderList::most; ++i) list.push(me);
    ASSERT_EQ(HolderList::most, list.size());
    EXPECT_EQ(tooMany, refusalOf([&] { list.push(me); }));
    EXPECT_EQ(tooMany, refusalOf([&] { list.reserveOne(); }));
    EXPECT_EQ(HolderList::most, list.size());
    EXPECT_TRUE(list.removeUnnamed());
    list.push(me);
    EXPECT_EQ(HolderList::most, list.size());
    EXPECT_TRUE(list.contains(me));

    HolderList two;
    two.push(me);
    two.push(me);
    zorvtest::failAllocationAfter(0);
    EXPECT_THROW(two.push(me), std::bad_alloc);
    EXPECT_FALSE(zorvtest::disarmAllocationFailure()) << "the block's allocation failed";
    EXPECT_EQ(2U, two.size());
    EXPECT_TRUE(two.removeOne(me));
    EXPECT_TRUE(two.removeOne(me));
    EXPECT_TRUE(two.empty());
}

// A thread's number names it until its thread_local objects are gone, so a
// hold they give back at its end is its own; then the number is free for
// another thread.
TEST(EntryHolds, AThreadKeepsItsNumberThroughItsThreadLocalDestructors) {
    struct GivesBackAtThreadEnd {
        EntryHolds* holds = nullptr;
        bool ownGivenBack = false;
        ~GivesBackAtThreadEnd() {
            if (holds != nullptr) ownGivenBack = holds->giveBackOwn();
            if (result != nullptr) *result = ownGivenBack;
        }
        bool* result = nullptr;
    };
    EntryHolds holds;
    ASSERT_TRUE(holds.tryHold(true)); // this thread's, which must stay
    bool ownGivenBack = false;
    const unsigned before = ThreadNumbers::inUse();
    std::thread([&] {
        static thread_local GivesBackAtThreadEnd atEnd;
        atEnd.result = &ownGivenBack;
        atEnd.holds = &holds; // made before the number: destroyed after it would be given back otherwise
        ASSERT_TRUE(holds.tryHold(true));
        EXPECT_EQ(before + 1, ThreadNumbers::inUse());
    }).join();
    EXPECT_TRUE(ownGivenBack) << "the ending thread gave back its own hold";
    EXPECT_TRUE(holds.isHeldByCallingThread()) << "and not this thread's";
    EXPECT_EQ(before, ThreadNumbers::inUse()) << "its number was given back";
    EXPECT_TRUE(holds.giveBackOwn());
    EXPECT_FALSE(holds.isHeld());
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

using zorvtest::CacheForms;
using zorvtest::lazyPolicy;

class CacheHolds : public zorvtest::HeldObjectTest {};

TEST_F(CacheHolds, EveryCacheRefusesARequestThatWouldWaitForTheCallersOwnHoldInTheSameWords) {
    const PersIdentification id = storedEmployee();
    const zorvtest::Watchdog watchdog(60); // a request let through would wait for ever
    onEach(zorvtest::everyCacheKind(), [&](Cache& cache) {
        CacheLock& reader = cache.getCacheLock(id, true);
        EXPECT_EQ(ownConflict, refusalOf([&] { cache.getCacheLock(id, false); })) << "a write beside my read";
        EXPECT_EQ(ownConflict, refusalOf([&] { reader.addLock(false); })) << "an added write beside my read";
        reader.rmLock();
        CacheLock& writer = cache.getCacheLock(id, false);
        EXPECT_EQ(ownConflict, refusalOf([&] { cache.getCacheLock(id, true); })) << "a read beside my write";
        EXPECT_EQ(ownConflict, refusalOf([&] { writer.addLock(true); })) << "an added read beside my write";
        writer.rmLock();
        cache.updateDirty();
    });
}

// A policy cache keeps the entry after its last release, so a release or an
// added hold beyond the holds meets it (a void cache's entry is gone by then).
TEST_F(CacheHolds, APolicyCacheRefusesAReleaseOrAnAddedHoldOnAnEntryNobodyHolds) {
    const CacheForms forms = {
        {"ArcCache", lazyPolicy<ArcCache<ArcCacheMap>>()},
        {"ArcCacheST", lazyPolicy<ArcCacheST<ArcCacheHashMap>>()},
        {"LruCache", lazyPolicy<LruCache<LruCacheHashMap>>()},
        {"LruCacheST", lazyPolicy<LruCacheST<LruCacheMap>>()},
    };
    const PersIdentification id = storedEmployee();
    onEach(forms, [&](Cache& cache) {
        CacheLock& lock = cache.getCacheLock(id, false);
        lock.rmLock();
        EXPECT_EQ(releaseWithoutHold, refusalOf([&] { lock.rmLock(); }));
        EXPECT_EQ(addWithoutHold, refusalOf([&] { lock.addLock(true); }));
    });
}

// An entry counts at most 65535 holds at once. One more, asked for by
// getCacheLock or addLock, is refused in every cache before anything
// changes, and the holds out all go back as usual.
TEST_F(CacheHolds, EveryCacheRefusesAHoldBeyondTheMostItCountsAndKeepsTheOthers) {
    const std::string tooMany = "ZorvIncorrectUsageException: A cached object is held 65535 times at once, the "
                                "most it can be; give a lock back first";
    const PersIdentification id = storedEmployee();
    onEach(zorvtest::everyCacheKind(), [&](Cache& cache) {
        CacheLock& first = cache.getCacheLock(id, true);
        std::vector<CacheLock*> held(1, &first);
        while (held.size() < HolderList::most) held.push_back(&first.addLock(true));
        EXPECT_EQ(tooMany, refusalOf([&] { first.addLock(true); })) << "an added hold";
        EXPECT_EQ(tooMany, refusalOf([&] { cache.getCacheLock(id, true); })) << "a request";
        EXPECT_TRUE(cache.callingThreadHoldsEntry());
        for (CacheLock* lock : held) lock->rmLock();
        EXPECT_FALSE(cache.hasHeldEntries()) << "every hold given back";
        cache.getCacheLock(id, false).rmLock(); // nothing left behind: a write at once
        cache.updateDirty();
    });
}

// A delete at once of a held entry waits for it as a pinning thread does;
// an entry counts at most 65535 such threads, and one more is refused
// before anything changes.
TEST_F(CacheHolds, APolicyCacheRefusesAThreadBeyondTheMostWaitingForAnEntry) {
    const std::string tooMany =
        "ZorvIncorrectUsageException: More than 65535 threads wait for one cached object at once";
    const Strategy atOnce(true, false, USImmed, RSCache, nullptr, nullptr, &Strategy::constCost);
    const CacheForms forms = {
        {"ArcCache", [&] { return new ArcCache<ArcCacheHashMap>(cacheValueMin, 1L << 40, atOnce); }},
        {"ArcCacheST", [&] { return new ArcCacheST<ArcCacheMap>(cacheValueMin, 1L << 40, atOnce); }},
        {"LruCache", [&] { return new LruCache<LruCacheMap>(cacheValueMin, 1L << 40, atOnce); }},
        {"LruCacheST", [&] { return new LruCacheST<LruCacheHashMap>(cacheValueMin, 1L << 40, atOnce); }},
    };
    onEach(forms, [&](Cache& cache) {
        const PersIdentification id = storedEmployee();
        CacheLock& held = cache.getCacheLock(id, true);
        CacheItemBase& entry = dynamic_cast<CacheItemBase&>(held);
        entry.pins = CacheItemBase::maxPins; // as many as it counts wait for it already
        EXPECT_EQ(tooMany, refusalOf([&] { cache.dbDelete(id); }));
        entry.pins = 0;
        EXPECT_TRUE(cache.holdsLoaded(id)) << "still cached";
        held.addLock(true).rmLock();
        held.rmLock();
        EXPECT_FALSE(cache.hasHeldEntries());
        cache.dbDelete(id);
        EXPECT_THROW(cache.getCacheLock(id, true), ZorvNotFoundException) << "deleted once nobody waits";
    });
}

} // namespace
