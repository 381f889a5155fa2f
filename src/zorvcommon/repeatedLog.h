// A log line for a failure that may come again and again (a background
// task that retries): the first occurrence is written at once; the ones
// after it within the interval are counted, not written; the first one after
// the interval is written with the count of those left out ("... (N more
// like it left out since the last such line)"); `flush` writes a line with
// the count still left out, if any. So a failure repeated for as long as it
// lasts writes one line per interval, not one per occurrence.
//
// Time is given by the caller (microseconds on any monotonic scale, as
// TimeStamp::micros), so a test's clock decides when an interval has passed.
//
// Thread-safety: any thread may note; the count and the time of the last line
// are guarded by `mutex`, which is held only to decide, never while writing.
#pragma once

#include <string>

#include "zorvcommon/logWriter.h"
#include "zorvcommon/mutex.h"

namespace zorv {

class RepeatedLog {
public:
    // The interval of the keeper's and the caches' background failures.
    static constexpr long defaultInterval = 10000000; // 10 s

    RepeatedLog(LogWriter::MsgType type, long intervalMicros = defaultInterval);
    RepeatedLog(const RepeatedLog&) = delete;
    RepeatedLog& operator=(const RepeatedLog&) = delete;

    // One occurrence at `now`; text: what happened this time.
    void note(long now, const std::string& text);
    // Writes the count of occurrences left out since the last line, if any.
    void flush();

private:
    const LogWriter::MsgType type;
    const long interval;
    Mutex mutex;
    bool written ZORV_GUARDED_BY(mutex) = false; // a line was written
    long lastLine ZORV_GUARDED_BY(mutex) = 0;    // when the last line was written
    long leftOut ZORV_GUARDED_BY(mutex) = 0;     // occurrences not written since then
    std::string lastText ZORV_GUARDED_BY(mutex); // the text of the last one left out
};

} // namespace zorv
