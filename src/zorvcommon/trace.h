// Tracing, assertion and exception-logging macros.
//
// Every line carries the file, line and plain function name of the place
// where the macro stands. Lines are built only when the log writer would
// write them, so the macros cost one relaxed load and a test when tracing is
// off.
//
//   ZORV_FUNC_INVOKED / ZORV_FUNC_ENDED   TRACE "Function invoked" / "Function ended"
//   ZORV_DEBUGLOG(msg)                    DEBUG msg
//   ZORV_LOG_THROW(exc)                   TRACE "Throwing exception: <exc text> what: <what()>",
//                                         then throws a copy of exc (its static type)
//   ZORV_LOG_RETHROW(exc)                 TRACE "Rethrowing exception: <exc text>", then rethrows
//   ZORV_LOG_CAUGHT_AS(decl)              TRACE "Exception caught: <decl>", first in a handler:
//                                         catch (X& e) { ZORV_LOG_CAUGHT_AS(X& e); ... }
//   ZORV_LOG_SOLVED                       TRACE "Exception solved", last in a handler that absorbs
//                                         the exception
//   ZORV_ASSERT(cond)                     ERROR "ASSERT failed: <cond>" and exit(-1) when cond is false
//   ZORV_ASSERT_TEXT(cond, text)          the same, logging the given text (a const char*) for the
//                                         condition; text is evaluated only when cond is false
//   ZORV_UNREACHABLE                      ERROR "Unreachable code reached" and exit(-1)
//
// A failed assertion throws nothing and unwinds nothing: the process ends.
#pragma once

#include <cstdlib>
#include <string>
#include <type_traits>

#include "zorvcommon/logWriter.h"

namespace zorv {
namespace trace {

// True when a line of this type would reach the terminal or the file.
inline bool enabled(LogWriter::MsgType type) {
    return (LogWriter::activeMask.load(std::memory_order_relaxed) & type) != 0;
}

// Writes one line. Out of line and cold, with plain arguments: a traced
// function (a cache entry's every hold and release) builds nothing and keeps
// no frame for its trace while tracing is off.
[[gnu::cold, gnu::noinline]] void writeLine(LogWriter::MsgType type, const char* file, unsigned int lineNo,
                                            const char* function, const char* text);
[[gnu::cold, gnu::noinline]] void writeLine(LogWriter::MsgType type, const char* file, unsigned int lineNo,
                                            const char* function, const std::string& text);

[[noreturn]] void fail(const char* file, unsigned int line, const char* function, const std::string& text);

// A failed assertion: "ASSERT failed: " and the condition's text, then the
// end of the process. Out of line and cold, with plain arguments, so that an
// assertion costs its test alone where it holds.
[[noreturn, gnu::cold, gnu::noinline]] void assertFailed(const char* file, unsigned int line,
                                                          const char* function, const char* condition);

} // namespace trace
} // namespace zorv

#define ZORV_TRACE_LINE_(type, text)                                                                     \
    do {                                                                                                 \
        if (__builtin_expect(::zorv::trace::enabled(type), 0))                                           \
            ::zorv::trace::writeLine(type, __FILE__, __LINE__, __func__, (text));                        \
    } while (0)

#define ZORV_FUNC_INVOKED ZORV_TRACE_LINE_(::zorv::LogWriter::TRACE, "Function invoked")
#define ZORV_FUNC_ENDED ZORV_TRACE_LINE_(::zorv::LogWriter::TRACE, "Function ended")
#define ZORV_DEBUGLOG(msg) ZORV_TRACE_LINE_(::zorv::LogWriter::DEBUG, (msg))

#define ZORV_LOG_THROW(exc)                                                                              \
    do {                                                                                                 \
        typename std::decay<decltype(exc)>::type zorvThrown_{exc};                                       \
        ZORV_TRACE_LINE_(::zorv::LogWriter::TRACE,                                                       \
                         std::string("Throwing exception: ") + #exc + " what: " + zorvThrown_.what());  \
        throw zorvThrown_;                                                                               \
    } while (0)

#define ZORV_LOG_RETHROW(exc)                                                                            \
    do {                                                                                                 \
        ZORV_TRACE_LINE_(::zorv::LogWriter::TRACE, std::string("Rethrowing exception: ") + #exc);        \
        throw;                                                                                           \
    } while (0)

// The handler's braces stay in the caller's source, so tools that read
// the source without expanding macros see balanced blocks.
#define ZORV_LOG_CAUGHT_AS(decl)                                                                         \
    ZORV_TRACE_LINE_(::zorv::LogWriter::TRACE, std::string("Exception caught: ") + #decl)

#define ZORV_LOG_SOLVED ZORV_TRACE_LINE_(::zorv::LogWriter::TRACE, "Exception solved")

#define ZORV_ASSERT_TEXT(cond, text)                                                                     \
    do {                                                                                                 \
        if (__builtin_expect(!(cond), 0)) ::zorv::trace::assertFailed(__FILE__, __LINE__, __func__, (text)); \
    } while (0)

#define ZORV_ASSERT(cond) ZORV_ASSERT_TEXT(cond, #cond)

#define ZORV_UNREACHABLE ::zorv::trace::fail(__FILE__, __LINE__, __func__, "Unreachable code reached")
