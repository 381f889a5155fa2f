// Cached connections used by several threads (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cachedConnectionFixture.h"
#include "support/watchdog.h"
#include "zorv/feature/queryTexts.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"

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

// Threads of their own connections run queries of the same shapes at once
// (each shape's text built and kept by the first, found by the others, more
// shapes than are kept so that they keep replacing each other) and write
// their own objects (the update and claim texts the connections find by
// address): every query counts the rows its values select, every write is
// read back.
TEST_F(CachedConnections, QueriesOfTheSameShapesAndWritesFromSeveralThreads) {
    zorvtest::Watchdog dog(120);
    const int people = 12, threads = 4, rounds = 3;
    std::vector<OidType> ids;
    for (int i = 0; i < people; ++i) ids.push_back(storedPerson("p" + std::to_string(i)));
    {
        // Ages 0..people-1.
        for (int i = 0; i < people; ++i) DbPtr<Person>(a.get(), ids[static_cast<size_t>(i)]).write()->age = i;
        a->commit();
    }
    const int shapes = static_cast<int>(QueryTexts::capacity) + 8;
    std::vector<std::string> failures(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::unique_ptr<CachedConnection> c(db->getCachedConnection("t" + std::to_string(t)));
            c->setAutoCommit(false);
            std::string& failed = failures[static_cast<size_t>(t)];
            for (int round = 0; round < rounds && failed.empty(); ++round) {
                for (int shape = 0; shape < shapes && failed.empty(); ++shape) {
                    // A literal of its own per shape (an age left out,
                    // or none), the other value bound.
                    const int least = (shape + t) % people;
                    const int leftOut = shape % (people + 2);
                    SimpleQuery q("$app::Person.age$ >= ? AND $app::Person.age$ <> " + std::to_string(leftOut),
                                  shape % 2 == 0 ? "$app::Person.age$" : "$app::Person.name$");
                    q.addParam(least);
                    const int expected = people - least - (leftOut >= least && leftOut < people ? 1 : 0);
                    Result<Person> rows(c.get(), q);
                    int found = 0;
                    for (bool row = rows.open(); row; row = rows.fetchNext()) {
                        const int age = rows.current().read()->age.get();
                        if (age < least || age == leftOut) failed = "a row the query leaves out";
                        ++found;
                    }
                    rows.close();
                    if (found != expected)
                        failed = "shape " + std::to_string(shape) + ": " + std::to_string(found) + " rows, not " +
                                 std::to_string(expected);
                }
                // Its own person: a changed name, read back.
                const OidType& own = ids[static_cast<size_t>(t)];
                const std::string name = "t" + std::to_string(t) + "r" + std::to_string(round);
                DbPtr<Person>(c.get(), own).write()->name = name;
                c->commit();
                if (DbPtr<Person>(c.get(), own).read()->name.get() != name) failed = "a write not read back";
                c->commit();
            }
        });
    }
    for (std::thread& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], "") << "thread " << t;
}
