/*
 * Converts between timeval and microseconds and saturates arithmetic at the limits of long.
 */
#include "zorvcommon/timeStamp.h"

#include <climits>
#include <ctime>

namespace zorv {

TimeStamp TimeStamp::now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    TimeStamp t;
    t.tv.tv_sec = ts.tv_sec;
    t.tv.tv_usec = ts.tv_nsec / 1000;
    return t;
}

TimeStamp TimeStamp::fromMicros(long micros) {
    TimeStamp t;
    t.tv.tv_sec = micros / 1000000L;
    t.tv.tv_usec = micros % 1000000L;
    // Division truncates toward zero, so -1500000 first gives sec -1 and usec -500000, and this
    // step turns it into sec -2 and usec 500000.
    if (t.tv.tv_usec < 0) {
        t.tv.tv_usec += 1000000L;
        t.tv.tv_sec -= 1;
    }
    return t;
}

TimeStamp TimeStamp::operator+(long delta) const {
    long sum;
    // On overflow the result clamps toward delta's sign, so LONG_MAX + 1 stays LONG_MAX.
    if (__builtin_add_overflow(micros(), delta, &sum)) sum = delta > 0 ? LONG_MAX : LONG_MIN;
    return fromMicros(sum);
}

long TimeStamp::operator-(const TimeStamp& other) const {
    long diff;
    if (__builtin_sub_overflow(micros(), other.micros(), &diff)) diff = micros() > other.micros() ? LONG_MAX : LONG_MIN;
    return diff;
}

} // namespace zorv
