#include "zorvcommon/trace.h"

namespace zorv {
namespace trace {

void writeLine(LogWriter::MsgType type, const char* file, unsigned int lineNo, const char* function,
               const char* text) {
    LogWriter::logLine(type, file, lineNo, function, text);
}

void writeLine(LogWriter::MsgType type, const char* file, unsigned int lineNo, const char* function,
               const std::string& text) {
    LogWriter::logLine(type, file, lineNo, function, text);
}

void fail(const char* file, unsigned int line, const char* function, const std::string& text) {
    // The writer writes each line straight to its descriptors, so the line is
    // out before exit runs.
    LogWriter::logLine(LogWriter::ERROR, file, line, function, text);
    std::exit(-1);
}

void assertFailed(const char* file, unsigned int line, const char* function, const char* condition) {
    fail(file, line, function, std::string("ASSERT failed: ") + condition);
}

} // namespace trace
} // namespace zorv
