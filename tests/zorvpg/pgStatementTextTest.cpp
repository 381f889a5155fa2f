#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>
#include <vector>

#include "support/madeLocale.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvpg/pgStatementText.h"

namespace {

struct Case {
    const char* text;
    const char* numbered;
    int count;
};

TEST(PgStatementText, NumbersParametersOutsideQuotesAndComments) {
    const Case cases[] = {
        {"SELECT 1", "SELECT 1", 0},
        {"SELECT a FROM t WHERE b = ? AND c = ?", "SELECT a FROM t WHERE b = $1 AND c = $2", 2},
        {"INSERT INTO t VALUES (?,?,?)", "INSERT INTO t VALUES ($1,$2,$3)", 3},
        {"SELECT '?' , ?", "SELECT '?' , $1", 1},
        {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
        {"SELECT E'\\' ?', ?", "SELECT E'\\' ?', $1", 1},
        // Both escapes of an E'' string, in either order: neither ends it.
        {"SELECT E'a''\\'?'", "SELECT E'a''\\'?'", 0},
        {"SELECT E'a\\'''?', ?", "SELECT E'a\\'''?', $1", 1},
        {"SELECT e'\\\\' , ?", "SELECT e'\\\\' , $1", 1},
        // A name ending in E before a quote is no escape string.
        {"SELECT typE'\\', ?", "SELECT typE'\\', $1", 1},
        {"SELECT \"a?\"\"b\" FROM t WHERE x = ?", "SELECT \"a?\"\"b\" FROM t WHERE x = $1", 1},
        {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
        {"SELECT /* a /* nested ? */ still? */ ?", "SELECT /* a /* nested ? */ still? */ $1", 1},
        {"SELECT $$ ? $$, $tag$ ?$$? $tag$, ?", "SELECT $$ ? $$, $tag$ ?$$? $tag$, $1", 1},
        {"SELECT 'open ?", "SELECT 'open ?", 0},
        {"SELECT ? -- to the end ?", "SELECT $1 -- to the end ?", 1},
        // ?NNN names its parameter; a plain ? takes the number past the
        // highest given so far.
        {"SELECT ?1, ?1", "SELECT $1, $1", 1},
        {"SELECT ?2, ?1", "SELECT $2, $1", 2},
        {"SELECT ?2, ?1, ?", "SELECT $2, $1, $3", 3},
        {"SELECT ?, ?1, ?", "SELECT $1, $1, $2", 2},
        {"SELECT ?3, ?, ?1, ?2", "SELECT $3, $4, $1, $2", 4},
        {"SELECT ?01, ?10", "SELECT $1, $10", 10},
        {"SELECT ?1, '?2', \"?3\", ? /* ?4 */", "SELECT $1, '?2', \"?3\", $2 /* ?4 */", 2},
    };
    for (const Case& c : cases) {
        int count = -1;
        EXPECT_EQ(zorv::PgStatementText::numberParameters(c.text, count), c.numbered) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
    }
}

TEST(PgStatementText, RefusesParameterNumbersOutOfRange) {
    for (const char* text : {"SELECT ?0", "SELECT ?65536", "SELECT ?99999999999999999999"}) {
        int count = -1;
        EXPECT_THROW(zorv::PgStatementText::numberParameters(text, count), zorv::ZorvIncorrectUsageException)
            << text;
    }
    int count = -1;
    EXPECT_EQ(zorv::PgStatementText::numberParameters("SELECT ?65535", count), "SELECT $65535");
    EXPECT_EQ(count, 65535);
}

TEST(PgStatementText, SplitsStatementsAtSemicolonsOutsideQuotesAndComments) {
    using Parts = std::vector<std::string>;
    const std::pair<const char*, Parts> cases[] = {
        {"SELECT 1", Parts{"SELECT 1"}},
        {"SELECT 1;", Parts{"SELECT 1"}},
        {"SELECT 1; SELECT ?", Parts{"SELECT 1", " SELECT ?"}},
        {"SELECT ';'; SELECT \";\" -- ;\n", Parts{"SELECT ';'", " SELECT \";\" -- ;\n"}},
        {"SELECT $$;$$ /* ; */;\n ; ", Parts{"SELECT $$;$$ /* ; */"}},
        {"", Parts{}},
    };
    for (const auto& c : cases) EXPECT_EQ(zorv::PgStatementText::splitStatements(c.first), c.second) << c.first;
}

// A text of several statements is numbered as one; each statement is
// prepared with parameters of its own, $1, $2, ..., which take the text's
// inputs listed beside it, in increasing order.
TEST(PgStatementText, NumbersTheStatementsOfATextThroughTheWholeText) {
    using Inputs = std::vector<int>;
    using Statements = std::vector<std::pair<std::string, Inputs>>;
    const struct {
        const char* text;
        int count;
        Statements statements;
    } cases[] = {
        {"SELECT ?", 1, {{"SELECT $1", {1}}}},
        {"SELECT ?2, ?1", 2, {{"SELECT $2, $1", {1, 2}}}},
        {"UPDATE v SET i=? WHERE id=?; SELECT ?", 3, {{"UPDATE v SET i=$1 WHERE id=$2", {1, 2}}, {" SELECT $1", {3}}}},
        {"SELECT 1; SELECT ?", 1, {{"SELECT 1", {}}, {" SELECT $1", {1}}}},
        {"SELECT ?1 FOR UPDATE;\nSELECT ?1", 1, {{"SELECT $1 FOR UPDATE", {1}}, {"\nSELECT $1", {1}}}},
        {"SELECT ?2; SELECT ?, ?1", 3, {{"SELECT $1", {2}}, {" SELECT $2, $1", {1, 3}}}},
        {"SELECT ?3; SELECT ?; SELECT '?;', ?", 5,
         {{"SELECT $1", {3}}, {" SELECT $1", {4}}, {" SELECT '?;', $1", {5}}}},
        // A text without a statement goes whole, for the server to refuse.
        {" ; ", 0, {{" ; ", {}}}},
    };
    for (const auto& c : cases) {
        int count = -1;
        Statements got;
        for (auto& n : zorv::PgStatementText::numberStatements(c.text, count)) got.emplace_back(n.text, n.inputs);
        EXPECT_EQ(got, c.statements) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
    }
}

// The words that tell what a statement is, as the connection reads them to
// tell a rollback to a savepoint from the end of the transaction.
TEST(PgStatementText, ReadsTheLeadingWordsOfAStatement) {
    using Words = std::vector<std::string>;
    const struct {
        const char* text;
        size_t count;
        Words words;
    } cases[] = {
        {"rollback to s", 3, Words{"ROLLBACK", "TO", "S"}},
        {" /* a; */ Rollback -- b\n work\tTo s", 3, Words{"ROLLBACK", "WORK", "TO"}},
        {"ROLLBACK TO \"Save Point\"", 3, Words{"ROLLBACK", "TO", "\"Save Point\""}},
        {"SELECT 'a b', x", 5, Words{"SELECT", "'a b'", ",", "X"}},
        {"select_1", 1, Words{"SELECT_1"}},
        {"  -- only a comment\n /* and another */ ", 1, Words{}},
        {"", 2, Words{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zorv::PgStatementText::leadingWords(c.text, c.count), c.words) << c.text;
}

// Keywords are upper-cased as SQL spells them whatever the process's
// locale: under a Turkish one the locale's upper case of "i" is "İ", and
// "begin" or "rollback transaction to" would be known as no BEGIN and no
// rollback to a savepoint.
TEST(PgStatementText, ReadsTheSameLeadingWordsUnderATurkishLocale) {
    const zorvtest::MadeLocale locale(LC_CTYPE, "tr_TR", "ISO-8859-9");
    SKIP_WITHOUT_LOCALE(locale, "Turkish");
    ASSERT_NE(std::toupper('i'), 'I');
    using Words = std::vector<std::string>;
    const struct {
        const char* text;
        Words words;
    } cases[] = {
        {"begin", Words{"BEGIN"}},
        {"rollback transaction to s", Words{"ROLLBACK", "TRANSACTION", "TO"}},
        {"/* i */ start transaction isolation", Words{"START", "TRANSACTION", "ISOLATION"}},
        {"commit_if", Words{"COMMIT_IF"}},
    };
    for (const auto& c : cases) EXPECT_EQ(zorv::PgStatementText::leadingWords(c.text, 3), c.words) << c.text;
}

} // namespace
