/*
 * Builds INFO_SQL lines out of the hot path. writeLine counts each build and joins the connection,
 * verb and statement text. When a lister is given and values are shown, it has the lister fill a
 * Values list in position order and appends that list after " -- values: ".
 */
#include "zorvsql/sqlLog.h"

#include "zorvsql/cursorValues.h"

namespace zorv {

std::atomic<unsigned long> SqlLog::built{0};

void SqlLog::Values::next(const char* text, size_t length) {
    // Every item after the first is preceded by ", "; text() repeats this test because it appends
    // in pieces rather than through next.
    if (!list.empty()) list += ", ";
    list.append(text, length);
}

void SqlLog::Values::integer(long long value) {
    const std::string digits = std::to_string(value);
    next(digits.data(), digits.size());
}

void SqlLog::Values::real(double value) {
    const std::string text = CursorValues::realText(value);
    next(text.data(), text.size());
}

void SqlLog::Values::text(const char* utf8, size_t length) {
    if (!list.empty()) list += ", ";
    list += '\'';
    for (size_t i = 0; i < length; ++i) {
        // Each single quote is doubled, so the text it's is written as 'it''s'.
        if (utf8[i] == '\'') list += '\'';
        list += utf8[i];
    }
    list += '\'';
}

void SqlLog::writeLine(const char* verb, const std::string& connection, const char* text, size_t length,
                       ValueLister list, const void* context) {
    built.fetch_add(1, std::memory_order_relaxed);
    std::string line = "Connection '" + connection + "' " + verb + ": ";
    line.append(text, length);
    if (list != nullptr && LogWriter::sqlValuesShown()) {
        Values values;
        list(context, values);
        // A lister that added nothing leaves the line without the values suffix.
        if (!values.listed().empty()) line += " -- values: " + values.listed();
    }
    LogWriter::logMsg(LogWriter::INFO_SQL, line);
}

} // namespace zorv
