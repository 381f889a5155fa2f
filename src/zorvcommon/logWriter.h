// The process-wide log.
//
// One writer per process, created by LogWriter::init (which ZorvMeta::init
// calls). Until then every static front operation drops its line silently, so
// code may log from static initialisers. A line carries exactly one MsgType;
// the terminal mask and the file mask choose which types reach the terminal
// (stderr) and the log file. INFO_SQL lines are the statements the database
// drivers prepare and run, each with its connection's name.
//
// Thread-safety: any thread may log; lines are written whole under the
// writer's mutex, which a failure (out of memory) never leaves taken. A
// short write is carried on; a line that an error cuts short (a full disk)
// is ended before the next line, which then stands on a line of its own.
// `instance` is read and written atomically. The writer is never destroyed
// once created (lines may still arrive from static destructors); a second
// init reconfigures it in place.
//
// The log file is opened for appending only, never through a symbolic link,
// created with mode 0640 and closed on exec.
#pragma once

#include <atomic>
#include <string>

#include "zorvcommon/mutex.h"

namespace zorv {

class LogWriter {
public:
    enum MsgType { INFO_SQL = 1, INFO = 2, WARNING = 4, ERROR = 8, TRACE = 16, DEBUG = 32 };

    static const int defaultTraceMaskTTY; // WARNING | ERROR
    static const int defaultTraceMask;    // nothing goes to a file unless asked
    static const std::string defaultFileName;

    // Creates the writer, or reconfigures it when it exists. A file that
    // cannot be opened is reported on the terminal, whatever its mask;
    // logging goes on there as the mask says.
    static void init(int traceMaskTTY, int traceMask, const std::string& logFileName);

    static bool isInitialized() { return instance.load(std::memory_order_acquire) != nullptr; }
    static LogWriter* getInstance() { return instance.load(std::memory_order_acquire); }

    static void logLine(MsgType type, std::string file, unsigned int line, std::string function,
                        const std::string& message);
    static void logMsg(MsgType type, const std::string& message);
    static void logWarning(const std::string& message);
    static void logError(const std::string& message);

    void logLineInst(MsgType type, const std::string& file, unsigned int line, const std::string& function,
                     const std::string& message);
    void logMsgInst(MsgType type, const std::string& message);

    // Whether the SQL lines (INFO_SQL) show the values bound to a statement
    // after its text. Off unless asked: values can be secrets (passwords,
    // personal data) that a log must not keep. Process-wide like the masks,
    // set at any time and kept by init.
    static void setSqlValuesShown(bool shown) { sqlValues.store(shown, std::memory_order_relaxed); }
    static bool sqlValuesShown() { return sqlValues.load(std::memory_order_relaxed); }

    int getTraceMaskTTY() const { return traceMaskTTY.load(std::memory_order_relaxed); }
    int getTraceMask() const { return traceMask.load(std::memory_order_relaxed); }

    static std::atomic<LogWriter*> instance;
    // The types that reach the terminal or the file (both masks together; 0
    // before init): whether to build a line at all is one load of it.
    static std::atomic<int> activeMask;

private:
    static std::atomic<bool> sqlValues; // see setSqlValuesShown

    LogWriter();
    void configure(int ttyMask, int fileMask, const std::string& fileName);
    void write(MsgType type, const std::string& text);
    static const char* typeName(MsgType type);

    std::atomic<int> traceMaskTTY;
    std::atomic<int> traceMask;
    Mutex mutex; // guards fd, the two flags below and every write
    int fd ZORV_GUARDED_BY(mutex) = -1; // the log file, -1 when none
    // The output ends inside a line an error cut short (see writeLine).
    bool ttyCut ZORV_GUARDED_BY(mutex) = false;
    bool fileCut ZORV_GUARDED_BY(mutex) = false;
};

} // namespace zorv
