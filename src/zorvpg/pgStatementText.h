// Statement texts for PostgreSQL: the library and applications write `?` for
// every parameter (texts stay portable between drivers); PostgreSQL numbers
// its parameters. `numberParameters` rewrites each `?` outside quoted
// strings, quoted names and comments as $1, $2, ... in order.
//
// Recognised: '...' with '' inside, E'...' with backslash escapes, "..."
// names with "" inside, $tag$...$tag$ strings, -- comments to the line's end,
// /* */ comments (nested, as PostgreSQL reads them). An unterminated one runs
// to the end of the text; the server then refuses the statement itself.
// `?` inside a name or after a letter (an operator such as ?| of jsonb) is
// still a parameter: write such operators with spaces, or not at all.
//
// `splitStatements` cuts a text at each `;` outside those runs, dropping
// parts that hold only white space (a text's closing `;`).
#pragma once

#include <string>
#include <vector>

namespace zorv {

class PgStatementText {
public:
    // The text with numbered parameters; `count` receives their number.
    static std::string numberParameters(const std::string& text, int& count);
    // The statements of a text, in order.
    static std::vector<std::string> splitStatements(const std::string& text);
};

} // namespace zorv
