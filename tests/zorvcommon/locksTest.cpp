// Lock semantics and stress, run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/watchdog.h"
#include "zorvcommon/condVar.h"
#include "zorvcommon/fairRWLock.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/rwLock.h"
#include "zorvcommon/rwxLock.h"
#include "zorvcommon/spinLock.h"

using namespace zorv;

namespace {
enum Mode { SHARED, WRITE, EXCL };

void take(RWXLock& l, Mode m) {
    if (m == SHARED) l.rlock();
    if (m == WRITE) l.wlock();
    if (m == EXCL) l.xlock();
}

bool tryTake(RWXLock& l, Mode m) {
    if (m == SHARED) return l.tryRLock();
    if (m == WRITE) return l.tryWLock();
    return l.tryXLock();
}

// What the stress tests check while a thread holds the lock in mode m: a
// shared hold sees no write or exclusive holder, and a write or exclusive
// hold is alone. The hold is given back at the end.
struct HoldTable {
    std::atomic<int> readers{0}, alone{0};
    std::atomic<bool> broken{false};
    long plain = 0; // written only under a write or exclusive hold

    void useAndGiveBack(RWXLock& l, Mode m) {
        if (m == SHARED) {
            ++readers;
            if (alone.load() != 0 || l.isHeldExclusively()) broken = true;
            volatile long seen = plain;
            (void)seen;
            --readers;
        } else {
            if (++alone != 1 || readers.load() != 0 || l.getSharedCount() != 0) broken = true;
            ++plain;
            --alone;
        }
        l.unlock();
    }
};
} // namespace

TEST(RWXLock, CompatibilityTable) {
    // held x asked -> granted
    const bool table[3][3] = {{true, false, false}, {false, false, false}, {false, false, false}};
    for (int held = 0; held < 3; ++held) {
        for (int asked = 0; asked < 3; ++asked) {
            RWXLock l;
            take(l, static_cast<Mode>(held));
            bool granted = false;
            // Held and asked from different threads: holds have no owner.
            std::thread t([&] { granted = tryTake(l, static_cast<Mode>(asked)); });
            t.join();
            EXPECT_EQ(granted, table[held][asked]) << "held " << held << " asked " << asked;
            if (granted) l.unlock();
            l.unlock();
            EXPECT_TRUE(l.isFree());
        }
    }
}

TEST(RWXLock, TryXLockFailsWhileAnyHoldExists) {
    RWXLock l;
    EXPECT_TRUE(l.tryXLock());
    EXPECT_FALSE(l.tryXLock());
    l.unlock();
    l.rlock();
    l.rlock();
    EXPECT_FALSE(l.tryXLock());
    l.unlock();
    EXPECT_FALSE(l.tryXLock());
    l.unlock();
    EXPECT_TRUE(l.tryXLock());
    l.unlock();
}

TEST(RWXLock, HolderTakesAnotherSharedHoldPastAWaitingXLock) {
    zorvtest::Watchdog dog(30);
    RWXLock l;
    l.rlock();
    std::atomic<bool> xHeld{false};
    std::thread x([&] {
        l.xlock();
        xHeld = true;
        l.unlock();
    });
    while (l.getWaiterCount() == 0) std::this_thread::yield();
    l.rlock(); // must not wait behind the xlock
    EXPECT_EQ(l.getSharedCount(), 2);
    EXPECT_FALSE(xHeld.load());
    l.unlock();
    l.unlock();
    x.join();
    EXPECT_TRUE(xHeld.load());
    EXPECT_TRUE(l.isFree());
}

TEST(RWXLock, StressKeepsExclusion) {
    zorvtest::Watchdog dog(60);
    RWXLock l;
    HoldTable table;
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                Mode m = static_cast<Mode>((i + t) % 3);
                if (m == EXCL && i % 2 == 0) {
                    if (!l.tryXLock()) continue;
                } else {
                    take(l, m);
                }
                table.useAndGiveBack(l, m);
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_FALSE(table.broken.load());
    EXPECT_TRUE(l.isFree());
}

// Every mode through its try-form and its waiting form at once, from more
// threads than cores: the single-word fast path must keep the table, and a
// thread that waits must be woken by the release that frees the lock.
TEST(RWXLock, TryFormsAndWaitersUnderLoadKeepTheTable) {
    zorvtest::Watchdog dog(60);
    RWXLock l;
    HoldTable table;
    std::atomic<long> taken{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 4000; ++i) {
                const Mode m = static_cast<Mode>((i * 7 + t) % 3);
                // Threads 0-3 mostly try and give up; 4-7 wait.
                if (t < 4 && i % 5 != 0) {
                    if (!tryTake(l, m)) continue;
                } else {
                    take(l, m);
                }
                ++taken;
                table.useAndGiveBack(l, m);
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_FALSE(table.broken.load());
    EXPECT_TRUE(l.isFree());
    EXPECT_EQ(l.getWaiterCount(), 0);
    EXPECT_GT(taken.load(), 4 * 4000);
}

// The unshared forms grant what the full forms grant, and the two kinds of
// holds mix on one lock.
TEST(RWXLock, UnsharedFormsKeepTheTableWithTheFullForms) {
    // held x asked (SHARED or WRITE through the unshared forms) -> granted
    const bool table[3][2] = {{true, false}, {false, false}, {false, false}};
    for (int held = 0; held < 3; ++held) {
        for (int asked = 0; asked < 2; ++asked) {
            RWXLock l;
            take(l, static_cast<Mode>(held));
            const bool granted = asked == SHARED ? l.tryRLockUnshared() : l.tryWLockUnshared();
            EXPECT_EQ(granted, table[held][asked]) << "held " << held << " asked " << asked;
            if (granted) l.unlockUnshared();
            EXPECT_EQ(l.isHeldExclusively(), held != SHARED) << "held " << held << " asked " << asked;
            l.unlockUnshared();
            EXPECT_TRUE(l.isFree());
        }
    }
    // Holds taken unshared are seen by the full forms and given back by them.
    RWXLock l;
    ASSERT_TRUE(l.tryRLockUnshared());
    ASSERT_TRUE(l.tryRLockUnshared());
    EXPECT_EQ(l.getSharedCount(), 2);
    EXPECT_FALSE(l.tryWLock());
    l.unlock();
    l.unlockUnshared();
    EXPECT_TRUE(l.tryXLock());
    EXPECT_FALSE(l.tryRLockUnshared());
    l.unlockUnshared();
    EXPECT_TRUE(l.isFree());
}

// An unshared release that finds a waiter counted in gives the hold back
// the full way and wakes it.
TEST(RWXLock, UnsharedReleaseWakesAWaiterThatCountedItselfIn) {
    zorvtest::Watchdog dog(60);
    RWXLock l;
    ASSERT_TRUE(l.tryWLockUnshared());
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        l.rlock();
        got = true;
        l.unlock();
    });
    while (l.getWaiterCount() == 0) std::this_thread::yield();
    l.unlockUnshared();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(l.isFree());
    EXPECT_EQ(l.getWaiterCount(), 0);
}

// A hold taken by one thread and given back by another wakes a thread that
// waits for it, every time (a lost wake-up hangs the watchdog).
TEST(RWXLock, ReleaseByAnotherThreadWakesEveryWaiter) {
    zorvtest::Watchdog dog(60);
    for (int round = 0; round < 100; ++round) {
        RWXLock l;
        const Mode held = static_cast<Mode>(round % 3);
        take(l, held);
        std::atomic<int> done{0};
        std::vector<std::thread> waiters;
        for (int w = 0; w < 3; ++w)
            waiters.emplace_back([&, w] {
                take(l, static_cast<Mode>((round + w + 1) % 3));
                l.unlock();
                ++done;
            });
        std::thread releaser([&] { l.unlock(); });
        releaser.join();
        for (auto& w : waiters) w.join();
        EXPECT_EQ(done.load(), 3);
        EXPECT_TRUE(l.isFree());
        EXPECT_EQ(l.getWaiterCount(), 0);
    }
}

TEST(CondVar, TimedWaitReturnsAtDeadlineAndSignalWakes) {
    zorvtest::Watchdog dog(30);
    CondVar cv;
    {
        MutexGuard<CondVar> g(cv);
        TimeStamp deadline = TimeStamp::now() + 20000;
        bool signalled = true;
        while (signalled && TimeStamp::now() < deadline) signalled = cv.wait(deadline);
        EXPECT_FALSE(signalled);
        EXPECT_GE(TimeStamp::now(), deadline);
    }
    bool flag = false;
    std::thread t([&] {
        MutexGuard<CondVar> g(cv);
        flag = true;
        cv.signal();
    });
    {
        MutexGuard<CondVar> g(cv);
        while (!flag) cv.wait();
    }
    t.join();
    EXPECT_TRUE(flag);
}

namespace {
struct SelfWait {};
void throwSelfWait() { throw SelfWait(); }
} // namespace

// Owner-checked: a second lock by the holder is refused, also after a wait,
// which gives the mutex up (another thread takes it meanwhile) and takes it
// back; once given back, the same thread takes it again.
TEST(CondVar, OwnerCheckedKnowsItsHolderAcrossWaits) {
    zorvtest::Watchdog dog(30); // a lock that waits for its own holder never ends
    CondVar cv(&throwSelfWait);
    {
        MutexGuard<CondVar> g(cv);
        EXPECT_THROW(cv.lock(), SelfWait);
        const TimeStamp deadline = TimeStamp::now() + 1000;
        while (cv.wait(deadline)) {
        }
        EXPECT_THROW(cv.lock(), SelfWait) << "after a timed wait";
    }
    bool flag = false;
    std::thread t;
    {
        MutexGuard<CondVar> g(cv);
        // Started under the lock: it takes the lock only once this thread
        // waits.
        t = std::thread([&] {
            MutexGuard<CondVar> other(cv);
            flag = true;
            cv.signal();
        });
        while (!flag) cv.wait();
        EXPECT_THROW(cv.lock(), SelfWait) << "after a wait another thread's hold ended";
    }
    t.join();
    MutexGuard<CondVar> again(cv);
    EXPECT_TRUE(flag);
}

// ---------------------------------------------------------------- FairRWLock

namespace {
// The end of a stress run: no thread saw exclusion broken, and once all are
// done nobody holds or waits for the lock.
void joinAndExpectExclusionKeptAndTheLockFree(std::vector<std::thread>& threads, const std::atomic<bool>& broken,
                                              FairRWLock& l) {
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(broken.load());
    EXPECT_FALSE(l.isWriterWaiting());
    EXPECT_TRUE(l.tryWLock());
    l.unlock();
}
} // namespace

TEST(FairRWLock, AWaitingWriterHoldsOffNewReadersButNotAThreadThatAlreadyReads) {
    zorvtest::Watchdog dog(30);
    FairRWLock l;
    l.rlock();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        l.wlock();
        written = true;
        l.unlock();
    });
    while (!l.isWriterWaiting()) std::this_thread::yield();
    bool otherGotIn = true;
    std::thread reader([&] { otherGotIn = l.tryRLock(); });
    reader.join();
    EXPECT_FALSE(otherGotIn);  // a new reader waits behind the writer
    EXPECT_TRUE(l.tryRLock()); // this thread reads already: it may read again
    l.rlock();                 // and so may a blocking request
    l.unlock();
    l.unlock();
    EXPECT_FALSE(written.load());
    l.unlock(); // the last read hold: the writer goes
    writer.join();
    EXPECT_TRUE(written.load());
}

// A reader asking ahead passes a writer that only waits, and waits for one
// that holds the lock. Each time the test waits until the reader has its
// hold or is counted among the waiting readers, and then asks which.
TEST(FairRWLock, ReadingAheadWaitsOnlyForAWriterThatHoldsTheLock) {
    zorvtest::Watchdog dog(30);
    FairRWLock l;
    std::atomic<bool> reading{false}, writing{false}, done{false};
    const auto settle = [&] {
        while (!reading.load() && !l.isReaderWaiting()) std::this_thread::yield();
    };

    l.rlock();
    std::thread writer([&] {
        l.wlock();
        writing = true;
        l.unlock();
    });
    while (!l.isWriterWaiting()) std::this_thread::yield();
    std::thread ahead([&] {
        l.rlockAhead();
        reading = true;
        while (!done.load()) std::this_thread::yield(); // holds it while the test looks
        l.unlock();
    });
    settle();
    EXPECT_TRUE(reading.load()) << "waited for a writer that only waits";
    EXPECT_TRUE(l.isWriterWaiting());
    EXPECT_FALSE(writing.load());
    done = true;
    l.unlock();
    ahead.join();
    writer.join();
    EXPECT_TRUE(writing.load());

    reading = false;
    l.wlock();
    std::thread behind([&] {
        l.rlockAhead();
        reading = true;
        l.unlock();
    });
    settle();
    EXPECT_FALSE(reading.load()) << "went ahead of the writer that holds the lock";
    l.unlock();
    behind.join();
    EXPECT_TRUE(reading.load());
}

TEST(FairRWLock, TryWLockNeverWaits) {
    FairRWLock l;
    EXPECT_TRUE(l.tryWLock());
    bool other = true;
    std::thread t([&] { other = l.tryWLock() || l.tryRLock(); });
    t.join();
    EXPECT_FALSE(other);
    l.unlock();
    l.rlock();
    std::thread u([&] { other = l.tryWLock(); });
    u.join();
    EXPECT_FALSE(other);
    l.unlock();
}

// A thread reading more locks at once than it keeps at hand still knows
// each of its holds: a read again passes a waiting writer, and every give
// back frees the lock it names, in any order.
TEST(FairRWLock, AThreadReadingManyLocksAtOnceKnowsEachHold) {
    zorvtest::Watchdog dog(30);
    constexpr int count = 20;
    std::vector<std::unique_ptr<FairRWLock>> locks;
    for (int i = 0; i < count; ++i) locks.emplace_back(new FairRWLock);
    for (auto& l : locks) l->rlock();
    for (int i = 0; i < count; i += 3) locks[i]->rlock(); // two holds on these
    auto freeForAnother = [](FairRWLock& l) {
        bool taken = false;
        std::thread t([&] {
            taken = l.tryWLock();
            if (taken) l.unlock();
        });
        t.join();
        return taken;
    };

    FairRWLock& last = *locks[count - 1];
    std::thread writer([&] {
        last.wlock();
        last.unlock();
    });
    while (!last.isWriterWaiting()) std::this_thread::yield();
    EXPECT_TRUE(last.tryRLock()); // found as this thread's: passes the writer
    last.unlock();

    // One hold each from the front: the first ones kept leave while later
    // ones are still held.
    for (int i = 0; i < count; ++i) {
        locks[i]->unlock();
        if (i == count - 1) writer.join();
        EXPECT_EQ(freeForAnother(*locks[i]), i % 3 != 0) << i;
    }
    for (int i = count - 1; i >= 0; --i) {
        if (i % 3 != 0) continue;
        EXPECT_FALSE(freeForAnother(*locks[i])) << i;
        locks[i]->unlock();
        EXPECT_TRUE(freeForAnother(*locks[i])) << i;
    }
}

// Every way in at once from more threads than cores: try-forms, reads that
// go ahead, nested reads and writers; exclusion holds, every writer gets
// through (a lost wake-up hangs the watchdog) and the lock ends free.
TEST(FairRWLock, TryFormsReadsAheadAndWritersUnderLoadKeepExclusion) {
    zorvtest::Watchdog dog(60);
    FairRWLock l;
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> broken{false};
    long value = 0; // written under the write hold
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < 3000; ++n) {
                const int kind = (n * 3 + t) % 7;
                if (kind == 0 || kind == 1) {
                    if (kind == 0) {
                        l.wlock();
                    } else if (!l.tryWLock()) {
                        continue;
                    }
                    if (++writers != 1 || readers.load() != 0) broken = true;
                    ++value;
                    --writers;
                    l.unlock();
                    continue;
                }
                if (kind == 2) {
                    if (!l.tryRLock()) continue;
                } else if (kind == 3) {
                    l.rlockAhead();
                } else {
                    l.rlock();
                }
                ++readers;
                if (writers.load() != 0) broken = true;
                l.rlock(); // a nested read never waits for a writer
                volatile long seen = value;
                (void)seen;
                --readers;
                l.unlock();
                l.unlock();
            }
        });
    joinAndExpectExclusionKeptAndTheLockFree(threads, broken, l);
}

// unlock gives back only what the calling thread holds: a thread that held
// the write hold before, and holds nothing now, leaves another writer's hold.
TEST(FairRWLock, AFormerWriterHoldingNothingCannotGiveBackTheNextWritersHold) {
    zorvtest::Watchdog dog(30);
    FairRWLock l;
    l.wlock();
    l.unlock();
    std::atomic<bool> taken{false}, checked{false};
    std::thread other([&] {
        l.wlock();
        taken = true;
        while (!checked.load()) std::this_thread::yield();
        l.unlock();
    });
    while (!taken.load()) std::this_thread::yield();
    l.unlock(); // this thread holds nothing: no effect
    EXPECT_FALSE(l.tryRLock());
    EXPECT_FALSE(l.tryWLock());
    checked = true;
    other.join();
    EXPECT_TRUE(l.tryWLock());
    l.unlock();
}

// A thread's nested read holds, taken in any form, keep every writer out
// until the last of them is given back, and no longer.
TEST(FairRWLock, NestedReadHoldsKeepWritersOutUntilTheLastIsGivenBack) {
    zorvtest::Watchdog dog(30);
    FairRWLock l;
    l.rlock();
    EXPECT_TRUE(l.tryRLock());
    l.rlockAhead();
    l.rlock();
    auto writerGetsIn = [&l] {
        bool in = false;
        std::thread other([&] {
            in = l.tryWLock();
            if (in) l.unlock();
        });
        other.join();
        return in;
    };
    for (int left = 4; left > 0; --left) {
        EXPECT_FALSE(writerGetsIn()) << left << " holds left";
        l.unlock();
    }
    EXPECT_TRUE(writerGetsIn());
}

// Threads nesting read holds to different depths, among writers: the word
// counts each reading thread once, so a writer is in only while no thread
// holds any of its reads, and the lock ends free.
TEST(FairRWLock, ThreadsNestingReadsToDifferentDepthsAmongWritersKeepExclusion) {
    zorvtest::Watchdog dog(60);
    FairRWLock l;
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < 20000; ++n) {
                if ((n + t) % 6 == 0) {
                    WriteGuard<FairRWLock> g(l);
                    if (++writers != 1 || readers.load() != 0) broken = true;
                    --writers;
                    continue;
                }
                const int depth = 1 + (n + t) % 4;
                l.rlock();
                ++readers;
                for (int d = 1; d < depth; ++d) {
                    if (d % 2 == 0)
                        l.rlock();
                    else if (!l.tryRLock())
                        broken = true; // a nested try always succeeds
                }
                // Give back all but the first: this thread still reads.
                for (int d = 1; d < depth; ++d) {
                    l.unlock();
                    if (writers.load() != 0) broken = true;
                }
                --readers;
                l.unlock();
            }
        });
    joinAndExpectExclusionKeptAndTheLockFree(threads, broken, l);
}

// Readers that never pause beside writers: a reader that finds a writer
// counts itself in for a moment and out again, and the writer it kept
// waiting that way must be woken (a lost wake-up hangs the watchdog; no
// reader here goes ahead of a waiting writer, whose release would wake it
// anyway); the readers stop only once every write went through, so the
// writers are not starved by them either.
TEST(FairRWLock, WritersGetThroughReadersThatNeverPause) {
    zorvtest::Watchdog dog(60);
    FairRWLock l;
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> broken{false}, writesDone{false};
    long value = 0; // written under the write hold
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (long n = t; !writesDone.load(std::memory_order_relaxed); ++n) {
                if (n % 2 == 0) {
                    l.rlock();
                } else if (!l.tryRLock()) {
                    continue;
                }
                ++readers;
                if (writers.load() != 0) broken = true;
                volatile long seen = value;
                (void)seen;
                --readers;
                l.unlock();
            }
        });
    std::vector<std::thread> writing;
    for (int t = 0; t < 2; ++t)
        writing.emplace_back([&, t] {
            for (int n = 0; n < 3000; ++n) {
                if ((n + t) % 2 == 0 || !l.tryWLock()) l.wlock();
                if (++writers != 1 || readers.load() != 0) broken = true;
                ++value;
                --writers;
                l.unlock();
            }
        });
    for (std::thread& t : writing) t.join();
    writesDone = true;
    joinAndExpectExclusionKeptAndTheLockFree(threads, broken, l);
    EXPECT_EQ(value, 2 * 3000);
}

// A writer waits for the last read hold while other threads try for read
// holds without pause: each try counts itself in for a moment and out
// again, so the last hold's release often finds such a count still there;
// the try that counts out last must wake the writer (a lost wake-up hangs
// the watchdog), and the tries must not keep it out for ever.
TEST(FairRWLock, AWriterWaitingWhileOthersTryToReadIsWokenAndGetsIn) {
    zorvtest::Watchdog dog(60);
    FairRWLock l;
    std::atomic<bool> stop{false}, writing{false}, broken{false};
    std::vector<std::thread> tries;
    for (int t = 0; t < 4; ++t)
        tries.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed))
                if (l.tryRLock()) {
                    if (writing.load()) broken = true;
                    l.unlock();
                }
        });
    for (int round = 0; round < 100; ++round) {
        l.rlock();
        std::thread writer([&] {
            l.wlock();
            writing = true;
            writing = false;
            l.unlock();
        });
        while (!l.isWriterWaiting()) std::this_thread::yield();
        l.unlock();
        writer.join();
    }
    stop = true;
    joinAndExpectExclusionKeptAndTheLockFree(tries, broken, l);
}

TEST(FairRWLock, ReadersAndWritersUnderLoad) {
    zorvtest::Watchdog dog(60);
    FairRWLock l;
    long value = 0; // guarded by l
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 2000; ++n) {
                if ((n + i) % 5 == 0) {
                    WriteGuard<FairRWLock> g(l);
                    ++value;
                } else {
                    ReadGuard<FairRWLock> g(l);
                    ReadGuard<FairRWLock> again(l); // nested reads never wait for a writer
                    EXPECT_GE(value, 0);
                }
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(value, 4 * 400);
}

// More threads than cores, and now and then a holder that keeps the lock
// far longer than waiters spin: every waiter must pass through pausing,
// yielding and sleeping and still find the counter exclusively its own.
TEST(SpinLock, ManyThreadsAndSlowHoldersKeepExclusion) {
    zorvtest::Watchdog dog(60);
    SpinLock l;
    long counter = 0; // guarded by l
    int inside = 0;   // guarded by l
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                l.lock();
                if (++inside != 1) broken = true;
                ++counter;
                if (i == 1000 + t) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --inside;
                l.unlock();
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(broken.load());
    EXPECT_EQ(counter, 12 * 5000);
}

TEST(SpinLock, TryLockFailsWhileHeldAlsoForTheHolder) {
    SpinLock l;
    EXPECT_TRUE(l.tryLock());
    EXPECT_FALSE(l.tryLock());
    bool other = true;
    std::thread t([&] { other = l.tryLock(); });
    t.join();
    EXPECT_FALSE(other);
    l.unlock();
    EXPECT_TRUE(l.tryLock());
    l.unlock();
}

TEST(RWLock, TryWLockFailsWhileHeld) {
    RWLock l;
    EXPECT_TRUE(l.tryWLock());
    EXPECT_FALSE(l.tryWLock()); // also for the holder itself
    l.unlock();
    l.rlock();
    bool other = true;
    std::thread t([&] { other = l.tryWLock(); });
    t.join();
    EXPECT_FALSE(other);
    l.unlock();
}
