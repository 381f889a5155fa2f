#include "zorvpg/pgStatementText.h"

#include <cctype>

namespace zorv {

namespace {

bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The end of a $tag$ opener at `i` (the index past its closing '$'), or
// npos when `i` starts no dollar quote (a tag is empty or an identifier not
// starting with a digit, and the '$' must not continue a name: $1 is no tag).
size_t dollarTagEnd(const std::string& s, size_t i) {
    if (i > 0 && isIdentChar(s[i - 1])) return std::string::npos;
    size_t j = i + 1;
    if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) return std::string::npos;
    while (j < s.size() && isIdentChar(s[j])) ++j;
    return j < s.size() && s[j] == '$' ? j + 1 : std::string::npos;
}

// The index past a quoted run opened at `i` by `quote`; `backslash` lets a
// backslash escape the next character. A doubled quote stays inside.
size_t quotedEnd(const std::string& s, size_t i, char quote, bool backslash) {
    size_t j = i + 1;
    while (j < s.size()) {
        if (backslash && s[j] == '\\') {
            j += 2;
        } else if (s[j] == quote) {
            if (j + 1 < s.size() && s[j + 1] == quote) j += 2;
            else return j + 1;
        } else {
            ++j;
        }
    }
    return s.size();
}

size_t blockCommentEnd(const std::string& s, size_t i) {
    int depth = 0;
    size_t j = i;
    while (j + 1 < s.size()) {
        if (s[j] == '/' && s[j + 1] == '*') {
            ++depth;
            j += 2;
        } else if (s[j] == '*' && s[j + 1] == '/') {
            j += 2;
            if (--depth == 0) return j;
        } else {
            ++j;
        }
    }
    return s.size();
}

} // namespace

std::string PgStatementText::numberParameters(const std::string& s, int& count) {
    count = 0;
    std::string out;
    out.reserve(s.size() + 16);
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        size_t end = std::string::npos; // past a run copied as it is
        if (c == '\'') {
            // E'...' (or e'...') lets backslashes escape; the E is already copied.
            const bool escapes = i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && (i < 2 || !isIdentChar(s[i - 2]));
            end = quotedEnd(s, i, '\'', escapes);
        } else if (c == '"') {
            end = quotedEnd(s, i, '"', false);
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            end = s.find('\n', i);
            if (end == std::string::npos) end = s.size();
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            end = blockCommentEnd(s, i);
        } else if (c == '$') {
            const size_t tagEnd = dollarTagEnd(s, i);
            if (tagEnd != std::string::npos) {
                const std::string tag = s.substr(i, tagEnd - i);
                const size_t close = s.find(tag, tagEnd);
                end = close == std::string::npos ? s.size() : close + tag.size();
            }
        } else if (c == '?') {
            out += '$';
            out += std::to_string(++count);
            ++i;
            continue;
        }
        if (end == std::string::npos) {
            out += c;
            ++i;
        } else {
            out.append(s, i, end - i);
            i = end;
        }
    }
    return out;
}

} // namespace zorv
