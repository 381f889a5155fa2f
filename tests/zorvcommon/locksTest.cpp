// Lock semantics and stress, run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/watchdog.h"
#include "zorvcommon/condVar.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/rwxLock.h"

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
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> broken{false};
    long plain = 0; // written only under a write or exclusive hold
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
                if (m == SHARED) {
                    ++readers;
                    if (writers.load() != 0) broken = true;
                    volatile long seen = plain;
                    (void)seen;
                    --readers;
                } else {
                    if (++writers != 1 || readers.load() != 0) broken = true;
                    ++plain;
                    --writers;
                }
                l.unlock();
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_FALSE(broken.load());
    EXPECT_TRUE(l.isFree());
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
