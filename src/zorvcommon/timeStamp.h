// A point on the monotonic clock, and time arithmetic for the caches.
//
// The unit of every difference is the microsecond: 5000000 is five seconds,
// 1800000000 half an hour. `+` and `-` saturate at the limits of `long`
// instead of wrapping, so "now + 2147483647" or "never" stay in the future.
// Values; no shared state.
#pragma once

#include <sys/time.h>

namespace zorv {

class TimeStamp {
public:
    TimeStamp() { tv.tv_sec = 0; tv.tv_usec = 0; }
    explicit TimeStamp(const timeval& t) : tv(t) {}

    static TimeStamp now();

    TimeStamp operator+(long micros) const;
    long operator-(const TimeStamp& other) const;

    bool operator<(const TimeStamp& o) const { return micros() < o.micros(); }
    bool operator>(const TimeStamp& o) const { return o < *this; }
    bool operator<=(const TimeStamp& o) const { return !(o < *this); }
    bool operator>=(const TimeStamp& o) const { return !(*this < o); }
    bool operator==(const TimeStamp& o) const { return micros() == o.micros(); }
    bool operator!=(const TimeStamp& o) const { return !(*this == o); }

    // Microseconds since the clock's origin. A point below the origin
    // (tv_usec in [0, 1000000) on a negative second) is counted from the
    // second above it, so that no term leaves the range of long: a point
    // saturated at LONG_MIN reads back as LONG_MIN.
    long micros() const {
        if (tv.tv_sec < 0 && tv.tv_usec > 0) return (tv.tv_sec + 1) * 1000000L + (tv.tv_usec - 1000000L);
        return tv.tv_sec * 1000000L + tv.tv_usec;
    }
    static TimeStamp fromMicros(long micros);

    timeval tv;
};

} // namespace zorv
