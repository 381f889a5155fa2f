// Statement texts for PostgreSQL: the library and applications write `?` for
// every parameter (texts stay portable between drivers); PostgreSQL numbers
// its parameters. `numberParameters` rewrites each `?` outside quoted
// strings, quoted names and comments as SQLite numbers it: `?NNN` is
// parameter NNN ($NNN), a plain `?` the one past the highest number given
// so far (so `?, ?` is $1, $2 and `?2, ?1, ?` is $2, $1, $3); the count is
// the highest number. A number outside 1 to maxParameters is refused
// (ZorvIncorrectUsageException).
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
    // The most parameters a PostgreSQL statement takes.
    static constexpr int maxParameters = 65535;

    // The text with numbered parameters; `count` receives their number.
    static std::string numberParameters(const std::string& text, int& count);
    // The statements of a text, in order.
    static std::vector<std::string> splitStatements(const std::string& text);
    // The first `count` words of a statement (fewer when it has fewer):
    // names and keywords upper-cased, a quoted string or name whole, any
    // other character alone; white space and comments skipped. A statement
    // without words is one the server skips (no result).
    static std::vector<std::string> leadingWords(const std::string& statement, size_t count);
};

} // namespace zorv
