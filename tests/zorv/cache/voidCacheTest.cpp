// The void cache on SQLite, with the statements it runs counted.
#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "failingAllocations.h"
#include "failingConnection.h"
#include "hookedConnection.h"
#include "reentryCalls.h"
#include "support/refusal.h"
#include "support/watchdog.h"
#include "voidCacheFixture.h"
#include "zorv/cache/composition/composedCache.h"
#include "zorv/cache/composition/fakeExtendedCache.h"
#include "zorv/cache/composition/simpleCacheSelector.h"
#include "zorv/cache/holds/threadNumbers.h"
#include "zorv/cache/strategy/simpleStrategySelector.h"
#include "zorv/persIdentification.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;
using Strings = std::vector<std::string>;

namespace {

const char* const unboundMessage = "No connection is set. Call setConnection first.";

using VoidCacheTest = zorvtest::VoidCacheFixture;

// Runs f on another thread and waits for it.
template <class F> void onOtherThread(F f) { std::thread(f).join(); }

} // namespace

TEST_F(VoidCacheTest, MadePersistentObjectIsInsertedOnceOnReleaseThenForgotten) {
    const PersIdentification id = idOf("A1");
    CacheLock& lock = enterNew(id, "A1", 10);
    EXPECT_TRUE(dynamic_cast<VoidCacheItem&>(lock).isNew());
    EXPECT_TRUE(lock.getObject().isDirty());
    EXPECT_EQ(ran(), "") << "nothing is written while it is held";
    EXPECT_EQ(cache->getItemCount(), 1);

    lock.rmLock();
    EXPECT_EQ(ran(), "INSERT=1");
    EXPECT_EQ(cache->getItemCount(), 0);
    EXPECT_EQ(balances(), Strings{"A1=10.0"});

    // Nothing stays: the next use loads again.
    cache->getCacheLock(id, true).rmLock();
    EXPECT_EQ(ran(), "SELECT=1");
}

// The object is owed to the database whatever its holder did to its public
// dirty flag: forgotten unwritten, it would be lost while the application
// was told it was made persistent.
TEST_F(VoidCacheTest, AMadePersistentObjectWhoseDirtyFlagWasClearedIsStillInserted) {
    const PersIdentification id = idOf("A1");
    CacheLock& lock = enterNew(id, "A1", 10);
    lock.getObject().resetDirty();
    lock.rmLock();
    EXPECT_EQ(ran(), "INSERT=1");
    EXPECT_EQ(balances(), Strings{"A1=10.0"});
}

TEST_F(VoidCacheTest, MakePersistentOfAHeldIdentityIsRefused) {
    const PersIdentification id = store("A1", 10);
    CacheLock& held = cache->getCacheLock(id, true);
    std::unique_ptr<app::Account> second(newAccount("A1", 99));
    try {
        cache->makePersistent(id, *second);
        FAIL() << "accepted a duplicate";
    } catch (const ZorvDuplicateKeyException& e) {
        EXPECT_STREQ(e.what(), "");
    }
    EXPECT_EQ(second->balance, 99) << "the refused object stays the caller's (deleted by it)";
    EXPECT_EQ(cache->getItemCount(), 1);
    held.rmLock();
    EXPECT_EQ(ran(), "SELECT=1");
}

TEST_F(VoidCacheTest, TwoReadersShareOneLoadAndTheLastReleaseWritesNothing) {
    const PersIdentification id = store("A1", 10);
    CacheLock& first = cache->getCacheLock(id, true);
    CacheLock& second = cache->getCacheLock(id, true);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(balanceOf(first), 10);
    EXPECT_EQ(ran(), "SELECT=1");
    first.rmLock();
    EXPECT_EQ(cache->getItemCount(), 1);
    second.rmLock();
    EXPECT_EQ(cache->getItemCount(), 0);
    EXPECT_EQ(ran(), "");
}

// More holds than an entry keeps in itself, of two threads: each release
// gives back the releasing thread's own hold while it has one; the entry
// goes, unwritten, with the last.
TEST_F(VoidCacheTest, HoldsBeyondTwoGoBackToTheirOwnThreadsFirst) {
    const PersIdentification id = store("A1", 10);
    CacheLock& lock = cache->getCacheLock(id, true);
    lock.addLock(true);
    onOtherThread([&] {
        cache->getCacheLock(id, true);
        lock.addLock(true);
        lock.addLock(true);
    });
    EXPECT_EQ(ran(), "SELECT=1");
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(cache->callingThreadHoldsEntry());
        lock.rmLock();
    }
    EXPECT_FALSE(cache->callingThreadHoldsEntry()) << "only the other thread's three holds are left";
    EXPECT_TRUE(cache->hasHeldEntries());
    lock.rmLock(); // the other thread's, handed over
    lock.rmLock();
    EXPECT_EQ(cache->getItemCount(), 1);
    lock.rmLock();
    EXPECT_EQ(cache->getItemCount(), 0);
    EXPECT_FALSE(cache->hasHeldEntries());
    EXPECT_EQ(ran(), "");
}

TEST_F(VoidCacheTest, AChangeUnderAWriteHoldIsUpdatedOnceOnTheLastRelease) {
    const PersIdentification id = store("A1", 10);
    CacheLock& lock = cache->getCacheLock(id, false);
    addToBalance(lock, 5);
    lock.rmLock();
    EXPECT_EQ(ran(), "SELECT=1 UPDATE=1");
    EXPECT_EQ(balances(), Strings{"A1=15.0"});

    // Shared holds added to a read hold; written once, by the last release.
    CacheLock& reader = cache->getCacheLock(id, true);
    reader.addLock(true);
    EXPECT_EQ(cache->getItemCount(), 1);
    reader.rmLock();
    reader.rmLock();
    EXPECT_EQ(ran(), "SELECT=1");
}

// A change is written on the last release whichever hold made it: a read
// hold's object is the caller's to change too, and nothing changed may be
// lost; an entry that a writer held after its readers is written as usual.
TEST_F(VoidCacheTest, AChangeIsWrittenOnTheLastReleaseWhicheverHoldMadeIt) {
    const PersIdentification id = store("A1", 10);
    CacheLock& reader = cache->getCacheLock(id, true);
    addToBalance(reader, 5);
    reader.rmLock();
    EXPECT_EQ(ran(), "SELECT=1 UPDATE=1") << "a change under a read hold is written";
    EXPECT_EQ(balances(), Strings{"A1=15.0"});

    const zorvtest::Watchdog watchdog(30);
    CacheLock& first = cache->getCacheLock(id, true);
    std::thread writer([&] {
        CacheLock& lock = cache->getCacheLock(id, false);
        addToBalance(lock, 7);
        lock.rmLock();
    });
    while (cache->getWaitingCount() == 0) std::this_thread::yield();
    first.rmLock(); // the writer takes over the same entry
    writer.join();
    EXPECT_EQ(cache->getItemCount(), 0);
    EXPECT_EQ(ran(), "SELECT=1 UPDATE=1");
    EXPECT_EQ(balances(), Strings{"A1=22.0"});
}

// Entries given back out of their index order: each release writes and
// deletes its own entry, whichever place it has.
// A const hold's holder changes nothing: an entry that only such holds had
// since its load is given back without asking its object for changes (a
// flag set behind the holders' back is not seen). Any other hold beside or
// before them may have changed it, and that change is written by whichever
// hold goes last.
TEST_F(VoidCacheTest, AnEntryOnlyConstHoldsHadIsNotAskedForChanges) {
    struct Case {
        const char* what;
        std::function<void(const PersIdentification&)> holds;
        const char* statements;
        const char* balance;
    } cases[] = {
        {"two const holds",
         [&](const PersIdentification& id) {
             CacheLock& first = cache->getConstLock(id);
             CacheLock& second = cache->getConstLock(id);
             EXPECT_EQ(&first, &second);
             first.getObject().setDirty(true);
             first.rmLock();
             second.rmLock();
         },
         "SELECT=1", "10.0"},
        {"a read hold beside, changing it, given back first",
         [&](const PersIdentification& id) {
             CacheLock& constHold = cache->getConstLock(id);
             CacheLock& reader = cache->getCacheLock(id, true);
             addToBalance(reader, 5);
             reader.rmLock();
             constHold.rmLock();
         },
         "SELECT=1 UPDATE=1", "15.0"},
        {"a read hold taken first, changing it, given back before the const hold",
         [&](const PersIdentification& id) {
             CacheLock& reader = cache->getCacheLock(id, true);
             CacheLock& constHold = cache->getConstLock(id);
             addToBalance(reader, 5);
             reader.rmLock();
             constHold.rmLock();
         },
         "SELECT=1 UPDATE=1", "15.0"},
        {"a hold added to a const hold",
         [&](const PersIdentification& id) {
             CacheLock& constHold = cache->getConstLock(id);
             CacheLock& added = constHold.addLock(true);
             addToBalance(added, 5);
             constHold.rmLock();
             added.rmLock();
         },
         "SELECT=1 UPDATE=1", "15.0"},
        {"left behind by a write hold",
         [&](const PersIdentification& id) {
             CacheLock& writer = cache->getCacheLock(id, false);
             addToBalance(writer, 5);
             cache->setConnection(nullptr);
             EXPECT_THROW(writer.rmLock(), ZorvIncorrectUsageException);
             CacheLock& constHold = cache->getConstLock(id); // found without a load
             cache->setConnection(counting.get());
             constHold.rmLock();
         },
         "SELECT=1 UPDATE=1", "15.0"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string number = "C" + std::to_string(++n);
        const PersIdentification id = store(number, 10);
        ran();
        c.holds(id);
        EXPECT_EQ(ran(), c.statements);
        EXPECT_EQ(cache->getItemCount(), 0);
        bool found = false;
        for (const std::string& b : balances())
            if (b == number + "=" + c.balance) found = true;
        EXPECT_TRUE(found) << number << "=" << c.balance;
    }
}

TEST_F(VoidCacheTest, EntriesGivenBackInAnyOrderWriteAndLeaveOnlyThemselves) {
    const PersIdentification ids[] = {store("A1", 10), store("A2", 20), store("A3", 30)};
    CacheLock* locks[3];
    for (int i = 0; i < 3; ++i) {
        locks[i] = &cache->getCacheLock(ids[i], false);
        addToBalance(*locks[i], i + 1);
    }
    ran();
    long left = 3;
    for (int i : {1, 2, 0}) {
        locks[i]->rmLock();
        EXPECT_EQ(ran(), "UPDATE=1");
        EXPECT_EQ(cache->getItemCount(), --left);
    }
    EXPECT_EQ(balances(), (Strings{"A1=11.0", "A2=22.0", "A3=33.0"}));
}

// The entry entered into an empty cache and those entered beside it while
// it is held are kept apart (the first one needs no index node), yet are one
// index: each walk over the index sees the first entry and the later ones.
TEST_F(VoidCacheTest, EveryWalkSeesTheFirstEntryAndThoseEnteredBesideIt) {
    // Each walk's accounts are named by its letter; `stored` is every row
    // after it.
    const struct {
        const char* name;
        void (VoidCache::*walk)();
        const char* ran;
        Strings stored;
    } walks[] = {
        {"u", &VoidCache::updateDirty, "INSERT=2", Strings{"u1=1.0", "u2=2.0"}},
        {"c", &VoidCache::clear, "INSERT=2", Strings{"c1=1.0", "c2=2.0", "u1=1.0", "u2=2.0"}},
        {"r", &VoidCache::removeAll, "", Strings{"c1=1.0", "c2=2.0", "u1=1.0", "u2=2.0"}},
    };
    for (const auto& w : walks) {
        SCOPED_TRACE(w.name);
        const std::string one = std::string(w.name) + "1", two = std::string(w.name) + "2";
        // Both left behind: their writes failed on an unbound cache.
        cache->setConnection(nullptr);
        CacheLock& first = enterNew(idOf(one), one, 1);
        CacheLock& beside = enterNew(idOf(two), two, 2);
        EXPECT_THROW(beside.rmLock(), ZorvException);
        EXPECT_THROW(first.rmLock(), ZorvException);
        cache->setConnection(counting.get());
        EXPECT_EQ(cache->getItemCount(), 2);
        ran();
        (cache.get()->*w.walk)();
        EXPECT_EQ(ran(), w.ran);
        EXPECT_EQ(cache->getItemCount(), 0);
        EXPECT_EQ(balances(), w.stored);
    }
}

// The first entry, dropped while held, stays its holder's until given back;
// the identity's next use and every later entry are entered beside it, and
// an entry entered after it went takes its place.
TEST_F(VoidCacheTest, AFirstEntryDroppedWhileHeldLeavesTheIndexToTheEntriesBesideIt) {
    const PersIdentification a = store("A1", 10);
    const PersIdentification b = store("A2", 20);
    CacheLock& first = cache->getCacheLock(a, false);
    addToBalance(first, 5);
    CacheLock& beside = cache->getCacheLock(b, true);
    EXPECT_EQ(&cache->getCacheLock(b, true), &beside) << "found beside the first entry";
    beside.rmLock();
    EXPECT_EQ(cache->getItemCount(), 2);
    ran();
    cache->removeAll();
    EXPECT_EQ(cache->getItemCount(), 0);
    EXPECT_EQ(cache->getDroppedCount(), 2);
    EXPECT_TRUE(cache->hasHeldEntries());

    CacheLock& again = cache->getCacheLock(a, false);
    EXPECT_NE(&again, &first);
    EXPECT_EQ(balanceOf(again), 10) << "the dropped change is not seen";
    addToBalance(again, 1);
    EXPECT_EQ(cache->getItemCount(), 1);
    beside.rmLock();
    first.rmLock();
    EXPECT_EQ(cache->getDroppedCount(), 0);
    EXPECT_EQ(balanceOf(again), 11);

    CacheLock& next = cache->getCacheLock(b, true); // where the first one was
    EXPECT_EQ(cache->getItemCount(), 2);
    EXPECT_EQ(&cache->getCacheLock(b, true), &next);
    next.rmLock();
    again.rmLock();
    EXPECT_EQ(cache->getItemCount(), 1);
    next.rmLock();
    EXPECT_EQ(cache->getItemCount(), 0);
    EXPECT_EQ(ran(), "SELECT=2 UPDATE=1");
    EXPECT_EQ(balances(), (Strings{"A1=11.0", "A2=20.0"}));
}

TEST_F(VoidCacheTest, AMissingRowReachesTheCallerAsANotFoundErrorWithTheLoadsMessage) {
    const PersIdentification id = idOf("nobody");
    std::string loadMessage;
    try {
        std::unique_ptr<DatabaseObject>(id.load(*conn, true, true));
    } catch (const ZorvException& e) {
        loadMessage = e.what();
    }
    ASSERT_FALSE(loadMessage.empty()) << "the load itself reports the missing row";
    try {
        cache->getCacheLock(id, true);
        FAIL() << "loaded a missing row";
    } catch (const ZorvException& e) {
        EXPECT_EQ(typeid(e), typeid(ZorvNotFoundException)) << "passed on, not sliced";
        EXPECT_EQ(e.what(), loadMessage);
    }
    EXPECT_EQ(cache->getItemCount(), 0);
}

TEST_F(VoidCacheTest, SelfConflictingLocksAreUsageErrors) {
    const PersIdentification id = store("A1", 10);
    CacheLock& reader = cache->getCacheLock(id, true);
    EXPECT_THROW(cache->getCacheLock(id, false), ZorvIncorrectUsageException);
    EXPECT_THROW(reader.addLock(false), ZorvIncorrectUsageException);
    reader.rmLock();
    CacheLock& writer = cache->getCacheLock(id, false);
    EXPECT_THROW(cache->getCacheLock(id, true), ZorvIncorrectUsageException);
    EXPECT_THROW(writer.addLock(true), ZorvIncorrectUsageException);
    writer.rmLock();
    EXPECT_EQ(cache->getItemCount(), 0);
}

TEST_F(VoidCacheTest, DbDeleteDropsTheEntryUnwrittenAndLeavesTheCallersHoldToItsRmLock) {
    const PersIdentification a1 = store("A1", 10);
    const PersIdentification a2 = store("A2", 20);
    ran();
    CacheLock& lock = cache->getCacheLock(a1, false);
    addToBalance(lock, 1);
    cache->dbDelete(a1);
    EXPECT_EQ(cache->getItemCount(), 0);
    ASSERT_EQ(cache->getDroppedCount(), 1) << "the caller still holds it";
    EXPECT_EQ(balanceOf(lock), 11) << "its handle stays valid";
    lock.rmLock(); // as the application's handle always does
    EXPECT_EQ(cache->getDroppedCount(), 0);
    EXPECT_EQ(ran(), "SELECT=1 DELETE=1") << "dropped unwritten";

    cache->dbDelete(a2); // not cached: the row only
    EXPECT_EQ(ran(), "DELETE=1");
    EXPECT_TRUE(balances().empty());
}

TEST_F(VoidCacheTest, ARefusedDbDeleteKeepsTheHeldEntryAndItsChange) {
    const PersIdentification a = store("A1", 10);
    zorvtest::FailingConnection failing(*counting);
    cache->setConnection(nullptr);
    cache->setConnection(&failing);
    ran();
    CacheLock& lock = cache->getCacheLock(a, false);
    addToBalance(lock, 1);
    failing.failStarting("DELETE", 1);
    EXPECT_THROW(cache->dbDelete(a), ZorvException);
    EXPECT_EQ(cache->getItemCount(), 1) << "still cached";
    EXPECT_EQ(cache->getDroppedCount(), 0);
    lock.rmLock();
    EXPECT_EQ(ran(), "SELECT=1 UPDATE=1") << "written at its release as if no delete had been asked for";
    EXPECT_EQ(balances(), std::vector<std::string>{"A1=11.0"});
    cache->setConnection(nullptr);
    cache->setConnection(counting.get());
}

TEST_F(VoidCacheTest, DbDeleteByOneOfTwoReadersTakesNothingFromTheOther) {
    const PersIdentification id = store("A1", 10);
    CacheLock* theirs = nullptr;
    onOtherThread([&] { theirs = &cache->getCacheLock(id, true); });
    CacheLock& mine = cache->getCacheLock(id, true);
    cache->dbDelete(id);
    mine.rmLock();
    ASSERT_EQ(cache->getDroppedCount(), 1) << "the other thread's hold is still there";
    EXPECT_EQ(balanceOf(*theirs), 10);
    onOtherThread([&] { theirs->rmLock(); });
    EXPECT_EQ(cache->getDroppedCount(), 0);
    EXPECT_EQ(ran(), "SELECT=1 DELETE=1");
}

TEST_F(VoidCacheTest, DbDeleteLeavesOtherThreadsHoldsValidAndUnwritten) {
    const PersIdentification id = store("A1", 10);
    CacheLock* theirs = nullptr;
    onOtherThread([&] { theirs = &cache->getCacheLock(id, false); });
    addToBalance(*theirs, 5);
    cache->dbDelete(id); // this thread holds nothing: no hold is given back
    EXPECT_EQ(cache->getItemCount(), 0);
    EXPECT_EQ(cache->getDroppedCount(), 1);
    EXPECT_EQ(balanceOf(*theirs), 15) << "the holder's handle stays valid";
    theirs->rmLock(); // handed over to this thread
    EXPECT_EQ(cache->getDroppedCount(), 0);
    EXPECT_EQ(ran(), "SELECT=1 DELETE=1");
    EXPECT_THROW(cache->getCacheLock(id, true), ZorvException);
}

TEST_F(VoidCacheTest, DbDeleteOfAnEntryDroppedMeanwhileLeavesTheCallersHoldToItsRmLock) {
    const PersIdentification id = store("A1", 10);
    CacheLock& lock = cache->getCacheLock(id, false);
    cache->removeAll(); // a rollback drops the held entry
    EXPECT_EQ(cache->getDroppedCount(), 1);
    cache->dbDelete(id);
    ASSERT_EQ(cache->getDroppedCount(), 1) << "the caller still holds it";
    lock.rmLock();
    EXPECT_EQ(cache->getDroppedCount(), 0);
    EXPECT_EQ(ran(), "SELECT=1 DELETE=1");
}

TEST_F(VoidCacheTest, CacheDeleteChangesNothing) {
    const PersIdentification id = store("A1", 10);
    CacheLock& lock = cache->getCacheLock(id, true);
    cache->cacheDelete(id);
    cache->cacheDelete(idOf("A2"));
    EXPECT_EQ(cache->getItemCount(), 1);
    lock.rmLock();
    EXPECT_EQ(ran(), "SELECT=1");
}

TEST_F(VoidCacheTest, FailedWriteThroughIsLeftBehindAndRetried) {
    cache->setConnection(nullptr);
    const PersIdentification id = idOf("A1");
    CacheLock& lock = enterNew(id, "A1", 10);
    try {
        lock.rmLock();
        FAIL() << "wrote without a connection";
    } catch (const ZorvException& e) {
        EXPECT_EQ(typeid(e), typeid(ZorvIncorrectUsageException));
        EXPECT_STREQ(e.what(), unboundMessage);
    }
    EXPECT_EQ(cache->getItemCount(), 1);

    // Found again without loading (no connection needed); its release
    // tries the insert again.
    CacheLock& again = cache->getCacheLock(id, true);
    EXPECT_EQ(&again, &lock);
    EXPECT_TRUE(dynamic_cast<VoidCacheItem&>(again).isNew());
    cache->setConnection(counting.get());
    again.rmLock();
    EXPECT_EQ(ran(), "INSERT=1");
    EXPECT_EQ(balances(), Strings{"A1=10.0"});

    // A miss needs the connection.
    cache->setConnection(nullptr);
    EXPECT_THROW(cache->getCacheLock(id, true), ZorvException);
    cache->setConnection(counting.get());
}

TEST_F(VoidCacheTest, UpdateDirtyRetriesWritesLeftBehind) {
    store("dup", 1);
    cache->setConnection(nullptr);
    CacheLock& good = enterNew(idOf("A1"), "A1", 10);
    CacheLock& clash = enterNew(idOf("dup"), "dup", 2);
    EXPECT_THROW(good.rmLock(), ZorvException);
    EXPECT_THROW(clash.rmLock(), ZorvException);
    cache->setConnection(counting.get());
    ran();

    // The row "dup" exists: its insert fails again and is reported, not
    // swallowed; "A1" comes before it and is written.
    EXPECT_THROW(cache->updateDirty(), ZorvException);
    EXPECT_EQ(cache->getItemCount(), 1);
    EXPECT_EQ(balances(), (Strings{"A1=10.0", "dup=1.0"}));
    cache->removeAll(); // a rollback drops it
    cache->updateDirty();
    EXPECT_EQ(cache->getItemCount(), 0);
}

TEST_F(VoidCacheTest, ClearKeepsHeldEntriesAndWritesThoseLeftBehind) {
    const PersIdentification held = store("A1", 10);
    cache->clear(); // empty: nothing

    cache->setConnection(nullptr);
    CacheLock& leftBehind = enterNew(idOf("A2"), "A2", 20);
    EXPECT_THROW(leftBehind.rmLock(), ZorvException);
    cache->setConnection(counting.get());
    CacheLock& lock = cache->getCacheLock(held, false);
    addToBalance(lock, 5);
    ran();

    cache->clear();
    EXPECT_EQ(cache->getItemCount(), 1) << "the held entry stays, the one left behind goes";
    EXPECT_EQ(ran(), "INSERT=1") << "written first: its holder gave it back and a commit must not miss it";
    lock.rmLock();
    EXPECT_EQ(ran(), "UPDATE=1") << "its holder's change is still written";
    EXPECT_EQ(balances(), (Strings{"A1=15.0", "A2=20.0"}));
}

TEST_F(VoidCacheTest, AnEntryLeftBehindThatClearCannotWriteStaysForTheNextWriteBack) {
    cache->setConnection(nullptr);
    CacheLock& leftBehind = enterNew(idOf("A2"), "A2", 20);
    EXPECT_THROW(leftBehind.rmLock(), ZorvException);
    cache->clear(); // unbound: the write fails again
    EXPECT_EQ(cache->getItemCount(), 1);
    cache->setConnection(counting.get());
    ran();
    cache->updateDirty();
    EXPECT_EQ(ran(), "INSERT=1");
    EXPECT_EQ(balances(), Strings{"A2=20.0"});
}

TEST_F(VoidCacheTest, ReleasedWhileHeldThenGivenBack) {
    const PersIdentification dirty = store("A1", 10);
    const PersIdentification clean = store("A2", 20);
    CacheLock& d = cache->getCacheLock(dirty, false);
    CacheLock& c = cache->getCacheLock(clean, true);
    addToBalance(d, 1);
    cache->setConnection(nullptr); // the connection closes
    c.rmLock();                    // clean: deleted without the connection
    EXPECT_EQ(cache->getItemCount(), 1);
    try {
        d.rmLock();
        FAIL();
    } catch (const ZorvException& e) {
        EXPECT_STREQ(e.what(), unboundMessage);
    }
    EXPECT_EQ(cache->getItemCount(), 1) << "left behind";
    cache->setConnection(counting.get());
    cache->updateDirty();
    EXPECT_EQ(balances(), (Strings{"A1=11.0", "A2=20.0"}));
}

TEST_F(VoidCacheTest, RemoveAllDropsHeldEntriesWhoseChangesAreNeverWritten) {
    const PersIdentification id = store("A1", 10);
    CacheLock& lock = cache->getCacheLock(id, false);
    addToBalance(lock, 5);
    ran();
    cache->removeAll(); // rollback
    EXPECT_EQ(cache->getItemCount(), 0);
    EXPECT_EQ(cache->getDroppedCount(), 1);
    EXPECT_EQ(balanceOf(lock), 15) << "the holder's handle stays valid";

    // A new use does not see the rolled-back change.
    CacheLock& fresh = cache->getCacheLock(id, true);
    EXPECT_NE(&fresh, &lock);
    EXPECT_EQ(balanceOf(fresh), 10);
    fresh.rmLock();
    lock.rmLock();
    EXPECT_EQ(cache->getDroppedCount(), 0);
    EXPECT_EQ(ran(), "SELECT=1");
    EXPECT_EQ(balances(), Strings{"A1=10.0"});
}

// A call into the cache from a statement the cache itself runs (here a
// hook's; as well an object's conversion) comes while the cache holds its
// index lock for that statement: it is refused instead of waiting for
// itself, and the operation goes on once the hook has caught the refusal.
TEST_F(VoidCacheTest, ACallFromInsideItsOwnStatementIsRefusedInsteadOfWaitingForItself) {
    zorvtest::FailingConnection failing(*counting);
    zorvtest::HookedConnection hooked(failing);
    cache->setConnection(nullptr);
    cache->setConnection(&hooked);
    // Each operation runs `arm` just before the call whose statement is
    // hooked (the statement's head is its argument).
    using Arm = std::function<void(const char*)>;
    // A write hold of `a` with a change, whose write at its release is
    // refused: the entry is left behind.
    const auto leaveBehind = [&](const PersIdentification& a) {
        CacheLock& lock = cache->getCacheLock(a, false);
        addToBalance(lock, 1);
        failing.failStarting("UPDATE", 1);
        EXPECT_THROW(lock.rmLock(), ZorvException);
    };
    const struct {
        const char* name;
        std::function<void(VoidCache&, const PersIdentification&, const Arm&)> run;
        Strings after;
    } operations[] = {
        {"a load",
         [](VoidCache& c, const PersIdentification& a, const Arm& arm) {
             arm("SELECT");
             c.getCacheLock(a, true).rmLock();
         },
         {"A=1.0", "B=1.0"}},
        {"a release",
         [](VoidCache& c, const PersIdentification& a, const Arm& arm) {
             CacheLock& lock = c.getCacheLock(a, false);
             addToBalance(lock, 1);
             arm("UPDATE");
             lock.rmLock();
         },
         {"A=2.0", "B=1.0"}},
        {"updateDirty",
         [&](VoidCache& c, const PersIdentification& a, const Arm& arm) {
             leaveBehind(a);
             arm("UPDATE");
             c.updateDirty();
         },
         {"A=2.0", "B=1.0"}},
        {"clear",
         [&](VoidCache& c, const PersIdentification& a, const Arm& arm) {
             leaveBehind(a);
             arm("UPDATE");
             c.clear();
         },
         {"A=2.0", "B=1.0"}},
        {"a delete",
         [](VoidCache& c, const PersIdentification& a, const Arm& arm) {
             arm("DELETE");
             c.dbDelete(a);
         },
         {"B=1.0"}},
    };
    const std::vector<zorvtest::CacheCall> calls = zorvtest::everyCacheCalls(idOf("N"));
    zorvtest::Watchdog watchdog(120); // a call that waits for itself never ends
    for (const auto& op : operations)
        for (const auto& k : calls) {
            SCOPED_TRACE(std::string(k.name) + " inside " + op.name);
            zorvtest::runScript(*conn, {"DELETE FROM \"Account\""});
            const PersIdentification a = store("A", 1);
            const PersIdentification b = store("B", 1);
            std::string refused = "the hook did not run";
            op.run(*cache, a, [&](const char* head) {
                hooked.hookBefore(head, 1, [&] { refused = zorvtest::refusalOf([&] { k.call(*cache, b); }); });
            });
            EXPECT_EQ(zorvtest::reentryRefusal, refused);
            EXPECT_EQ(op.after, balances()) << "the operation went on";
            EXPECT_EQ(0, cache->getItemCount());
            EXPECT_EQ(0, cache->getDroppedCount());
            EXPECT_FALSE(cache->hasHeldEntries());
        }
    cache->setConnection(nullptr);
    cache->setConnection(counting.get());
}

// Every allocation of an entering operation in turn fails: each failure
// enters nothing and leaves the object to whoever owned it before, so that
// it is deleted exactly once (the sanitizer build sees a second delete).
TEST_F(VoidCacheTest, RunningOutOfMemoryWhileEnteringEntersNothing) {
    const PersIdentification stored = store("A1", 10);
    cache->getCacheLock(stored, true).rmLock(); // statements prepared: later attempts allocate alike
    // enter(attempt) makes the cache call right after failAllocationAfter(attempt).
    auto failEachAllocation = [&](const char* what, const std::function<CacheLock&(long attempt)>& enter) {
        for (long attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 100000) << what;
            try {
                CacheLock& lock = enter(attempt);
                const bool allPassed = zorvtest::disarmAllocationFailure();
                lock.rmLock();
                if (allPassed) return;
            } catch (const std::exception&) {
                zorvtest::disarmAllocationFailure();
                ASSERT_EQ(cache->getItemCount(), 0) << what << ", allocation " << attempt;
            }
        }
    };
    failEachAllocation("loading", [&](long attempt) -> CacheLock& {
        zorvtest::failAllocationAfter(attempt);
        return cache->getCacheLock(stored, false);
    });
    failEachAllocation("making persistent", [&](long attempt) -> CacheLock& {
        const std::string number = "N" + std::to_string(attempt);
        const PersIdentification id = idOf(number);
        std::unique_ptr<app::Account> fresh(newAccount(number, 1));
        zorvtest::failAllocationAfter(attempt);
        CacheLock& lock = cache->makePersistent(id, *fresh);
        fresh.release(); // the cache's now
        return lock;
    });
    EXPECT_EQ(cache->getItemCount(), 0);
}

namespace {
// Threads that each take a thread number on start and keep it until the
// object ends: the numbers in use grow by one a thread.
class NumberKeepers {
public:
    NumberKeepers() {
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024); // thousands of them
    }
    ~NumberKeepers() {
        {
            std::lock_guard<std::mutex> l(m);
            release = true;
        }
        released.notify_all();
        for (pthread_t t : threads) pthread_join(t, nullptr);
        pthread_attr_destroy(&attr);
    }
    NumberKeepers(const NumberKeepers&) = delete;
    NumberKeepers& operator=(const NumberKeepers&) = delete;

    // Starts one more keeper, its first allocation failing; true when its
    // number needed that allocation (it then keeps none and ends).
    bool addOneWhoseNumberNeedsMemory() {
        pthread_t t;
        if (pthread_create(&t, &attr, &keep, this) != 0) throw std::runtime_error("no thread started");
        threads.push_back(t);
        std::unique_lock<std::mutex> l(m);
        answer.wait(l, [this] { return answered == threads.size(); });
        return refused;
    }
    std::size_t count() const { return threads.size(); }

private:
    static void* keep(void* arg) {
        NumberKeepers& k = *static_cast<NumberKeepers*>(arg);
        zorvtest::failAllocationAfter(0);
        bool refused = false;
        try {
            (void)ThreadNumbers::mine();
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        zorvtest::disarmAllocationFailure();
        std::unique_lock<std::mutex> l(k.m);
        k.refused = refused;
        ++k.answered;
        k.answer.notify_one();
        if (!refused) k.released.wait(l, [&k] { return k.release; });
        return nullptr;
    }

    pthread_attr_t attr;
    std::vector<pthread_t> threads;
    std::mutex m;
    std::condition_variable answer;   // a keeper answered
    std::condition_variable released; // the keepers may end
    std::size_t answered = 0; // guarded by m
    bool refused = false;     // guarded by m: the last keeper's answer
    bool release = false;     // guarded by m
};
} // namespace

// A thread's number is the one thing a brand-new thread's first hold may
// allocate for (when the numbers in use outgrow the slots made so far): it
// is taken before the entry owns the loaded object, so a failure there
// enters nothing and the object is deleted once. (Entered first, the entry
// stayed in the index while the load deleted its object.)
TEST_F(VoidCacheTest, AFirstHoldOfANewThreadWhoseNumberRunsOutOfMemoryEntersNothing) {
    zorvtest::Watchdog watchdog(300);
    const PersIdentification stored = store("A1", 10);
    // The statements of the load below prepared: each attempt allocates alike.
    cache->getCacheLock(stored, false).rmLock();
    NumberKeepers keepers;
    while (!keepers.addOneWhoseNumberNeedsMemory())
        ASSERT_LT(keepers.count(), 20000u) << "no thread's number needed memory";
    // The next thread to take a number needs memory for it: this one, on its
    // first hold, with each allocation of that hold failing in turn.
    std::string failures;
    bool numbered = false;
    onOtherThread([&] {
        for (long attempt = 0; attempt < 100000; ++attempt) {
            zorvtest::failAllocationAfter(attempt);
            try {
                CacheLock& lock = cache->getCacheLock(stored, false);
                const bool allPassed = zorvtest::disarmAllocationFailure();
                lock.rmLock();
                if (allPassed) break;
            } catch (const std::exception&) {
                zorvtest::disarmAllocationFailure();
                if (cache->getItemCount() != 0) {
                    failures += "allocation " + std::to_string(attempt) + " failed and left an entry; ";
                    break;
                }
            }
        }
        numbered = ThreadNumbers::current() != ThreadNumbers::none;
    });
    EXPECT_EQ("", failures);
    EXPECT_TRUE(numbered) << "the hold was taken in the end";
    EXPECT_EQ(cache->getItemCount(), 0);
    CacheLock& again = cache->getCacheLock(stored, true);
    EXPECT_EQ(10, dynamic_cast<app::Account&>(again.getObject()).balance);
    again.rmLock();
}

// Every allocation of a clear and of a removeAll in turn fails while one
// entry is held and another was left behind by a failed write: each failure
// leaves the held entry whole for its holder (in the index, or dropped), and
// the one left behind written or still there.
TEST_F(VoidCacheTest, RunningOutOfMemoryWhileClearingKeepsTheHeldEntryForItsHolder) {
    const PersIdentification held = store("A1", 10);
    const struct {
        const char* name;
        void (VoidCache::*clear)();
    } clears[] = {{"clear", &VoidCache::clear}, {"removeAll", &VoidCache::removeAll}};
    for (const auto& c : clears) {
        for (long attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 100000) << c.name;
            SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(attempt));
            cache->setConnection(nullptr);
            const std::string number = std::string(c.name) + std::to_string(attempt);
            CacheLock& leftBehind = enterNew(idOf(number), number, 1);
            EXPECT_THROW(leftBehind.rmLock(), ZorvException);
            cache->setConnection(counting.get());
            CacheLock& lock = cache->getCacheLock(held, true);

            zorvtest::failAllocationAfter(attempt);
            bool allPassed = false;
            try {
                (cache.get()->*c.clear)();
                allPassed = zorvtest::disarmAllocationFailure();
            } catch (const std::bad_alloc&) {
                zorvtest::disarmAllocationFailure();
            }
            ASSERT_TRUE(cache->hasHeldEntries()) << "the held entry went under its holder";
            EXPECT_EQ(balanceOf(lock), 10);
            lock.rmLock();
            cache->removeAll(); // what is still left behind
            EXPECT_EQ(cache->getItemCount(), 0);
            EXPECT_EQ(cache->getDroppedCount(), 0);
            if (allPassed) break;
        }
    }
}

TEST_F(VoidCacheTest, CloneIsEmptyAndUnbound) {
    const PersIdentification id = store("A1", 10);
    CacheLock& lock = cache->getCacheLock(id, true);
    std::unique_ptr<Cache> copy(cache->clone());
    auto& voidCopy = dynamic_cast<VoidCache&>(*copy);
    EXPECT_FALSE(voidCopy.isConnectionSet());
    EXPECT_EQ(voidCopy.getItemCount(), 0);
    lock.rmLock();
}

TEST_F(VoidCacheTest, DestroyedWithEntriesLeftDeletesThem) {
    const PersIdentification id = store("A1", 10);
    cache->getCacheLock(id, false); // never given back
    enterNew(idOf("A2"), "A2", 1);
    cache.reset(); // bound and holding: logged, released, everything deleted (leak check)
    EXPECT_EQ(balances(), Strings{"A1=10.0"});
}

// An entry dropped by removeAll while held is still locked when the cache
// goes, wherever the cache kept it (its first entry in the cache's own slot,
// a later one in a node beside the map): the destruction says so.
TEST_F(VoidCacheTest, DestroyedWhileADroppedEntryIsStillHeldSaysSo) {
    const PersIdentification a = store("A1", 10);
    const PersIdentification b = store("A2", 20);
    for (bool slotOnly : {true, false}) {
        SCOPED_TRACE(slotOnly ? "the first entry alone" : "a second entry beside it");
        cache.reset(new zorv::VoidCache());
        cache->setConnection(counting.get());
        cache->getCacheLock(a, false); // never given back
        if (!slotOnly) cache->getCacheLock(b, false);
        cache->removeAll();
        EXPECT_EQ(cache->getItemCount(), 0);
        EXPECT_EQ(cache->getDroppedCount(), slotOnly ? 1 : 2);
        ::testing::internal::CaptureStderr();
        cache.reset();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("while some of its cached objects are still locked"), std::string::npos) << log;
    }
    EXPECT_EQ(balances(), (Strings{"A1=10.0", "A2=20.0"}));
}

TEST_F(VoidCacheTest, BehindAComposedCacheThroughCloneReplaceAndDestroy) {
    auto makeComposed = [] {
        auto* caches = new SimpleCacheSelector();
        caches->setCache(new FakeExtendedCache(new VoidCache(), true), true);
        return new ComposedCache(caches, new SimpleStrategySelector(nullptr, nullptr, nullptr));
    };
    std::unique_ptr<Cache> prototype(makeComposed());
    std::unique_ptr<Cache> first(prototype->clone());
    std::unique_ptr<Cache> second(prototype->clone());
    std::unique_ptr<Connection> otherConn(db->getConnection("other"));
    first->setConnection(conn.get());
    second->setConnection(otherConn.get()); // caches of its own: no claim conflict

    const PersIdentification id = idOf("A1");
    first->makePersistent(id, *newAccount("A1", 10)).rmLock();
    CacheLock& lock = second->getCacheLock(id, false);
    addToBalance(lock, 1);
    lock.rmLock();
    EXPECT_EQ(balances(), Strings{"A1=11.0"});

    // Replacing the cache selector writes back and releases the old caches.
    auto& composed = dynamic_cast<ComposedCache&>(*first);
    auto* replacement = new SimpleCacheSelector();
    replacement->setCache(new FakeExtendedCache(new VoidCache(), true), true);
    composed.setCacheSelector(replacement);
    CacheLock& again = first->getCacheLock(id, true);
    EXPECT_EQ(balanceOf(again), 11);
    again.rmLock();

    first->setConnection(nullptr);
    second->setConnection(nullptr);
    first.reset();
    second.reset();
    prototype.reset();
}
