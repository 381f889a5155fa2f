// A connection that makes chosen statements fail, and forwards everything
// else to another one (typically a CountingConnection over a real database).
// A failing statement throws ZorvException("Injected failure") before it
// reaches the inner connection, so it changes nothing there.
//
//   failNext(n)        the next n statements fail
//   failEvery(p, seed) from now on each statement fails with probability
//                      p percent, drawn from a generator seeded with seed
//   failStarting(t, n) the next n statements whose text starts with t fail
//                      (several such heads may wait at once)
// Safe to use from many threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "traces.h"
#include "zorvcommon/exceptionBase.h"
#include "forwardingConnection.h"

namespace zorvtest {

class FailingConnection : public ForwardingConnection {
public:
    explicit FailingConnection(zorv::Connection& inner) : ForwardingConnection(inner), rng(1) {}

    void failNext(int n) {
        std::lock_guard<std::mutex> l(m);
        pending = n;
    }
    void failStarting(const std::string& head, int n) {
        std::lock_guard<std::mutex> l(m);
        heads.push_back({head, n});
    }
    void failEvery(int percent, uint64_t seed) {
        std::lock_guard<std::mutex> l(m);
        rate = percent;
        rng = Rng(seed);
    }
    int failures() const {
        std::lock_guard<std::mutex> l(m);
        return failed;
    }

protected:
    void before(const std::string& statement) override { check(statement); }

private:
    void check(const std::string& statement) {
        bool fail;
        {
            std::lock_guard<std::mutex> l(m);
            bool byHead = false;
            for (Head& h : heads)
                if (!byHead && h.pending > 0 && statement.compare(0, h.text.size(), h.text) == 0) {
                    --h.pending;
                    byHead = true;
                }
            fail = byHead || pending > 0 || (rate > 0 && rng.below(100) < static_cast<uint64_t>(rate));
            if (!byHead && pending > 0) --pending;
            if (fail) ++failed;
        }
        if (fail) throw zorv::ZorvException("Injected failure");
    }

    mutable std::mutex m;
    int pending = 0; // guarded by m
    struct Head {
        std::string text;
        int pending;
    };
    std::vector<Head> heads; // guarded by m
    int rate = 0;    // guarded by m
    int failed = 0;  // guarded by m
    Rng rng;         // guarded by m
};

} // namespace zorvtest
