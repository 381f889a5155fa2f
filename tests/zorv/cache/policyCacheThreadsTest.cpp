// The multi-threaded policy caches under load on SQLite, with one database
// statement in a hundred failing: eight threads look objects up (shared hot
// keys, read and write), make their own objects persistent, delete them,
// commit and roll back, while another thread steps the cache as a keeper's
// maintainer would. Run under ThreadSanitizer; a watchdog ends a deadlock.
//
// Commits and rollbacks take a gate exclusively, the other operations share
// it, so the model of what was committed is exact: at the end the database
// must equal it, and the cache must empty with its closing checks holding.
// A second stress adds clears, handed locks, every strategy and a listener
// of the cost reports; small tests pin the interleavings the stresses found
// faulty, acting from a statement hook. The bodies take the cache from a
// factory, so every policy runs them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "accountModel.h"
#include "arcCacheFixture.h"
#include "hookedConnection.h"
#include "zorv/cache/policy/readHoldTable.h"
#include "support/watchdog.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/timeStamp.h"

using namespace zorv;
using namespace zorvtest;

namespace {

// A listener of cost reports, as a keeper is: the cache's reports and the
// changes the stepping thread causes itself add up to what the cache holds.
struct Tally {
    std::atomic<long> total{0};
    static void record(void* data, long change) { static_cast<Tally*>(data)->total += change; }
};

// What the tests watch from another thread while a cache operation waits in
// a statement hook.
class Watched {
public:
    virtual ~Watched() = default;
    // Threads waiting for the identity's entry with the cache's locks
    // released (0 when the index has no entry for it).
    virtual int waitersFor(const PersIdentification& id) = 0;
    // How far a walk of updateDirty has come with the identity's entry:
    // not yet to it, waiting for it, or past its mark (to write it). Asked
    // without the cache's index lock, which such a walk holds as it writes.
    enum Reach { NOT_YET, WAITS, MARK_TAKEN };
    virtual Reach walkReached(const PersIdentification& id) = 0;
    // Entries in the dropped list; read without a lock.
    virtual long dropped() const = 0;
    // The identities of the index in the order updateDirty and clear visit them.
    virtual std::vector<PersIdentification> walkOrder() = 0;
    // The cache's shard of an identity.
    virtual unsigned shardOf(const PersIdentification& id) const = 0;
    // The lock of a shard, as the hit path takes it.
    virtual SpinLock& shardLock(unsigned shard) = 0;
    // How far the entries of each side, counted whole, are from the sums of
    // the shards' counts (0 when they agree), at one moment.
    virtual long sidesMiscounted() = 0;
};

template <class Cache>
class WatchedCache : public Cache, public Watched {
public:
    using Cache::Cache;
    int waitersFor(const PersIdentification& id) override {
        typename Cache::InspectLock still(*this);
        const CacheItemBase* item = this->indexFind(id);
        return item != nullptr ? item->pins : 0;
    }
    Reach walkReached(const PersIdentification& id) override {
        const unsigned shard = this->shardIndex(id);
        std::lock_guard<Mutex> list(this->locks.listLock);
        std::lock_guard<SpinLock> slice(this->shards[shard].lock);
        const CacheItemBase* item = this->findInShard(shard, id);
        if (item != nullptr && item->pins > 0) return WAITS;
        return item != nullptr && item->marked ? NOT_YET : MARK_TAKEN;
    }
    long dropped() const override { return this->maintenance.zombieList().listSize(); }
    std::vector<PersIdentification> walkOrder() override {
        typename Cache::InspectLock still(*this);
        std::vector<CacheItemBase*> entries;
        this->indexEntries(entries);
        std::vector<PersIdentification> ids;
        for (const CacheItemBase* item : entries) ids.push_back(item->persId);
        return ids;
    }
    unsigned shardOf(const PersIdentification& id) const override { return this->shardIndex(id); }
    SpinLock& shardLock(unsigned shard) override { return this->shards[shard].lock; }
    long sidesMiscounted() override {
        typename Cache::InspectLock still(*this);
        long whole[2];
        this->sideCounts(whole);
        long off = 0;
        for (int side = 0; side < 2; ++side) {
            long sum = 0;
            for (unsigned i = 0; i < this->shards.count(); ++i)
                sum += this->shards[i].activeCnt[side].load() + this->shards[i].lockedCnt[side].load();
            off += std::labs(whole[side] - sum);
        }
        return off;
    }
};

struct CacheKind {
    const char* name;
    std::function<ExtendedCache*(long maxCost, const Strategy& strat)> make;
};

// The name, not the bytes, in test listings and failures.
void PrintTo(const CacheKind& kind, std::ostream* os) { *os << kind.name; }

const int workerCount = 8;
const int opsPerWorker = 400;
const int hotCount = 8;
const int ownCount = 6;

class PolicyCacheThreads : public AccountFixture, public ::testing::WithParamInterface<CacheKind> {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        counting.reset(new CountingConnection(*conn));
        failing.reset(new FailingConnection(*counting));
        hooked.reset(new HookedConnection(*failing));
        for (int i = 0; i < hotCount; ++i) {
            hot.push_back(store(hotName(i), 0));
            model.setCommitted(hotName(i), 0);
        }
        conn->commit();
        conn->setAutoCommit(false);
        rebuild(12, Strategy::async);
    }
    void TearDown() override {
        if (cache) cache->setConnection(nullptr);
        cache.reset();
        hooked.reset();
        failing.reset();
        counting.reset();
        AccountFixture::TearDown();
    }
    // A new cache of the kind in place of the current one.
    void rebuild(long maxCost, const Strategy& strat) {
        if (cache) cache->setConnection(nullptr);
        cache.reset(GetParam().make(maxCost, strat));
        cache->setConnection(hooked.get());
    }
    Watched& watched() { return dynamic_cast<Watched&>(*cache); }
    static std::string hotName(int i) { return "H" + std::to_string(i); }
    static std::string ownName(int t, int i) { return "T" + std::to_string(t) + "_" + std::to_string(i); }

    // A thread that steps the cache as a keeper's maintainer would, inside
    // the gate, until done; an injected failure ends a step.
    std::thread stepping(const std::atomic<bool>& done) {
        return std::thread([this, &done] {
            while (!done.load()) {
                std::shared_lock<std::shared_mutex> g(model.gate);
                try {
                    long change = 0;
                    while (cache->maintainerStep(change)) {
                    }
                    cache->removeWorst();
                } catch (const ZorvException&) {
                }
            }
        });
    }
    void addOne(const PersIdentification& id, const std::string& name) { model.addOne(*cache, id, name); }
    // One operation on one of thread t's own accounts.
    void ownObjectOp(Rng& rng, int t, const std::vector<PersIdentification>& own) {
        const int i = static_cast<int>(rng.below(ownCount));
        model.ownAccountOp(*cache, rng, own[i], ownName(t, i));
    }
    // Commits and rollbacks announce themselves, so that readers in a tight
    // loop let them have the gate (the shared mutex may prefer readers).
    std::unique_lock<std::shared_mutex> exclusiveGate() {
        ++exclusiveWanted;
        std::unique_lock<std::shared_mutex> g(model.gate);
        --exclusiveWanted;
        return g;
    }
    void commit() {
        std::unique_lock<std::shared_mutex> g = exclusiveGate();
        for (;;) {
            try {
                cache->updateDirty();
                break;
            } catch (const ZorvException&) {
            }
        }
        conn->commit();
        model.commitDone();
    }
    void rollback() {
        std::unique_lock<std::shared_mutex> g = exclusiveGate();
        cache->removeAll();
        conn->rollback();
        model.rollbackDone();
    }
    // Clears the cache (its closing checks must hold) and compares the
    // database with the committed model.
    void closeAndCompareWithTheModel() {
        cache->setConnection(nullptr);
        EXPECT_EQ(0, cache->getActiveCost() + cache->getLockedCost());
        std::vector<std::string> expected;
        for (const auto& kv : model.committedBalances()) {
            char text[64];
            std::snprintf(text, sizeof text, "%s=%.1f", kv.first.c_str(), kv.second);
            expected.push_back(text);
        }
        EXPECT_EQ(expected, balances());
    }
    void work(int t) {
        Rng rng(100 + t);
        std::vector<PersIdentification> own;
        for (int i = 0; i < ownCount; ++i) own.push_back(idOf(ownName(t, i)));
        for (int op = 0; op < opsPerWorker; ++op) {
            const uint64_t kind = rng.below(100);
            if (kind < 2) {
                commit();
                continue;
            }
            if (kind < 4) {
                rollback();
                continue;
            }
            std::shared_lock<std::shared_mutex> g(model.gate);
            try {
                if (kind < 40) {
                    cache->getCacheLock(hot[rng.below(hotCount)], true).rmLock();
                } else if (kind < 65) {
                    const int h = static_cast<int>(rng.below(hotCount));
                    addOne(hot[h], hotName(h));
                } else {
                    ownObjectOp(rng, t, own);
                }
            } catch (const ZorvDuplicateKeyException&) {
                ADD_FAILURE() << "the model says the identity is free";
            } catch (const ZorvException&) {
                // An injected failure: the operation did not happen.
            }
        }
    }

    std::unique_ptr<CountingConnection> counting;
    std::unique_ptr<FailingConnection> failing;
    std::unique_ptr<HookedConnection> hooked; // the cache's connection
    std::unique_ptr<ExtendedCache> cache;
    std::vector<PersIdentification> hot;
    AccountModel model;
    std::atomic<int> exclusiveWanted{0};
};

} // namespace

TEST_P(PolicyCacheThreads, ManyThreadsWithFailingStatementsKeepTheDatabaseEqualToTheModel) {
    Watchdog dog(100);
    failing->failEvery(1, 42);
    std::atomic<bool> done{false};
    std::thread stepper = stepping(done);
    std::vector<std::thread> workers;
    for (int t = 0; t < workerCount; ++t) workers.emplace_back([this, t] { work(t); });
    for (std::thread& w : workers) w.join();
    done = true;
    stepper.join();
    failing->failEvery(0, 0);
    EXPECT_GT(failing->failures(), 0);
    commit();
    EXPECT_FALSE(cache->hasHeldEntries());
    closeAndCompareWithTheModel();
}

// Readers of the hot entries, whose reads of idle, clean entries are holds
// they keep in their own records, beside threads whose operations must see
// every hold (writes of the same entries, commits, rollbacks that drop held
// entries, evictions over a small limit, the figures and the held-entries
// question): every reader gets the entry of its identity, intact, and
// nothing stays held, counted or lost.
TEST_P(PolicyCacheThreads, ReadHoldsKeptByTheirThreadsRaceEveryOperationThatMustCountThem) {
    Watchdog dog(100);
    rebuild(6, Strategy::lazy);
    failing->failEvery(1, 42);
    std::atomic<bool> done{false};
    std::atomic<long> keptReads{0};
    auto reader = [&](int t) {
        Rng rng(300 + t);
        while (!done.load()) {
            // Inside the gate, as every operation: a load during a rollback
            // would read what the rollback is about to undo. Commits and
            // rollbacks that wait go first.
            while (exclusiveWanted.load() != 0) std::this_thread::yield();
            std::shared_lock<std::shared_mutex> g(model.gate);
            const int h = static_cast<int>(rng.below(hotCount));
            try {
                CacheLock& lock = cache->getCacheLock(hot[h], true);
                const ReadHoldTable::Record* mine = ReadHoldTable::current();
                const std::uintptr_t bare = ReadHoldTable::valueOf(dynamic_cast<const CacheItemBase&>(lock));
                if (mine != nullptr)
                    for (const auto& slot : mine->slot)
                        if (slot.load() == bare) ++keptReads;
                EXPECT_EQ(hotName(h), dynamic_cast<app::Account&>(lock.getObject()).number.get());
                if (rng.below(8) == 0) cache->getCacheLock(hot[h], true).rmLock(); // a second hold
                lock.rmLock();
            } catch (const ZorvException&) {
                // An injected failure of a load: no hold taken.
            }
        }
    };
    const int readerCount = 5;
    std::vector<std::thread> readers;
    for (int t = 0; t < readerCount; ++t) readers.emplace_back(reader, t);
    // The race starts once reads keep their holds (the readers alone
    // share the hot entries that stay).
    while (keptReads.load() < readerCount) std::this_thread::yield();
    std::thread inspector([&] {
        while (!done.load()) {
            EXPECT_GE(cache->getLockedCost(), 0);
            cache->hasHeldEntries();
        }
    });
    std::thread stepper = stepping(done);
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) workers.emplace_back([this, t] { work(t); });
    for (std::thread& w : workers) w.join();
    done = true;
    for (std::thread& r : readers) r.join();
    inspector.join();
    stepper.join();
    failing->failEvery(0, 0);
    commit();
    EXPECT_FALSE(cache->hasHeldEntries());
    EXPECT_EQ(0, cache->getLockedCost());
    closeAndCompareWithTheModel();
}

// Hits and releases of entries spread over the cache's shards, from eight
// threads at once, each holding up to three entries (one of them twice) and
// giving them back in any order, while every release over the limit evicts
// and another thread steps the cache: nothing stays counted as held, the
// limit holds once imposed, and every committed change reaches the database.
// A miss of a full cache evicts without waiting for the shards that cannot
// hold its victim: a thread busy in another shard (its lock held, as a hit
// holds it) does not stall it.
TEST_P(PolicyCacheThreads, AnEvictionDoesNotWaitForAShardThatCannotHoldItsVictim) {
    Watchdog dog(60);
    rebuild(100, Strategy::lazy);
    auto read = [this](const PersIdentification& id) { cache->getCacheLock(id, true).rmLock(); };
    // Released first: the victim.
    read(hot[0]);
    const unsigned victimShard = watched().shardOf(hot[0]);
    const PersIdentification* other = nullptr;
    for (size_t i = 1; i < hot.size(); ++i) {
        read(hot[i]);
        if (other == nullptr && watched().shardOf(hot[i]) != victimShard) other = &hot[i];
    }
    ASSERT_NE(nullptr, other) << "every hot identity in one shard";
    SpinLock& busy = watched().shardLock(watched().shardOf(*other));
    std::atomic<bool> held{false}, evicted{false};
    std::thread holder([&] {
        busy.lock();
        held.store(true);
        while (!evicted.load()) std::this_thread::yield();
        busy.unlock();
    });
    while (!held.load()) std::this_thread::yield();
    const long change = cache->removeWorst();
    evicted.store(true);
    holder.join();
    EXPECT_EQ(-1, change);
    const int state = dynamic_cast<PolicyCacheBase&>(*cache).stateOf(hot[0]);
    EXPECT_TRUE(state == CacheItemBase::ST_HIST || state == CacheItemBase::ST_ZOMBIE || state == -1) << state;
    EXPECT_EQ(CacheItemBase::ST_ADULT, dynamic_cast<PolicyCacheBase&>(*cache).stateOf(*other));
}

TEST_P(PolicyCacheThreads, HitsReleasesAndEvictionsAcrossShardsKeepCountsAndChanges) {
    Watchdog dog(100);
    // Eviction reads the entries of each side counted whole, which first
    // hits in different shards change at once: never a change lost.
    std::atomic<long> miscounted{0};
    const int keysPerThread = 8;
    const int opsPerThread = 300;
    std::vector<std::vector<PersIdentification>> own(workerCount);
    for (int t = 0; t < workerCount; ++t)
        for (int i = 0; i < keysPerThread; ++i) {
            own[t].push_back(store(ownName(t, i), 0));
            model.setCommitted(ownName(t, i), 0);
        }
    conn->commit();
    std::atomic<bool> done{false};
    std::thread stepper([&] {
        while (!done.load()) {
            std::shared_lock<std::shared_mutex> g(model.gate);
            long change = 0;
            while (cache->maintainerStep(change)) {
            }
            cache->removeWorst();
            miscounted += watched().sidesMiscounted();
        }
    });
    auto work = [&](int t) {
        Rng rng(200 + t);
        for (int op = 0; op < opsPerThread; ++op) {
            const uint64_t kind = rng.below(100);
            if (kind == 0) {
                commit();
                continue;
            }
            std::shared_lock<std::shared_mutex> g(model.gate);
            const int h = static_cast<int>(rng.below(hotCount));
            const int i = static_cast<int>(rng.below(keysPerThread));
            if (kind < 60) {
                // Read holds: a shared entry (twice, now and then) and one of
                // the thread's own, given back in either order.
                std::vector<CacheLock*> held;
                held.push_back(&cache->getCacheLock(hot[h], true));
                held.push_back(&cache->getCacheLock(own[t][i], true));
                if (rng.below(4) == 0) held.push_back(&held[0]->addLock(true));
                if (rng.below(2) == 0) std::swap(held.front(), held.back());
                for (CacheLock* lock : held) lock->rmLock();
            } else if (kind < 80) {
                addOne(hot[h], hotName(h));
            } else {
                addOne(own[t][i], ownName(t, i));
            }
        }
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < workerCount; ++t) workers.emplace_back(work, t);
    for (std::thread& w : workers) w.join();
    done = true;
    stepper.join();
    commit();
    EXPECT_EQ(0, miscounted.load());
    EXPECT_EQ(0, watched().sidesMiscounted());
    EXPECT_FALSE(cache->hasHeldEntries());
    EXPECT_EQ(0, cache->getLockedCost());
    EXPECT_TRUE(cache->imposeLimits());
    EXPECT_LE(cache->getActiveCost(), cache->getMaxCost());
    closeAndCompareWithTheModel();
}

// Threads that ask for an entry another thread holds for writing, by a
// lookup or by addLock on the writer's handed-over lock, wait for that hold
// and, once it is given back, get theirs and see the change made under it.
// (An addLock that comes after the release is refused: nothing is held.)
TEST_P(PolicyCacheThreads, WaitersForAWriteHoldGetTheEntryAtItsReleaseAndSeeTheChange) {
    Watchdog dog(100);
    for (int round = 0; round < 20; ++round) {
        CacheLock& writer = cache->getCacheLock(hot[0], false);
        std::atomic<int> asking{0};
        std::atomic<bool> released{false};
        std::atomic<int> sawChange{0};
        std::atomic<int> refused{0};
        auto read = [&](bool viaAddLock) {
            ++asking;
            CacheLock* lock;
            try {
                lock = viaAddLock ? &writer.addLock(true) : &cache->getCacheLock(hot[0], true);
            } catch (const ZorvIncorrectUsageException&) {
                ++refused;
                return;
            }
            if (released.load() && balanceOf(*lock) == round + 1) ++sawChange;
            lock->rmLock();
        };
        std::thread byLookup(read, false);
        std::thread byAddLock(read, true);
        while (asking.load() < 2) std::this_thread::yield();
        addToBalance(writer, 1);
        released = true;
        writer.rmLock();
        byLookup.join();
        byAddLock.join();
        EXPECT_EQ(2, sawChange.load() + refused.load()) << "round " << round;
        EXPECT_LE(refused.load(), 1) << "round " << round; // only a late addLock
    }
    EXPECT_FALSE(cache->hasHeldEntries());
    EXPECT_EQ(0, cache->getLockedCost());
}

// Busy phases end without the cache's index lock, so another thread's
// failed load may list its entry as dropped while updateDirty walks: the
// walk looks at that entry too (and forgets it) instead of ending the
// process in its closing check of the dropped list.
TEST_P(PolicyCacheThreads, AnEntryDroppedByAnotherThreadWhileUpdateDirtyWalksIsLookedAt) {
    Watchdog dog(60);
    Tally tally;
    rebuild(100, Strategy(true, false, USDeferred, RSCache, &tally, &Tally::record, &Strategy::constCost));
    const PersIdentification failingLoad = store("L", 1);
    addOne(hot[0], hotName(0)); // written by updateDirty
    std::atomic<bool> loading{false};
    std::atomic<bool> go{false};
    hooked->hookBefore("SELECT", 1, [&] {
        loading = true;
        while (!go.load()) std::this_thread::yield();
    });
    failing->failStarting("SELECT", 1);
    std::thread loader([&] { EXPECT_THROW(cache->getCacheLock(failingLoad, true), ZorvException); });
    while (!loading.load()) std::this_thread::yield();
    // Before updateDirty writes the change, the load fails.
    hooked->hookBefore("UPDATE", 1, [&] {
        go = true;
        while (watched().dropped() == 0) std::this_thread::yield();
    });
    cache->updateDirty();
    loader.join();
    EXPECT_EQ(-1, dynamic_cast<PolicyCacheBase&>(*cache).stateOf(failingLoad)) << "forgotten by updateDirty";
    commit();
    model.setCommitted("L", 1);
    closeAndCompareWithTheModel();
}

// updateDirty waits for a background delete under way, which may not have
// reached the database yet: a commit right after it must include the delete.
TEST_P(PolicyCacheThreads, UpdateDirtyWaitsForABackgroundDeleteUnderWay) {
    Watchdog dog(60);
    Tally tally;
    rebuild(100, Strategy(true, false, USDeferred, RSCache, &tally, &Tally::record, &Strategy::constCost));
    const PersIdentification doomed = store("D", 1);
    conn->commit();
    cache->getCacheLock(doomed, true).rmLock();
    cache->dbDelete(doomed);
    std::atomic<bool> deleting{false};
    std::atomic<bool> returned{false};
    hooked->hookBefore("DELETE", 1, [&] {
        deleting = true;
        // Until updateDirty waits for this delete (or has returned without it).
        while (!returned.load() && watched().waitersFor(doomed) == 0) std::this_thread::yield();
    });
    std::thread stepper([this] {
        long change = 0;
        cache->maintainerStep(change);
    });
    while (!deleting.load()) std::this_thread::yield();
    cache->updateDirty();
    const int state = dynamic_cast<PolicyCacheBase&>(*cache).stateOf(doomed);
    returned = true;
    stepper.join();
    EXPECT_EQ(-1, state) << "deleted and forgotten before updateDirty returned";
    commit();
    conn->rollback();
    closeAndCompareWithTheModel(); // without D
}

// A background write takes its entry off the dirty list, busy, before its
// statement: a commit meanwhile waits for that write instead of writing the
// change too, and the change is written once.
TEST_P(PolicyCacheThreads, UpdateDirtyWaitsForABackgroundWriteUnderWayAndTheChangeIsWrittenOnce) {
    Watchdog dog(60);
    Tally tally;
    rebuild(100, Strategy(true, false, USAsync, RSCache, &tally, &Tally::record, &Strategy::constCost));
    addOne(hot[0], hotName(0)); // idle and changed: queued for the background write
    ASSERT_EQ(Watched::NOT_YET, watched().walkReached(hot[0])) << "marked for updateDirty";
    counting->reset();
    std::atomic<bool> writing{false};
    std::atomic<bool> returned{false};
    Watched::Reach reached = Watched::NOT_YET;
    hooked->hookBefore("UPDATE", 1, [&] {
        writing = true;
        // Until updateDirty waits for this write, or goes to write the entry
        // itself (or has returned without it).
        while (!returned.load() && (reached = watched().walkReached(hot[0])) == Watched::NOT_YET)
            std::this_thread::yield();
    });
    bool stepped = false;
    std::thread stepper([&] {
        long change = 0;
        stepped = cache->maintainerStep(change);
    });
    while (!writing.load()) std::this_thread::yield();
    cache->updateDirty();
    returned = true;
    stepper.join();
    EXPECT_TRUE(stepped);
    EXPECT_EQ(Watched::WAITS, reached) << "updateDirty went to write the entry the background was writing";
    EXPECT_EQ(1, counting->count("UPDATE")) << "one change, one write";
    long change = 0;
    EXPECT_FALSE(cache->maintainerStep(change)) << "nothing left for the background";
    EXPECT_EQ(1, counting->count("UPDATE"));
    commit();
    closeAndCompareWithTheModel();
}

// The caches whose walks visit the index in key order, across the shards
// (a hashed index is walked shard by shard).
class OrderedIndexThreads : public PolicyCacheThreads {};

// updateDirty moves each entry it wrote from its dirty list to its clean
// list under the list and shard locks, whole: another thread that gives an
// entry back into the same clean list right after the move (from the
// statement of the next entry written, ordered by nothing but relaxed
// flags) changes the list under the same locks, which ThreadSanitizer
// checks. X and Z share a shard and a side; W, written next, is in another
// shard; Z is held by the other thread.
TEST_P(OrderedIndexThreads, UpdateDirtyMovesAWrittenEntryToItsCleanListUnderTheListLocks) {
    Watchdog dog(60);
    Tally tally;
    rebuild(1000, Strategy(true, false, USAsync, RSCache, &tally, &Tally::record, &Strategy::constCost));
    std::vector<PersIdentification> ids;
    for (int i = 0; i < 64; ++i) {
        ids.push_back(store(ownName(0, i), 0));
        model.setCommitted(ownName(0, i), 0);
        cache->getCacheLock(ids.back(), true).rmLock();
    }
    conn->commit();
    // X, W and Z in the walk's order, W right after X, X and Z in one
    // shard and W in another: the walk takes no lock of X's shard between
    // X's move and W's statement.
    const std::vector<PersIdentification> order = watched().walkOrder();
    int x = -1, w = -1, z = -1;
    for (size_t i = 0; i + 2 < order.size() && z < 0; ++i) {
        const unsigned s = watched().shardOf(order[i]);
        if (watched().shardOf(order[i + 1]) == s) continue;
        for (size_t j = i + 2; j < order.size() && z < 0; ++j)
            if (watched().shardOf(order[j]) == s) {
                x = static_cast<int>(i);
                w = x + 1;
                z = static_cast<int>(j);
            }
    }
    ASSERT_GE(z, 0) << "no entry with another shard's after it and its own later";
    auto nameOf = [&](const PersIdentification& id) {
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id) return ownName(0, static_cast<int>(i));
        return std::string();
    };
    addOne(order[x], nameOf(order[x])); // both queued for the background write
    addOne(order[w], nameOf(order[w]));
    std::atomic<bool> zHeld{false};
    std::atomic<bool> go{false};
    std::atomic<bool> given{false};
    std::thread other([&] {
        CacheLock& lock = cache->getCacheLock(order[z], false); // unchanged: back to the clean list
        zHeld = true;
        while (!go.load(std::memory_order_relaxed)) std::this_thread::yield();
        lock.rmLock();
        given.store(true, std::memory_order_relaxed);
    });
    while (!zHeld.load()) std::this_thread::yield();
    PolicyCacheBase& policy = dynamic_cast<PolicyCacheBase&>(*cache);
    int xSide = -1, zSide = -2;
    bool held = false;
    EXPECT_TRUE(policy.describe(order[x], xSide, held) && policy.describe(order[z], zSide, held) && held);
    EXPECT_EQ(xSide, zSide) << "X and Z on one side";
    counting->reset();
    hooked->hookBefore("UPDATE", 2, [&] { // W's, with X moved
        go.store(true, std::memory_order_relaxed);
        while (!given.load(std::memory_order_relaxed)) std::this_thread::yield();
    });
    cache->updateDirty();
    other.join();
    EXPECT_EQ(2, counting->count("UPDATE"));
    commit();
    EXPECT_FALSE(cache->hasHeldEntries());
    closeAndCompareWithTheModel();
}

// A release that writes at once runs its write with the cache's locks
// released, still counted as held but with no holder left: a rollback's
// removeAll waits for that write as for a busy phase, instead of dropping
// the entry under it (the write could land after the rollback, and the
// closing checks would find a held entry that nobody holds).
TEST_P(PolicyCacheThreads, RemoveAllWaitsForAReleaseThatWritesAtOnce) {
    Watchdog dog(60);
    Tally tally;
    rebuild(100, Strategy(true, false, USImmed, RSCache, &tally, &Tally::record, &Strategy::constCost));
    std::atomic<bool> writing{false};
    std::atomic<bool> returned{false};
    hooked->hookBefore("UPDATE", 1, [&] {
        writing = true;
        // Until removeAll waits for this write (or has returned without it).
        while (!returned.load() && watched().waitersFor(hot[0]) == 0) std::this_thread::yield();
    });
    std::thread releaser([this] { addOne(hot[0], hotName(0)); });
    while (!writing.load()) std::this_thread::yield();
    cache->removeAll();
    returned = true;
    releaser.join();
    EXPECT_EQ(0, dynamic_cast<PolicyCacheBase&>(*cache).indexedCount()) << "written, then dropped";
    EXPECT_EQ(0, cache->getLockedCost());
    EXPECT_EQ(0, tally.total.load());
    conn->rollback();
    model.rollbackDone();
    closeAndCompareWithTheModel();
}

namespace {

// An account that runs a test's hook when its changed flag is next cleared,
// which a release writing it at once does right after the write's
// statements: the test acts between the write and the release's end.
class HookedAccount : public app::Account {
public:
    std::function<void()> whenCleared; // run once, on the clearing thread
    void setDirty(bool d) override {
        app::Account::setDirty(d);
        if (d || !whenCleared) return;
        std::function<void()> run = std::move(whenCleared);
        whenCleared = nullptr;
        run();
    }
    const Type& getTypeInternal() const override { return TypeDesc<app::Account>::getType(); }
};

} // namespace

// A delete at once of an entry whose last release is writing it at once
// takes the entry out of the index while that release runs: the entry stays
// until the release ends, which frees it. (The delete's end freed it under
// the release, which then freed it again.)
TEST_P(PolicyCacheThreads, ADeleteAtOnceDuringAReleasesWriteLeavesTheEntryToThatRelease) {
    Watchdog dog(60);
    Tally tally;
    rebuild(100, Strategy(true, false, USImmed, RSCache, &tally, &Tally::record, &Strategy::constCost));
    const PersIdentification id = idOf("W");
    HookedAccount* account = new HookedAccount();
    account->number = "W";
    account->balance = 1;
    cache->makePersistent(id, *account).rmLock(); // the cache's now
    CacheLock& lock = cache->getCacheLock(id, false);
    addToBalance(lock, 1);
    std::atomic<bool> deleted{false};
    account->whenCleared = [&] {
        // Written, not yet idle: the whole delete, from another thread.
        std::thread deleter([&] {
            cache->dbDelete(id);
            deleted = true;
        });
        deleter.join();
    };
    lock.rmLock();
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(0, cache->getLockedCost());
    EXPECT_EQ(0, tally.total.load());
    EXPECT_FALSE(cache->hasHeldEntries());
    commit();
    closeAndCompareWithTheModel(); // without W
}

// An addLock that waits for the holder of a lock handed over gets its hold
// only while the entry is still cached when that hold comes back: an entry
// cleared or deleted meanwhile is refused as not present, as a lookup
// waiting for it is. (It was handed out out of the cache: a change made
// under it was never written.)
TEST_P(PolicyCacheThreads, AnAddLockThatWaitedIsRefusedWhenItsEntryLeftTheCacheMeanwhile) {
    Watchdog dog(60);
    // Cleared first: the deletion takes a hot row away.
    for (const bool byClear : {true, false}) {
        SCOPED_TRACE(byClear ? "cleared by clear" : "deleted while held");
        rebuild(100, Strategy(true, false, USDeferred, RSCache, nullptr, nullptr, &Strategy::constCost));
        for (const PersIdentification& id : hot) cache->getCacheLock(id, true).rmLock();
        // Clear writes the first entry of its walk and comes to the held one last.
        const std::vector<PersIdentification> order = watched().walkOrder();
        auto nameOf = [this](const PersIdentification& id) {
            for (int i = 0; i < hotCount; ++i)
                if (hot[i] == id) return hotName(i);
            return std::string();
        };
        const PersIdentification written = order.front();
        const PersIdentification held = order.back();
        CacheLock& lock = cache->getCacheLock(held, false);
        std::atomic<bool> refused{false};
        std::thread waiter([&] {
            try {
                CacheLock& mine = lock.addLock(false);
                addToBalance(mine, 1);
                model.add(nameOf(held), 1);
                mine.rmLock();
            } catch (const ZorvException&) {
                refused = true;
            }
        });
        while (watched().waitersFor(held) == 0) std::this_thread::yield();
        if (byClear) {
            addOne(written, nameOf(written));
            // The hold comes back while clear writes: the waiter takes it
            // before clear comes to the entry, and waits for clear to end.
            hooked->hookBefore("UPDATE", 1, [&] { lock.rmLock(); });
            cache->clear();
        } else {
            cache->dbDelete(held);
            model.erase(nameOf(held));
            lock.rmLock();
        }
        waiter.join();
        EXPECT_TRUE(refused.load());
        EXPECT_FALSE(cache->hasHeldEntries());
        commit();
        closeAndCompareWithTheModel();
    }
}

// An addLock that waited for the write hold of a lock handed over takes its
// hold only once the entry is not busy: when the writer's next lookup
// reloads the entry (RSDatabase) as a first hold again, before the waiter
// came in, the waiter waits for that reload (it joined the hold while the
// reload was replacing the object).
// A lookup that finds its identity being loaded by another thread waits for
// that load and is woken at its end, while the loader still holds the
// entry: the end of the load wakes whoever waits for it.
TEST_P(PolicyCacheThreads, ALookupThatWaitsForALoadIsWokenAtItsEnd) {
    Watchdog dog(60);
    rebuild(100, Strategy::lazy);
    std::atomic<bool> loading{false}, joined{false};
    hooked->hookBefore("SELECT", 1, [&] {
        loading = true;
        // Until the lookup below waits for the busy entry.
        while (watched().waitersFor(hot[0]) == 0) std::this_thread::yield();
    });
    std::thread loader([&] {
        CacheLock& mine = cache->getCacheLock(hot[0], true);
        while (!joined.load()) std::this_thread::yield();
        mine.rmLock();
    });
    while (!loading.load()) std::this_thread::yield();
    CacheLock& lock = cache->getCacheLock(hot[0], true);
    joined = true;
    EXPECT_EQ(CacheItemBase::ST_ADULT, dynamic_cast<PolicyCacheBase&>(*cache).stateOf(hot[0]));
    lock.rmLock();
    loader.join();
    EXPECT_FALSE(cache->hasHeldEntries());
}

TEST_P(PolicyCacheThreads, AnAddLockThatWaitedWaitsForAReloadUnderWay) {
    Watchdog dog(100);
    rebuild(100, Strategy(true, false, USDeferred, RSDatabase, nullptr, nullptr, &Strategy::constCost));
    std::atomic<bool> armed{false};
    std::atomic<bool> hookRan{false};
    std::atomic<bool> joined{false};
    std::atomic<int> reloads{0};
    int joinedBusy = 0;
    for (int round = 0; round < 50; ++round) {
        CacheLock& writer = cache->getCacheLock(hot[0], false);
        joined = false;
        int stateAtJoin = -1;
        std::thread waiter([&] {
            CacheLock& mine = writer.addLock(true);
            stateAtJoin = dynamic_cast<PolicyCacheBase&>(*cache).stateOf(hot[0]);
            joined = true;
            mine.rmLock();
        });
        while (watched().waitersFor(hot[0]) == 0) std::this_thread::yield();
        hookRan = false;
        hooked->hookBefore("SELECT", 1, [&] {
            hookRan = true;
            if (!armed.load()) return;
            ++reloads;
            // Until the waiter has its hold, or waits for the reload.
            while (!joined.load() && watched().waitersFor(hot[0]) < 2) std::this_thread::yield();
        });
        armed = true;
        writer.rmLock();
        cache->getCacheLock(hot[0], true).rmLock(); // a first hold again when the waiter is not in yet
        waiter.join();
        armed = false;
        if (!hookRan.load()) cache->getCacheLock(hot[1], true).rmLock(); // runs the hook, unarmed
        if (stateAtJoin == CacheItemBase::ST_BUSY) ++joinedBusy;
    }
    EXPECT_EQ(0, joinedBusy) << "of " << reloads.load() << " reloads";
    EXPECT_FALSE(cache->hasHeldEntries());
    EXPECT_EQ(0, cache->getLockedCost());
}

namespace {

// Locks handed from the thread that took them to another one, which may add
// a read hold of its own and gives them back; outside the gate, so they race
// commits, rollbacks and clears.
class Carrier {
public:
    explicit Carrier(int seed) : rng(seed), thread([this] { run(); }) {}
    ~Carrier() { stop(); }
    void hand(CacheLock& lock, bool rdonly) {
        std::lock_guard<std::mutex> l(m);
        queue.push_back({&lock, rdonly});
        cv.notify_one();
    }
    void stop() {
        {
            std::lock_guard<std::mutex> l(m);
            stopping = true;
            cv.notify_one();
        }
        if (thread.joinable()) thread.join();
    }

private:
    struct Handed {
        CacheLock* lock;
        bool rdonly;
    };
    void run() {
        for (;;) {
            Handed h;
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [this] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                h = queue.front();
                queue.pop_front();
            }
            if (h.rdonly && rng.below(2) == 0) h.lock->addLock(true).rmLock();
            try {
                h.lock->rmLock();
            } catch (const ZorvException&) {
                // An immediate write failed: the change stays in the cache.
            }
        }
    }
    Rng rng; // used by the carrier's thread only
    std::mutex m;
    std::condition_variable cv;
    std::deque<Handed> queue; // guarded by m
    bool stopping = false;    // guarded by m
    std::thread thread;
};

// The strategies of the mixed stress: every updating strategy, re-reads
// (a revalidating first hold makes the entry busy), load locking, and a
// listener that takes the background work over as a keeper does.
struct MixCase {
    const char* name;
    UpdatingStrategy uStrat;
    ReadingStrategy rStrat;
    bool loadLocking;
    bool listener;
};
const MixCase mixCases[] = {
    {"background writes, a keeper", USAsync, RSCache, false, true},
    {"background writes, no keeper", USAsync, RSCache, false, false},
    {"immediate writes, a keeper", USImmed, RSCache, false, true},
    {"immediate writes, re-read from the database", USImmed, RSDatabase, false, false},
    {"deferred writes, re-read from the database, a keeper", USDeferred, RSDatabase, false, true},
    {"background writes, re-read by timestamp, a keeper", USAsync, RSTimestamp, false, true},
    {"deferred writes, load locking, a keeper", USDeferred, RSCache, true, true},
};

} // namespace

// The operations the stress above leaves out, mixed under every strategy
// with a cache too small for its hot entries: clear and the write-back
// before a statement racing holders, the background work, commits and
// rollbacks (outside the gate); rollbacks (removeAll) racing locks handed to
// other threads and releases that write at once; cacheDelete, immediate and
// background writes, re-reads, several holds of one entry; while a thread
// steps the cache as a keeper's maintainer does, outside the gate too
// (evicting, writing and deleting in the background, asking for the worst
// value). The database must equal the model, the cache must empty with its
// closing checks, and the listener's total must follow the cache's cost
// exactly.
TEST_P(PolicyCacheThreads, ClearsRollbacksHandedLocksAndEveryStrategyKeepTheDatabaseEqualToTheModel) {
    Watchdog dog(300);
    for (const MixCase& mc : mixCases) {
        SCOPED_TRACE(mc.name);
        Tally tally;
        const Strategy strat(true, mc.loadLocking, mc.uStrat, mc.rStrat, mc.listener ? &tally : nullptr,
                             mc.listener ? &Tally::record : nullptr, &Strategy::constCost);
        rebuild(3, strat);
        failing->failEvery(1, 7);
        std::atomic<bool> done{false};
        std::thread stepper([&] {
            // Outside the gate, as a keeper's thread: background writes and
            // evictions race commits and rollbacks too.
            while (!done.load()) {
                try {
                    long change = 0;
                    while (cache->maintainerStep(change)) tally.total += change;
                    tally.total += cache->removeWorst();
                    cache->getWorstValue(TimeStamp::now());
                    cache->getSleepTime(TimeStamp::now(), cacheValueMin);
                } catch (const ZorvException&) {
                }
            }
        });
        std::vector<std::unique_ptr<Carrier>> carriers;
        for (int i = 0; i < 2; ++i) carriers.emplace_back(new Carrier(300 + i));
        auto work = [&](int t) {
            Rng rng(400 + t);
            std::vector<PersIdentification> own;
            for (int i = 0; i < ownCount; ++i) own.push_back(idOf(ownName(t, i)));
            for (int op = 0; op < 150; ++op) {
                const uint64_t kind = rng.below(100);
                if (kind < 2) {
                    commit();
                    continue;
                }
                if (kind < 4) {
                    rollback();
                    continue;
                }
                if (kind < 8) {
                    // Outside the gate, racing commits and rollbacks too:
                    // they write what is changed already, so whichever side
                    // of a commit or rollback they land on, the model holds.
                    try {
                        if (kind < 7)
                            cache->clear();
                        else
                            cache->updateDirtyExceptFailed(); // the write-back before a statement
                    } catch (const ZorvException&) {
                        // An injected failure, or this thread's handed lock
                        // still held: the change stays in the cache.
                    }
                    continue;
                }
                std::shared_lock<std::shared_mutex> g(model.gate);
                const int h = static_cast<int>(rng.below(hotCount));
                Carrier& carrier = *carriers[rng.below(carriers.size())];
                try {
                    if (kind < 9) {
                        cache->cacheDelete(hot[h]);
                    } else if (kind < 10) {
                        cache->holdsLoaded(hot[h]);
                        cache->hasHeldEntries();
                    } else if (kind < 30) {
                        CacheLock& lock = cache->getCacheLock(hot[h], true);
                        if (rng.below(3) == 0) {
                            carrier.hand(lock, true);
                        } else {
                            CacheLock& again = lock.addLock(true);
                            lock.rmLock();
                            again.rmLock();
                        }
                    } else if (kind < 40) {
                        // Changed here, given back by another thread.
                        CacheLock& lock = cache->getCacheLock(hot[h], false);
                        addToBalance(lock, 1);
                        model.add(hotName(h), 1);
                        carrier.hand(lock, false);
                    } else if (kind < 65) {
                        addOne(hot[h], hotName(h));
                    } else {
                        ownObjectOp(rng, t, own);
                    }
                } catch (const ZorvDuplicateKeyException&) {
                    ADD_FAILURE() << "the model says the identity is free";
                } catch (const ZorvException&) {
                    // An injected failure, or a write hold asked for while
                    // a lock this thread handed over is still held: the
                    // operation did not happen.
                }
            }
        };
        std::vector<std::thread> workers;
        for (int t = 0; t < workerCount; ++t) workers.emplace_back(work, t);
        for (std::thread& w : workers) w.join();
        carriers.clear();
        done = true;
        stepper.join();
        failing->failEvery(0, 0);
        commit();
        EXPECT_FALSE(cache->hasHeldEntries());
        EXPECT_EQ(0, cache->getLockedCost());
        if (mc.listener) {
            EXPECT_EQ(cache->getActiveCost(), tally.total.load());
        }
        closeAndCompareWithTheModel();
        if (mc.listener) {
            EXPECT_EQ(0, tally.total.load());
        }
    }
}

namespace {

template <class Cache>
CacheKind kindOf(const char* name) {
    return CacheKind{name, [](long maxCost, const Strategy& s) -> ExtendedCache* {
                         return new WatchedCache<Cache>(cacheValueMin, maxCost, s);
                     }};
}

const CacheKind arcMap = kindOf<ArcCache<ArcCacheMap>>("ArcCacheMap");
const CacheKind arcHash = kindOf<ArcCache<ArcCacheHashMap>>("ArcCacheHashMap");
const CacheKind lruMap = kindOf<LruCache<LruCacheMap>>("LruCacheMap");
const CacheKind lruHash = kindOf<LruCache<LruCacheHashMap>>("LruCacheHashMap");

std::string kindName(const ::testing::TestParamInfo<CacheKind>& info) { return info.param.name; }

} // namespace

INSTANTIATE_TEST_SUITE_P(Kinds, PolicyCacheThreads, ::testing::Values(arcMap, arcHash, lruMap, lruHash), kindName);
INSTANTIATE_TEST_SUITE_P(Kinds, OrderedIndexThreads, ::testing::Values(arcMap, lruMap), kindName);
