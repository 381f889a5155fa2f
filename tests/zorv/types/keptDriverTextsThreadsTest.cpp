// Texts kept per driver serial: a slot answers only for the driver whose
// text it holds, and under threads that each use a driver of their own and
// take the same slots from one another, a thread finds its own driver's
// text or none, never another's.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/watchdog.h"
#include "zorv/types/keptDriverTexts.h"

namespace {

using zorv::KeptDriverTexts;

TEST(KeptDriverTexts, ASlotAnswersOnlyForTheDriverWhoseTextItHolds) {
    const std::string first = "first's", second = "second's";
    KeptDriverTexts kept;
    EXPECT_EQ(kept.find(1, 0), nullptr);
    kept.keep(1, 0, first);
    EXPECT_EQ(kept.find(1, 0), &first);
    EXPECT_EQ(kept.find(2, 0), nullptr) << "another driver";
    EXPECT_EQ(kept.find(1, 1), nullptr) << "another slot";
    kept.keep(2, 0, second);
    EXPECT_EQ(kept.find(2, 0), &second);
    EXPECT_EQ(kept.find(1, 0), nullptr) << "the slot passed to another driver";
    const KeptDriverTexts copy(kept);
    EXPECT_EQ(copy.find(2, 0), nullptr) << "a copy starts empty";
}

TEST(KeptDriverTextsThreads, AThreadFindsItsOwnDriversTextOrNoneWhileOthersTakeTheSlots) {
    zorvtest::Watchdog watchdog(120);
    constexpr int threads = 6;
    constexpr int rounds = 200000;
    std::vector<std::string> texts;
    for (int t = 0; t < threads; ++t) texts.push_back("the text of driver " + std::to_string(t + 1));
    KeptDriverTexts kept;
    std::atomic<int> ready{0};
    std::atomic<int> foreign{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const unsigned long long serial = static_cast<unsigned long long>(t) + 1;
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            for (int r = 0; r < rounds; ++r) {
                // Two threads per slot at a time, each taking it back in turn.
                const size_t slot = static_cast<size_t>((r / 64 + t / 2) % KeptDriverTexts::slotCount);
                const std::string* text = kept.find(serial, slot);
                if (text == nullptr)
                    kept.keep(serial, slot, texts[t]);
                else if (text != &texts[t] || *text != texts[t])
                    ++foreign;
            }
        });
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(foreign.load(), 0) << "a thread was given another driver's text";
}

} // namespace
