#include "zorvpg/pgStatementText.h"

#include <algorithm>
#include <cctype>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

namespace {

// As the server's lexer reads them, whatever the process's locale: ASCII
// letters and digits, '_', and every byte past ASCII (a UTF-8 letter's).
bool isIdentChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}
// A keyword's upper case as SQL spells it: ASCII only (a Turkish locale's
// upper case of "i" is no "I").
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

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

namespace {

// The index past the quoted string, quoted name or comment that starts at
// `i`, or npos when none starts there.
size_t runEnd(const std::string& s, size_t i) {
    const char c = s[i];
    if (c == '\'') {
        // E'...' (or e'...') lets backslashes escape.
        const bool escapes = i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && (i < 2 || !isIdentChar(s[i - 2]));
        return quotedEnd(s, i, '\'', escapes);
    }
    if (c == '"') return quotedEnd(s, i, '"', false);
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
        const size_t end = s.find('\n', i);
        return end == std::string::npos ? s.size() : end;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') return blockCommentEnd(s, i);
    if (c == '$') {
        const size_t tagEnd = dollarTagEnd(s, i);
        if (tagEnd == std::string::npos) return std::string::npos;
        const std::string tag = s.substr(i, tagEnd - i);
        const size_t close = s.find(tag, tagEnd);
        return close == std::string::npos ? s.size() : close + tag.size();
    }
    return std::string::npos;
}

// Calls `plain(i)` for each character of `s` outside quoted runs and
// comments; those runs are handed whole to `run(begin, end)`.
template <class Plain, class Run> void walk(const std::string& s, Plain&& plain, Run&& run) {
    size_t i = 0;
    while (i < s.size()) {
        const size_t end = runEnd(s, i);
        if (end == std::string::npos) {
            plain(i);
            ++i;
        } else {
            run(i, end);
            i = end;
        }
    }
}

} // namespace

namespace {

// `s` with each `?` outside runs numbered as numberParameters tells, going
// on from `highest` (the highest number given before `s`, updated): a
// parameter numbered n is written $local(n).
template <class Local>
std::string numbered(const std::string& s, int& highest, Local&& local) {
    std::string out;
    out.reserve(s.size() + 16);
    // Digits after a `?` belong to it; they are skipped as they come.
    size_t digitsEnd = 0;
    walk(
        s,
        [&](size_t i) {
            if (i < digitsEnd) return;
            if (s[i] != '?') {
                out += s[i];
                return;
            }
            digitsEnd = i + 1;
            while (digitsEnd < s.size() && std::isdigit(static_cast<unsigned char>(s[digitsEnd]))) ++digitsEnd;
            int number = highest + 1;
            if (digitsEnd > i + 1) {
                const std::string digits = s.substr(i + 1, digitsEnd - i - 1);
                const size_t significant = std::min(digits.find_first_not_of('0'), digits.size());
                number = digits.size() - significant > 5 ? 0 : std::stoi(digits);
                if (number < 1 || number > PgStatementText::maxParameters)
                    ZORV_LOG_THROW(ZorvIncorrectUsageException("Parameter ?" + digits + " is not between ?1 and ?" +
                                                               std::to_string(PgStatementText::maxParameters) +
                                                               ": " + s));
            }
            highest = std::max(highest, number);
            out += '$';
            out += std::to_string(local(number));
        },
        [&](size_t begin, size_t end) { out.append(s, begin, end - begin); });
    return out;
}

} // namespace

std::string PgStatementText::numberParameters(const std::string& s, int& count) {
    count = 0;
    return numbered(s, count, [](int number) { return number; });
}

std::vector<PgStatementText::Numbered> PgStatementText::numberStatements(const std::string& text, int& count) {
    count = 0;
    std::vector<std::string> parts = splitStatements(text);
    if (parts.empty()) parts.push_back(text); // the server tells what is wrong with it
    std::vector<Numbered> statements(parts.size());
    for (size_t p = 0; p < parts.size(); ++p) {
        Numbered& statement = statements[p];
        // The inputs the part takes, in order: its own parameters $1, $2, ...
        int highest = count;
        numbered(parts[p], highest, [&](int number) {
            statement.inputs.push_back(number);
            return number;
        });
        std::sort(statement.inputs.begin(), statement.inputs.end());
        statement.inputs.erase(std::unique(statement.inputs.begin(), statement.inputs.end()), statement.inputs.end());
        statement.text = numbered(parts[p], count, [&](int number) {
            return static_cast<int>(std::lower_bound(statement.inputs.begin(), statement.inputs.end(), number) -
                                    statement.inputs.begin()) + 1;
        });
    }
    return statements;
}

std::vector<std::string> PgStatementText::splitStatements(const std::string& s) {
    std::vector<std::string> parts;
    size_t begin = 0;
    auto cut = [&](size_t end) {
        const std::string part = s.substr(begin, end - begin);
        if (part.find_first_not_of(" \t\r\n") != std::string::npos) parts.push_back(part);
        begin = end + 1;
    };
    walk(
        s, [&](size_t i) { if (s[i] == ';') cut(i); }, [](size_t, size_t) {});
    cut(s.size());
    return parts;
}

std::vector<std::string> PgStatementText::leadingWords(const std::string& s, size_t count) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size() && words.size() < count) {
        const char c = s[i];
        const size_t end = runEnd(s, i);
        if (end != std::string::npos) {
            // A comment separates words; a quoted string or name is one.
            const bool comment = c == '-' || c == '/';
            if (!comment) words.push_back(s.substr(i, end - i));
            i = end;
        } else if (isIdentChar(c)) {
            std::string word;
            for (; i < s.size() && isIdentChar(s[i]); ++i)
                word += upperAscii(s[i]);
            words.push_back(std::move(word));
        } else {
            if (!isBlank(c)) words.emplace_back(1, c);
            ++i;
        }
    }
    return words;
}

} // namespace zorv
