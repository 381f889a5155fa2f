#include "zorvcommon/logWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "zorvcommon/lockGuard.h"

namespace zorv {

const int LogWriter::defaultTraceMaskTTY = LogWriter::WARNING | LogWriter::ERROR;
const int LogWriter::defaultTraceMask = 0;
const std::string LogWriter::defaultFileName = "zorv.log";
std::atomic<LogWriter*> LogWriter::instance{nullptr};
std::atomic<int> LogWriter::activeMask{0};
std::atomic<bool> LogWriter::sqlValues{false};

namespace {

// Writes as much of text as fd takes, carrying on after short writes;
// returns how many bytes went out.
size_t writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return text.size() - left;
}

// Writes one line to fd. `cut` tells whether fd's output ends inside a line
// that an error cut short (a full disk, the file's size limit): that line is
// ended first, so the new one is not glued to it. A line that does not go
// out at all leaves `cut` as it was.
void writeLine(int fd, const std::string& line, bool& cut) {
    const std::string ended = cut ? "\n" + line : std::string();
    const std::string& text = cut ? ended : line;
    const size_t written = writeAll(fd, text);
    if (written > 0) cut = written < text.size();
}

// "<local date and time with microseconds> <type> <body>" and a new line.
std::string stampedLine(const char* type, const std::string& body) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char stamp[40];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    snprintf(stamp + n, sizeof stamp - n, ".%06ld ", static_cast<long>(tv.tv_usec));
    return std::string(stamp) + type + " " + body + "\n";
}
} // namespace

LogWriter::LogWriter() : traceMaskTTY(defaultTraceMaskTTY), traceMask(defaultTraceMask) {}

void LogWriter::init(int ttyMask, int fileMask, const std::string& fileName) {
    // Made once, by whichever init comes first (a failure leaves nothing
    // made, and the next init tries again); lives until the process ends.
    static LogWriter* const created = new LogWriter();
    created->configure(ttyMask, fileMask, fileName);
    instance.store(created, std::memory_order_release);
}

void LogWriter::configure(int ttyMask, int fileMask, const std::string& fileName) {
    std::string failure;
    {
        MutexGuard<Mutex> g(mutex);
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        traceMaskTTY.store(ttyMask, std::memory_order_relaxed);
        traceMask.store(fileMask, std::memory_order_relaxed);
        // Stored under the mutex, as every configuration is; lines are built
        // before the writer is published only to be dropped.
        activeMask.store(ttyMask | fileMask, std::memory_order_relaxed);
        if (fileMask != 0 && !fileName.empty()) {
            fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
            if (fd < 0) failure = "Cannot open log file '" + fileName + "': " + std::strerror(errno);
        }
    }
    if (failure.empty()) return;
    // On the terminal whatever its mask: without the file, nothing else
    // would tell that the lines asked for it are lost.
    const std::string line = stampedLine(typeName(ERROR), failure);
    MutexGuard<Mutex> g(mutex);
    writeLine(STDERR_FILENO, line, ttyCut);
}

const char* LogWriter::typeName(MsgType type) {
    switch (type) {
    case INFO_SQL: return "SQL";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case TRACE: return "TRACE";
    case DEBUG: return "DEBUG";
    }
    return "?";
}

void LogWriter::write(MsgType type, const std::string& body) {
    const bool toTTY = (traceMaskTTY.load(std::memory_order_relaxed) & type) != 0;
    const bool toFile = (traceMask.load(std::memory_order_relaxed) & type) != 0;
    if (!toTTY && !toFile) return;
    const std::string line = stampedLine(typeName(type), body);
    MutexGuard<Mutex> g(mutex);
    if (toTTY) writeLine(STDERR_FILENO, line, ttyCut);
    if (toFile && fd >= 0) writeLine(fd, line, fileCut);
}

void LogWriter::logLineInst(MsgType type, const std::string& file, unsigned int line, const std::string& function,
                            const std::string& message) {
    write(type, file + ":" + std::to_string(line) + " " + function + ": " + message);
}

void LogWriter::logMsgInst(MsgType type, const std::string& message) { write(type, message); }

void LogWriter::logLine(MsgType type, std::string file, unsigned int line, std::string function,
                        const std::string& message) {
    LogWriter* w = getInstance();
    if (w == nullptr) return;
    w->logLineInst(type, file, line, function, message);
}

void LogWriter::logMsg(MsgType type, const std::string& message) {
    LogWriter* w = getInstance();
    if (w == nullptr) return;
    w->logMsgInst(type, message);
}

void LogWriter::logWarning(const std::string& message) { logMsg(WARNING, message); }
void LogWriter::logError(const std::string& message) { logMsg(ERROR, message); }

} // namespace zorv
