// The selectors' memo of answers per class under threads: lookups on many
// threads fill it at once, classes meeting in one slot replace each other,
// and no reader ever takes an answer that is not its class's own.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/watchdog.h"
#include "zorv/cache/strategy/typeMemo.h"

namespace {

using zorv::Type;
using zorv::TypeMemo;

// Two words, each telling its class, so a torn answer shows.
struct Answer {
    std::uintptr_t first;
    std::uintptr_t second;
};

constexpr int classes = 64; // four times the slots: slots change hands all the time

// Stand-ins for descriptors: distinct addresses, never dereferenced.
struct alignas(64) FakeDescriptor {
    char bytes[64];
};
FakeDescriptor descriptors[classes];

const Type* classAt(int i) { return reinterpret_cast<const Type*>(&descriptors[i]); }
Answer answerOf(int i) {
    return Answer{0x1000u + static_cast<std::uintptr_t>(i), ~(0x1000u + static_cast<std::uintptr_t>(i))};
}

TEST(TypeMemoThreads, ReadersFillingSharedSlotsOnlyEverFindTheirClasssOwnAnswer) {
    zorvtest::Watchdog watchdog(120);
    TypeMemo<Answer> memo;
    constexpr int threads = 6;
    constexpr int rounds = 200000;
    std::atomic<long> wrong{0};
    std::atomic<long> found{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            long mine = 0;
            for (int r = 0; r < rounds; ++r) {
                const int i = static_cast<int>((static_cast<unsigned>(r) * 2654435761u + static_cast<unsigned>(t) * 40503u) % classes);
                Answer a{0, 0};
                if (memo.find(classAt(i), a)) {
                    ++mine;
                    const Answer want = answerOf(i);
                    if (a.first != want.first || a.second != want.second) wrong.fetch_add(1);
                } else {
                    memo.remember(classAt(i), answerOf(i));
                }
            }
            found.fetch_add(mine);
        });
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(found.load(), 0); // the memo answered at all
    // Forgotten, nothing is found; remembered again, it is.
    memo.forget();
    Answer a{0, 0};
    for (int i = 0; i < classes; ++i) EXPECT_FALSE(memo.find(classAt(i), a));
    memo.remember(classAt(3), answerOf(3));
    ASSERT_TRUE(memo.find(classAt(3), a));
    EXPECT_EQ(a.first, answerOf(3).first);
}

} // namespace
