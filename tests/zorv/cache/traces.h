// Reproducible request traces for replaying caches, shared by the cache
// tests and the replay benchmark. Integer arithmetic only, so every platform
// draws the same ids.
//
//   Rng        splitmix64 over a 64-bit state; below(m) = next() % m
//   skew       x = 10c; three times x = below(x) + 1; id = x - 1
//              (small ids far more often than large ones)
//   hotscan    hot = c/2 and k = hot; repeated: a scan of L = c/2 + below(c+1)
//              fresh ids k..k+L-1 (k += L), then 4L requests below(hot)
//   shifting   five phases of n/5 requests (the last takes the rest); in
//              phase p nine in ten requests go to a working set of c ids
//              starting at 10c + p*c, the rest anywhere below 10c
//   loop       i mod (12c/10): a cycle a little longer than the cache
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorvtest {

class Rng {
public:
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t next() {
        s += 0x9E3779B97F4A7C15ULL;
        uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t m) { return next() % m; }

private:
    uint64_t s;
};

typedef std::vector<uint64_t> Trace;

inline Trace skewTrace(size_t n, uint64_t c, uint64_t seed) {
    Rng rng(seed);
    Trace t;
    t.reserve(n);
    while (t.size() < n) {
        uint64_t x = 10 * c;
        for (int i = 0; i < 3; ++i) x = rng.below(x) + 1;
        t.push_back(x - 1);
    }
    return t;
}

inline Trace hotscanTrace(size_t n, uint64_t c, uint64_t seed) {
    Rng rng(seed);
    Trace t;
    t.reserve(n + 5 * c);
    const uint64_t hot = c / 2;
    uint64_t k = hot;
    while (t.size() < n) {
        const uint64_t len = c / 2 + rng.below(c + 1);
        for (uint64_t i = 0; i < len; ++i) t.push_back(k + i);
        k += len;
        for (uint64_t i = 0; i < 4 * len; ++i) t.push_back(rng.below(hot));
    }
    t.resize(n);
    return t;
}

inline Trace shiftingTrace(size_t n, uint64_t c, uint64_t seed) {
    Rng rng(seed);
    Trace t;
    t.reserve(n);
    for (uint64_t p = 0; p < 5; ++p) {
        const size_t len = p < 4 ? n / 5 : n - 4 * (n / 5);
        for (size_t i = 0; i < len; ++i) {
            if (rng.below(10) < 9)
                t.push_back(10 * c + p * c + rng.below(c));
            else
                t.push_back(rng.below(10 * c));
        }
    }
    return t;
}

inline Trace loopTrace(size_t n, uint64_t c) {
    Trace t;
    t.reserve(n);
    const uint64_t period = 12 * c / 10;
    for (size_t i = 0; i < n; ++i) t.push_back(i % period);
    return t;
}

struct NamedTrace {
    std::string name;
    Trace ids;
};

// The four traces in their usual order: skew, hotscan, shifting, loop.
inline std::vector<NamedTrace> allTraces(size_t n, uint64_t c, uint64_t seed) {
    return {{"skew", skewTrace(n, c, seed)},
            {"hotscan", hotscanTrace(n, c, seed)},
            {"shifting", shiftingTrace(n, c, seed)},
            {"loop", loopTrace(n, c)}};
}

inline uint64_t idSum(const Trace& t) {
    uint64_t sum = 0;
    for (uint64_t id : t) sum += id;
    return sum;
}

} // namespace zorvtest
