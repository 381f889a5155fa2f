/*
 * Three stateless helpers: splitting on any of a set of delimiter characters, joining with a
 * separator, and checking for a plain identifier.
 */
#include "zorvcommon/stringUtil.h"

namespace zorv {

int StringUtil::splitString(const std::string& text, const std::string& delimiters, std::vector<std::string>& out,
                            bool skipEmpty) {
    int count = 0;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type pos = text.find_first_of(delimiters, start);
        // Once no delimiter is left, pos is npos and the rest of text is the last piece: "a,,b"
        // gives "a", "", "b", or "a", "b" with skipEmpty.
        std::string piece = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        if (!skipEmpty || !piece.empty()) {
            out.push_back(piece);
            ++count;
        }
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return count;
}

std::string StringUtil::joinStrings(const std::vector<std::string>& pieces, const std::string& separator) {
    std::string r;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) r += separator;
        r += pieces[i];
    }
    return r;
}

bool StringUtil::isPlainIdentifier(const std::string& text) {
    if (text.empty() || text.size() > 128) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    // Only the first character is barred from being a digit, so "9a" fails and "a9" passes.
    if (!alpha(text[0])) return false;
    for (char c : text)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

} // namespace zorv
