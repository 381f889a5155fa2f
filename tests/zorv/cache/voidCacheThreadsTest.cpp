// The void cache under many threads on SQLite; run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "failingAllocations.h"
#include "voidCacheFixture.h"
#include "support/watchdog.h"
#include "zorv/cache/composition/composedCache.h"
#include "zorv/cache/composition/fakeExtendedCache.h"
#include "zorv/cache/composition/simpleCacheSelector.h"
#include "zorv/cache/strategy/simpleStrategySelector.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;
using zorvtest::queryCount;

namespace {

const int threadCount = 8;
const int opsPerThread = 1000;
const int sharedCount = 4;

class VoidCacheThreads : public zorvtest::VoidCacheFixture {
protected:
    void SetUp() override {
        VoidCacheFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (int i = 0; i < sharedCount; ++i) shared.push_back(store(sharedName(i), 0));
    }

    static std::string sharedName(int i) { return "S" + std::to_string(i); }
    static void addOne(CacheLock& lock) {
        app::Account& a = dynamic_cast<app::Account&>(lock.getObject());
        a.balance = a.balance + 1;
    }

    // Runs body(thread index, random generator) on every thread at once.
    template <class Body> void runThreads(Body body) {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 rnd(1000 + t);
                ++ready;
                while (ready.load() < threadCount) std::this_thread::yield();
                body(t, rnd);
            });
        }
        for (std::thread& th : threads) th.join();
    }

    std::vector<PersIdentification> shared; // read-only once the threads run
};

} // namespace

TEST_F(VoidCacheThreads, UpdateDirtyReturnsOnlyOnceEveryHolderReleasedAndWasWritten) {
    zorvtest::Watchdog dog(110);
    cache->updateDirty(); // empty: at once
    CacheLock& held = cache->getCacheLock(shared[0], false);
    EXPECT_THROW(cache->updateDirty(), ZorvIncorrectUsageException) << "it would wait for itself";
    held.rmLock();

    // Whether the committer comes before or after the release, it must not
    // return before the change is written.
    for (int round = 0; round < 50; ++round) {
        CacheLock& mine = cache->getCacheLock(shared[0], false);
        addToBalance(mine, 1);
        counting->reset();
        std::atomic<int> updatesSeen{-1};
        std::thread committer([&] {
            cache->updateDirty();
            updatesSeen = counting->count("UPDATE");
        });
        mine.rmLock();
        committer.join();
        EXPECT_EQ(updatesSeen.load(), 1) << "round " << round;
        EXPECT_EQ(cache->getItemCount(), 0);
    }
    EXPECT_EQ(balances(), (std::vector<std::string>{"S0=50.0", "S1=0.0", "S2=0.0", "S3=0.0"}));
}

TEST_F(VoidCacheThreads, AWriterWaitingForAnEntryKeepsTheHoldersChange) {
    zorvtest::Watchdog dog(110);
    for (int round = 0; round < 50; ++round) {
        CacheLock& mine = cache->getCacheLock(shared[1], false);
        std::thread other([&] {
            CacheLock& theirs = cache->getCacheLock(shared[1], false); // waits for this thread
            addToBalance(theirs, 10);
            theirs.rmLock();
        });
        addToBalance(mine, 1);
        mine.rmLock();
        other.join();
    }
    EXPECT_EQ(balances(), (std::vector<std::string>{"S0=0.0", "S1=550.0", "S2=0.0", "S3=0.0"}));
    EXPECT_EQ(cache->getItemCount(), 0);
}

// A writer waiting for an entry gives up on it when the entry is dropped;
// readers that waited only because a writer was queued must then get their
// holds without any further release.
TEST_F(VoidCacheThreads, ReadersQueuedBehindAWriterThatGivesUpAreWoken) {
    zorvtest::Watchdog dog(110);
    const int readerCount = 3;
    for (int round = 0; round < 100; ++round) {
        CacheLock& mine = cache->getCacheLock(shared[2], true);
        std::atomic<int> readersHeld{0};
        auto untilAllReadersHold = [&] {
            while (readersHeld.load() < readerCount) std::this_thread::yield();
        };
        std::thread writer([&] {
            // After the drop it takes a fresh entry, and keeps it until the
            // readers hold theirs: its own release must not be what wakes them.
            CacheLock& fresh = cache->getCacheLock(shared[2], false);
            untilAllReadersHold();
            fresh.rmLock();
        });
        while (cache->getWaitingCount() < 1) std::this_thread::yield();
        std::vector<std::thread> readers;
        for (int r = 0; r < readerCount; ++r) {
            readers.emplace_back([&] {
                CacheLock& more = mine.addLock(true); // not a holder: queued behind the writer
                ++readersHeld;
                untilAllReadersHold();
                more.rmLock();
            });
        }
        while (cache->getWaitingCount() < 1 + readerCount) std::this_thread::yield();
        cache->removeAll(); // a rollback drops the entry
        for (std::thread& r : readers) r.join();
        writer.join();
        mine.rmLock();
        ASSERT_EQ(cache->getDroppedCount(), 0) << "round " << round;
    }
    EXPECT_EQ(cache->getItemCount(), 0);
}

// A writer waiting for an entry whose next try fails (no room for its hold)
// leaves as a writer that gives up does: readers queued behind it are woken
// without any further release.
TEST_F(VoidCacheThreads, AWaitingWriterThatRunsOutOfMemoryLeavesNoReaderQueuedBehindIt) {
    zorvtest::Watchdog dog(110);
    for (int round = 0; round < 30; ++round) {
        CacheLock& mine = cache->getCacheLock(shared[0], true);
        std::atomic<bool> writerFailed{false}, readerHeld{false};
        std::thread writer([&] {
            zorvtest::failAllocationAfter(0); // this thread's first allocation: room for its hold
            try {
                mine.addLock(false).rmLock();
            } catch (const std::bad_alloc&) {
                writerFailed = true;
            }
            zorvtest::disarmAllocationFailure();
        });
        while (cache->getWaitingCount() < 1) std::this_thread::yield();
        std::thread reader([&] {
            CacheLock& more = mine.addLock(true); // not a holder: queued behind the writer
            readerHeld = true;
            more.rmLock();
        });
        while (cache->getWaitingCount() < 2) std::this_thread::yield();
        // A release of another entry wakes both; whichever tries first makes
        // room for one more hold. A further hold of this thread (a holder
        // goes past the waiting writer), taken while they try, fills that
        // room: the writer's try needs it when the reader's did not.
        int holds = 1;
        while (!writerFailed.load()) {
            cache->getCacheLock(shared[1], true).rmLock();
            mine.addLock(true);
            ++holds;
            // Time for both to try before the next release, which would
            // wake the reader whatever the writer left.
            for (int i = 0; i < 10000 && !writerFailed.load(); ++i) std::this_thread::yield();
        }
        writer.join();
        while (!readerHeld.load()) std::this_thread::yield(); // no release of this thread wakes it
        reader.join();
        for (int i = 0; i < holds; ++i) mine.rmLock();
        ASSERT_EQ(cache->getItemCount(), 0) << "round " << round;
        ASSERT_EQ(cache->getWaitingCount(), 0) << "round " << round;
    }
}

// Thread A holds X in one cache of a composed cache, thread B holds Y in
// another and waits for X. A's commit must not wait for B: that would be for
// ever.
TEST_F(VoidCacheThreads, CommittingAComposedCacheWhileHoldingIsAUsageErrorNotADeadlock) {
    zorvtest::Watchdog dog(110);
    auto* accounts = new VoidCache();
    auto* others = new VoidCache();
    auto* caches = new SimpleCacheSelector();
    caches->setCache(new FakeExtendedCache(others, true), true); // the commit visits it first
    caches->setCache(TypeDesc<app::Account>::getType(), new FakeExtendedCache(accounts, true), true);
    ComposedCache composed(caches, new SimpleStrategySelector(nullptr, nullptr, nullptr));
    composed.setConnection(counting.get());

    std::unique_ptr<app::Savings> y(new app::Savings());
    y->number = std::string("Y1");
    y->balance = 0;
    y->rate = 1;
    PersIdentification yId(TypeDesc<app::Savings>::getType());
    yId.initIdentity(*conn, *y);

    CacheLock& x = composed.getCacheLock(shared[3], false);
    std::atomic<bool> holdsY{false};
    std::thread other([&] {
        CacheLock& held = composed.makePersistent(yId, *y);
        (void)y.release(); // the cache's now
        holdsY = true;
        CacheLock& wanted = composed.getCacheLock(shared[3], false); // waits for X
        addOne(wanted);
        wanted.rmLock();
        held.rmLock();
    });
    while (!holdsY.load() || accounts->getWaitingCount() == 0) std::this_thread::yield();
    EXPECT_THROW(composed.updateDirty(), ZorvIncorrectUsageException);
    x.rmLock();
    other.join();
    composed.updateDirty();
    composed.setConnection(nullptr);
    EXPECT_EQ(balances(), (std::vector<std::string>{"S0=0.0", "S1=0.0", "S2=0.0", "S3=1.0", "Y1=0.0"}));
}

// Every increment made under a write hold reaches the database exactly once,
// whoever else reads, writes, flushes or holds two entries meanwhile.
TEST_F(VoidCacheThreads, NoChangeIsLostAndNothingStays) {
    zorvtest::Watchdog dog(110);
    std::atomic<long> increments[sharedCount];
    for (auto& n : increments) n = 0;
    std::atomic<int> failures{0};

    runThreads([&](int t, std::mt19937& rnd) {
        std::uniform_int_distribution<int> pick(0, sharedCount - 1);
        std::uniform_int_distribution<int> op(0, 99);
        int created = 0;
        for (int i = 0; i < opsPerThread; ++i) {
            const int s = pick(rnd);
            try {
                const int o = op(rnd);
                if (o < 30) { // read, sometimes with a second shared hold
                    CacheLock& lock = cache->getCacheLock(shared[s], true);
                    if (o < 10) lock.addLock(true).rmLock();
                    lock.rmLock();
                } else if (o < 60) { // write
                    CacheLock& lock = cache->getCacheLock(shared[s], false);
                    addOne(lock);
                    ++increments[s];
                    lock.rmLock();
                } else if (o < 75) { // two writes, taken in identity order
                    const int other = (s + 1 + pick(rnd) % (sharedCount - 1)) % sharedCount;
                    const int lo = std::min(s, other), hi = std::max(s, other);
                    CacheLock& a = cache->getCacheLock(shared[lo], false);
                    CacheLock& b = cache->getCacheLock(shared[hi], false);
                    addOne(a);
                    addOne(b);
                    ++increments[lo];
                    ++increments[hi];
                    b.rmLock();
                    a.rmLock();
                } else if (o < 78) { // a commit
                    cache->updateDirty();
                } else if (o < 85) {
                    cache->cacheDelete(shared[s]);
                    cache->tryCacheDelete(shared[s]);
                } else { // an object of this thread's own: made, changed, deleted
                    const std::string number = "T" + std::to_string(t) + "-" + std::to_string(created++);
                    const PersIdentification id = idOf(number);
                    enterNew(id, number, 1).rmLock();
                    CacheLock& lock = cache->getCacheLock(id, false);
                    addOne(lock);
                    if (o < 93) {
                        cache->dbDelete(id);
                        lock.rmLock();
                    } else {
                        lock.rmLock();
                        cache->dbDelete(id);
                    }
                }
            } catch (const ZorvException& e) {
                ++failures;
                ADD_FAILURE() << "thread " << t << ": " << e.what();
            }
        }
    });

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(cache->getItemCount(), 0);
    EXPECT_EQ(cache->getDroppedCount(), 0);
    for (int s = 0; s < sharedCount; ++s)
        EXPECT_EQ(queryCount(*conn, "SELECT CAST(balance AS INTEGER) FROM \"Account\" WHERE number = '" +
                                        sharedName(s) + "'"),
                  increments[s].load())
            << sharedName(s);
    EXPECT_EQ(queryCount(*conn, "SELECT count(*) FROM \"Account\" WHERE number LIKE 'T%'"), 0);
}

// Rollbacks, deletions and re-creations of the same identities from every
// side: failures are the database's (a missing row, a duplicate), never a
// misuse, a hang or a race; in the end nothing stays in the cache.
TEST_F(VoidCacheThreads, RollbacksAndDeletionsAmongHolders) {
    zorvtest::Watchdog dog(110);
    std::atomic<int> misuses{0};
    std::atomic<int> expectedFailures{0};

    runThreads([&](int, std::mt19937& rnd) {
        std::uniform_int_distribution<int> pick(0, sharedCount - 1);
        std::uniform_int_distribution<int> op(0, 99);
        for (int i = 0; i < opsPerThread; ++i) {
            const int s = pick(rnd);
            const int o = op(rnd);
            try {
                if (o < 35) {
                    CacheLock& lock = cache->getCacheLock(shared[s], o < 15);
                    if (o >= 15) addOne(lock);
                    lock.rmLock();
                } else if (o < 45) {
                    CacheLock& lock = cache->getCacheLock(shared[s], false);
                    addOne(lock);
                    try {
                        cache->dbDelete(shared[s]);
                    } catch (...) {
                        lock.rmLock();
                        throw;
                    }
                    lock.rmLock();
                } else if (o < 60) {
                    enterNew(shared[s], sharedName(s), 0).rmLock();
                } else if (o < 70) {
                    cache->removeAll();
                } else if (o < 75) {
                    cache->dbDelete(shared[s]);
                } else if (o < 80) {
                    cache->updateDirty();
                } else {
                    CacheLock& lock = cache->getCacheLock(shared[s], true);
                    cache->removeAll(); // drops what this thread holds too
                    lock.rmLock();
                }
            } catch (const ZorvIncorrectUsageException& e) {
                ++misuses;
                ADD_FAILURE() << e.what();
            } catch (const ZorvException&) {
                ++expectedFailures; // no such row, a duplicate insert
            }
        }
    });

    EXPECT_EQ(misuses.load(), 0);
    EXPECT_GT(expectedFailures.load(), 0) << "the mix did not provoke the database";
    cache->removeAll(); // writes that failed are rolled back
    EXPECT_EQ(cache->getItemCount(), 0);
    EXPECT_EQ(cache->getDroppedCount(), 0);
}
