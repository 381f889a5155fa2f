// The statements one text runs, as the test connections that count, fail or
// hook statements by their head see them: the text itself, or, for a
// statement that opens with WITH, the statement of each WITH query and then
// the main statement (a serial id's claim and a table's update run as one
// statement are seen as both).
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace zorvtest {

inline std::string trimmedPart(const std::string& text, size_t from, size_t to) {
    while (from < to && std::isspace(static_cast<unsigned char>(text[from]))) ++from;
    while (to > from && std::isspace(static_cast<unsigned char>(text[to - 1]))) --to;
    return text.substr(from, to - from);
}

inline std::vector<std::string> statementParts(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const bool with = text.size() >= at + 5 && (text.compare(at, 5, "WITH ") == 0 || text.compare(at, 5, "with ") == 0);
    if (!with) return {text};
    std::vector<std::string> parts;
    int depth = 0;
    char quote = 0;
    size_t open = 0;
    for (size_t i = at + 5; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(') {
            if (depth++ == 0) open = i + 1;
        } else if (c == ')' && --depth == 0) {
            parts.push_back(trimmedPart(text, open, i));
            size_t next = i + 1;
            while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) ++next;
            if (next < text.size() && text[next] == ',') continue;
            parts.push_back(trimmedPart(text, next, text.size()));
            return parts;
        }
    }
    return {text}; // not read as a WITH list: the text as it is
}

} // namespace zorvtest
