/*
 * note decides under the mutex whether an occurrence is written or only counted, and writes only
 * after releasing it; flush writes the pending count with the last text left out.
 */
#include "zorvcommon/repeatedLog.h"

#include "zorvcommon/lockGuard.h"

namespace zorv {

namespace {

std::string withCount(const std::string& text, long leftOut) {
    return text + " (" + std::to_string(leftOut) + " more like it left out since the last such line)";
}

} // namespace

RepeatedLog::RepeatedLog(LogWriter::MsgType type, long intervalMicros) : type(type), interval(intervalMicros) {}

void RepeatedLog::note(long now, const std::string& text) {
    long count;
    {
        MutexGuard<Mutex> g(mutex);
        // Example with a 10 s interval and the last line at 0: a note at 4 s is only counted, and
        // one at 12 s is written with "(1 more ...)".
        if (written && now - lastLine < interval) {
            ++leftOut;
            lastText = text;
            return;
        }
        written = true;
        lastLine = now;
        count = leftOut;
        leftOut = 0;
        lastText.clear();
    }
    LogWriter::logMsg(type, count == 0 ? text : withCount(text, count));
}

void RepeatedLog::flush() {
    long count;
    std::string text;
    {
        MutexGuard<Mutex> g(mutex);
        if (leftOut == 0) return;
        count = leftOut;
        text.swap(lastText);
        leftOut = 0;
    }
    LogWriter::logMsg(type, withCount(text, count));
}

} // namespace zorv
