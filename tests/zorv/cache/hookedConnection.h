// A connection that runs a test's hook before a chosen statement, on the
// thread that runs the statement, and forwards everything to another one: a
// test acts in the middle of a cache operation. Several hooks may wait at
// once; each runs once. Safe to use from many threads at once (the hooks run
// outside its lock).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "forwardingConnection.h"

namespace zorvtest {

class HookedConnection : public ForwardingConnection {
public:
    using ForwardingConnection::ForwardingConnection;
    // Before the n-th statement (counted from 1, from now) that starts with
    // `head`.
    void hookBefore(const std::string& head, int n, std::function<void()> run) {
        std::lock_guard<std::mutex> l(m);
        hooks.push_back({head, n, std::move(run)});
    }

protected:
    void before(const std::string& statement) override {
        std::function<void()> run;
        {
            std::lock_guard<std::mutex> l(m);
            for (auto h = hooks.begin(); h != hooks.end(); ++h)
                if (statement.compare(0, h->head.size(), h->head) == 0 && --h->countdown == 0) {
                    run = std::move(h->run);
                    hooks.erase(h);
                    break;
                }
        }
        if (run) run();
    }

private:
    struct Hook {
        std::string head;
        int countdown;
        std::function<void()> run;
    };
    std::mutex m;
    std::vector<Hook> hooks; // guarded by m
};

} // namespace zorvtest
