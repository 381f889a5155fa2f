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
//
// `numberStatements` numbers a text of several statements as one: the k-th
// input is the k-th `?` of the whole text, whichever statement holds it,
// and `?NNN` names input NNN in any of them. Each statement is prepared on
// its own, with parameters $1, $2, ... of its own: those are the inputs it
// takes, in increasing order.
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
    // One statement of a text as the server prepares it, and the text's
    // inputs (from 1) its parameters $1, $2, ... take.
    struct Numbered {
        std::string text;
        std::vector<int> inputs;
    };
    // The statements of a text (a text without any, whole), numbered as
    // one; `count` receives the number of inputs of the whole text.
    static std::vector<Numbered> numberStatements(const std::string& text, int& count);
    // The first `count` words of a statement (fewer when it has fewer):
    // names and keywords upper-cased, a quoted string or name whole, any
    // other character alone; white space and comments skipped. A statement
    // without words is one the server skips (no result).
    static std::vector<std::string> leadingWords(const std::string& statement, size_t count);
};

} // namespace zorv
