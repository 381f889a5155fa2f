// SQL in the log: every statement a driver prepares or runs becomes one
// INFO_SQL line naming its connection, the library's own statements (begin,
// commit, rollback, savepoints, id draws, locks) included:
//
//   Connection 'main' prepares: SELECT ... WHERE oid = ?
//   Connection 'main' runs: SELECT ... WHERE oid = ?
//   Connection 'main' runs: INSERT INTO ... -- values: 42, 'Ann', NULL
//
// A prepare is logged when the connection prepares a statement it keeps
// for reuse (its pool, the id draw); every run is a line of its own, also of
// a statement prepared long before, so a statement repeated once per row of
// a result (N+1) shows as often as it runs. A run's bound values follow its
// text only while LogWriter::sqlValuesShown(), in position order: a text
// quoted (its quotes doubled), a number as written, NULL as NULL. Otherwise
// nothing of a value is shown: statement texts carry none. A text is
// written as it is, so one of several lines (PostgreSQL's locking load, a
// schema script) goes on over the lines after its own.
//
// Cost: while no mask holds INFO_SQL, each call here is one relaxed load and
// a test, inline at the run point (the trace macros' own test): no text or
// value is touched and no line is built. The line is built out of line.
//
// Threads: any thread; the LogWriter writes each line whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"

namespace zorv {

class SqlLog {
public:
    // The values of one run, added in position order by the driver.
    class Values {
    public:
        void null() { next("NULL", 4); }
        void integer(long long value);
        void real(double value);
        // A number already in its text form.
        void number(const char* text, size_t length) { next(text, length); }
        void text(const char* utf8, size_t length);
        const std::string& listed() const { return list; }

    private:
        void next(const char* text, size_t length);
        std::string list;
    };
    // Adds a run's values to `out`; `context` is what the driver passed
    // along with it (its cursor). Called only when the values are shown.
    using ValueLister = void (*)(const void* context, Values& out);

    static bool on() { return trace::enabled(LogWriter::INFO_SQL); }

    // `connection` prepared `text` to keep it.
    static void prepares(const std::string& connection, const std::string& text) {
        if (__builtin_expect(on(), 0)) writeLine("prepares", connection, text.data(), text.size(), nullptr, nullptr);
    }
    // `connection` runs `text`, with no bound values.
    static void runs(const std::string& connection, const std::string& text) {
        if (__builtin_expect(on(), 0)) writeLine("runs", connection, text.data(), text.size(), nullptr, nullptr);
    }
    // The same for a NUL-ended text (a client library's copy).
    static void runs(const std::string& connection, const char* text) {
        if (__builtin_expect(on(), 0)) writeLine("runs", connection, text, std::char_traits<char>::length(text),
                                                 nullptr, nullptr);
    }
    // `connection` runs `text` with the values `list(context, ...)` adds.
    static void runs(const std::string& connection, const std::string& text, ValueLister list, const void* context) {
        if (__builtin_expect(on(), 0)) writeLine("runs", connection, text.data(), text.size(), list, context);
    }

    // How many lines were built since the process started: none while
    // INFO_SQL is off.
    static unsigned long linesBuilt() { return built.load(std::memory_order_relaxed); }

private:
    [[gnu::cold, gnu::noinline]] static void writeLine(const char* verb, const std::string& connection,
                                                       const char* text, size_t length, ValueLister list,
                                                       const void* context);

    static std::atomic<unsigned long> built;
};

} // namespace zorv
