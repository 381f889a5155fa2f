// Cached connections used by several threads (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cachedConnectionFixture.h"
#include "support/watchdog.h"

using namespace zorv;
using app::Person;
using zorvtest::CachedConnections;

TEST_F(CachedConnections, StopCacheHoldsOffAnotherThreadsCommit) {
    zorvtest::Watchdog dog(60);
    a->stopCache();
    EXPECT_FALSE(a->getCache().isConnectionSet());
    std::atomic<bool> committed{false};
    std::atomic<bool> restarted{false};
    std::thread t([&] {
        a->commit();
        committed = true;
        EXPECT_TRUE(restarted.load()); // the commit could only pass after restartCache
    });
    restarted = true;
    a->restartCache();
    t.join();
    EXPECT_TRUE(committed.load());
    EXPECT_TRUE(a->getCache().isConnectionSet());
}

TEST_F(CachedConnections, AnotherThreadsWriteWaitsForTheNewObjectsHandle) {
    zorvtest::Watchdog dog(60);
    DbPtr<Person> p(new Person);
    CachePtr<Person> handle = p.bePersistent(a.get());
    handle->name = std::string("first");
    const OidType id = p.getPersId().getOid();
    std::atomic<bool> released{false}, asking{false};
    std::string seen;
    bool releasedFirst = false;
    std::thread t([&] {
        DbPtr<Person> same(a.get(), id);
        asking = true;
        CachePtr<Person> w = same.write(); // waits for the handle
        releasedFirst = released.load();
        seen = w->name.get();
        w->name = std::string("second");
    });
    while (!asking.load()) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield(); // let it reach the entry
    released = true;
    handle.release();
    t.join();
    EXPECT_TRUE(releasedFirst);
    EXPECT_EQ(seen, "first");
    a->commit();
    EXPECT_EQ(DbPtr<Person>(b.get(), id).read()->name.get(), "second");
}
