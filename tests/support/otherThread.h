// A thread of a test that stays, running what it is given on request.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace zorvtest {

// One thread that runs what it is given, a call at a time, until it goes:
// a holder that is still there for a later request.
class OtherThread {
public:
    OtherThread() : thread([this] { serve(); }) {}
    ~OtherThread() {
        {
            std::lock_guard<std::mutex> l(m);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }
    void run(std::function<void()> f) {
        std::unique_lock<std::mutex> l(m);
        job = std::move(f);
        changed.notify_all();
        changed.wait(l, [this] { return !job; });
    }

private:
    void serve() {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            changed.wait(l, [this] { return stopping || job; });
            if (!job) return;
            job();
            job = nullptr;
            changed.notify_all();
        }
    }
    std::mutex m;
    std::condition_variable changed;
    std::function<void()> job;
    bool stopping = false;
    std::thread thread;
};

} // namespace zorvtest
