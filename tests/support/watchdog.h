// Ends a hung threaded test: aborts the process when the guarded scope has
// not finished within the given seconds, so a deadlock fails loudly instead
// of stalling the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zorvtest {

class Watchdog {
public:
    explicit Watchdog(int seconds) {
        thread = std::thread([this, seconds] {
            std::unique_lock<std::mutex> l(m);
            if (!cv.wait_for(l, std::chrono::seconds(seconds), [this] { return done; })) {
                std::fprintf(stderr, "watchdog: test still running after %d s, aborting\n", seconds);
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> l(m);
            done = true;
        }
        cv.notify_all();
        thread.join();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;
};

} // namespace zorvtest
