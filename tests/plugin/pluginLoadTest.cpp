// The library loaded by dlopen into a program that started without it: a
// plugin that links it (plugin.cpp). Its thread variables of the
// initial-exec model take room the dynamic loader keeps for such late loads;
// the load must succeed, and every thread, also one that was running before
// the load, must have variables of its own (a lock's holder is told apart).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/otherThread.h"
#include "support/watchdog.h"

namespace {

template <class F>
F symbol(void* plugin, const char* name) {
    return reinterpret_cast<F>(dlsym(plugin, name));
}

TEST(PluginLoad, TheLibraryLoadsIntoARunningProgramAndEveryThreadHasItsOwnVariables) {
    zorvtest::Watchdog watchdog(60);
    zorvtest::OtherThread early; // running before the load
    early.run([] {});

    void* plugin = dlopen(ZORV_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    using Start = int (*)(char*, size_t);
    using Work = int (*)(int, char*, size_t);
    using Action = void (*)();
    using Ask = int (*)();
    const auto start = symbol<Start>(plugin, "zorvPluginStart");
    const auto work = symbol<Work>(plugin, "zorvPluginWork");
    const auto lockShared = symbol<Action>(plugin, "zorvPluginLockShared");
    const auto heldHere = symbol<Ask>(plugin, "zorvPluginSharedHeldHere");
    const auto unlockShared = symbol<Action>(plugin, "zorvPluginUnlockShared");
    const auto stop = symbol<Action>(plugin, "zorvPluginStop");
    ASSERT_TRUE(start && work && lockShared && heldHere && unlockShared && stop);

    char error[256] = "";
    ASSERT_EQ(start(error, sizeof error), 0) << error;
    // The thread that loaded the plugin, the one running before, one
    // started after: each works through the cache and knows its own locks.
    EXPECT_EQ(work(1, error, sizeof error), 0) << error;
    int earlyResult = -1;
    early.run([&] { earlyResult = work(2, error, sizeof error); });
    EXPECT_EQ(earlyResult, 0) << error;
    int lateResult = -1;
    std::thread([&] { lateResult = work(3, error, sizeof error); }).join();
    EXPECT_EQ(lateResult, 0) << error;

    // A lock the early thread holds is its own, not this thread's, and the
    // other way round.
    int earlyHolds = -1;
    early.run([&] {
        lockShared();
        earlyHolds = heldHere();
    });
    EXPECT_EQ(earlyHolds, 1);
    EXPECT_EQ(heldHere(), 0);
    early.run([&] { unlockShared(); });
    lockShared();
    EXPECT_EQ(heldHere(), 1);
    early.run([&] { earlyHolds = heldHere(); });
    EXPECT_EQ(earlyHolds, 0);
    unlockShared();

    stop();
    // The library's thread variables stay with the threads that used it:
    // the plugin is left loaded, as programs mostly leave theirs.
}

} // namespace
