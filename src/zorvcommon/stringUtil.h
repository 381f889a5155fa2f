// String helpers.
#pragma once

#include <string>
#include <vector>

namespace zorv {

class StringUtil {
public:
    // Appends to `out` the pieces between successive delimiter characters
    // (any character of `delimiters`); empty pieces are kept unless
    // `skipEmpty`, so n delimiters give n + 1 pieces. Returns the number of
    // pieces appended.
    static int splitString(const std::string& text, const std::string& delimiters, std::vector<std::string>& out,
                           bool skipEmpty);
    // The pieces in order with `separator` between neighbours.
    static std::string joinStrings(const std::vector<std::string>& pieces, const std::string& separator);
    // True for a plain SQL identifier: a letter or '_' followed by letters,
    // digits or '_', at most 128 characters.
    static bool isPlainIdentifier(const std::string& text);
};

} // namespace zorv
