// SQL in the log: with INFO_SQL in a mask, every statement the driver runs
// for an object's store, load and commit is an INFO_SQL line naming its
// connection, the library's own transaction statements and id draws
// included, each run of a statement a line of its own; bound values only
// when LogWriter::setSqlValuesShown asks for them; and with INFO_SQL off, no
// SQL line at all, not even built.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/mappingFixture.h"
#include "wrappedConnectionFixture.h"
#include "zorv/cache/forwardingConnection.h"
#include "zorvcommon/logWriter.h"
#include "zorvpg/pgConnection.h"
#include "zorvsql/sqlLog.h"
#include "zorvsqlite/sqliteSqlBuilder.h"

namespace zorvtest {
namespace {

constexpr int everyType = zorv::LogWriter::INFO_SQL | zorv::LogWriter::INFO | zorv::LogWriter::WARNING |
                          zorv::LogWriter::ERROR | zorv::LogWriter::TRACE | zorv::LogWriter::DEBUG;

// Remembers the texts the application layer hands to the real connection,
// in order.
class RecordingConnection : public ForwardingConnection {
public:
    explicit RecordingConnection(zorv::Connection& inner) : ForwardingConnection(inner) {}
    std::vector<std::string> texts;

protected:
    void beforeText(const std::string& text) override { texts.push_back(text); }
    void before(const std::string&) override {}
};

// The log's lines, each with the lines that continue it (a statement text
// of several lines, as PostgreSQL's locking loads are): a line of its own
// starts with its time stamp, "YYYY-MM-DD ".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const bool stamped = line.size() > 11 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                             line[4] == '-' && line[7] == '-' && line[10] == ' ';
        if (stamped || lines.empty())
            lines.push_back(line);
        else
            lines.back() += "\n" + line;
    }
    return lines;
}

// How many lines hold `part`.
long countLines(const std::vector<std::string>& lines, const std::string& part) {
    long n = 0;
    for (const std::string& l : lines) n += l.find(part) != std::string::npos;
    return n;
}

class SqlInTheLog : public WrappedConnection {
protected:
    // The times the real connection waited for the server so far (on
    // PostgreSQL; 0 elsewhere).
    unsigned long roundTrips() const {
        const auto* pg = dynamic_cast<const zorv::PgConnection*>(real.get());
        return pg != nullptr ? pg->getRoundTrips() : 0;
    }

    zorv::Connection* wrap(zorv::Connection& realConnection) override {
        return recording = new RecordingConnection(realConnection);
    }

    // Every line written while `f` runs with `fileMask` for the file (and
    // nothing on the terminal), the values shown or not.
    static std::string logged(int fileMask, bool values, const std::function<void()>& f) {
        const std::string file = "/tmp/zorv_sql_log_" + std::to_string(getpid()) + ".log";
        std::remove(file.c_str());
        zorv::LogWriter::init(0, fileMask, file);
        zorv::LogWriter::setSqlValuesShown(values);
        try {
            f();
        } catch (...) {
            zorv::LogWriter::setSqlValuesShown(false);
            zorv::LogWriter::init(zorv::LogWriter::WARNING | zorv::LogWriter::ERROR, 0, "");
            throw;
        }
        zorv::LogWriter::setSqlValuesShown(false);
        zorv::LogWriter::init(zorv::LogWriter::WARNING | zorv::LogWriter::ERROR, 0, "");
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        std::remove(file.c_str());
        return text.str();
    }

    // One person stored and committed, then loaded twice (a void cache
    // keeps nothing, so each load reads the row).
    void storeAndLoad() {
        zorv::DbPtr<app::Person> p(new app::Person);
        {
            zorv::CachePtr<app::Person> person = p.bePersistent(conn.get());
            person->name = std::string("Quillon O'Hara");
            person->age = 48611;
        }
        conn->commit();
        loaded = p.getPersId().getOid();
        zorv::DbPtr<app::Person> again(conn.get(), loaded);
        EXPECT_EQ(again.read()->name.get(), "Quillon O'Hara");
        EXPECT_EQ(again.read()->age.get(), 48611);
    }

    // The texts the application layer ran, once for each statement of theirs
    // whose first word is `keyword` (statementParts).
    std::vector<std::string> ranTexts(const std::string& keyword) const {
        std::vector<std::string> out;
        for (const std::string& t : recording->texts)
            for (const std::string& part : statementParts(t))
                if (part.compare(0, keyword.size(), keyword) == 0) out.push_back(t);
        return out;
    }

    // Every statement the application layer ran (since texts was last
    // emptied) is a line of its own in `lines`, in the order they ran,
    // ending with the statement's text; the library's own statements
    // (BEGIN, COMMIT, id draws) stand between them. Every line is an SQL
    // line of the connection.
    void expectEachRanInOrder(const std::vector<std::string>& lines) const {
        size_t next = 0;
        for (const std::string& line : lines) {
            ASSERT_NE(line.find(" SQL Connection 'real' "), std::string::npos) << line;
            if (next < recording->texts.size()) {
                const std::string want = "Connection 'real' runs: " + recording->texts[next];
                if (line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0)
                    ++next;
            }
        }
        ASSERT_EQ(next, recording->texts.size()) << "not logged in order: " << recording->texts[next];
    }

    RecordingConnection* recording = nullptr; // owned by conn
    zorv::OidType loaded = 0;
};

TEST_F(SqlInTheLog, StoreLoadAndCommitShowTheirTextsAndNoValue) {
    const std::vector<std::string> lines = linesOf(logged(zorv::LogWriter::INFO_SQL, false, [&] { storeAndLoad(); }));
    const std::vector<std::string> inserts = ranTexts("INSERT");
    const std::vector<std::string> selects = ranTexts("SELECT");
    ASSERT_FALSE(inserts.empty());
    ASSERT_EQ(selects.size(), 2u) << "two loads of the person";
    ASSERT_EQ(selects[0], selects[1]);
    expectEachRanInOrder(lines);
    for (const std::string& insert : inserts)
        EXPECT_EQ(countLines(lines, "' runs: " + insert), 1) << insert;
    // Each run of the load is a line, its one prepare another.
    EXPECT_EQ(countLines(lines, "' runs: " + selects[0]), 2);
    EXPECT_EQ(countLines(lines, "' prepares: " + selects[0]), 1);
    EXPECT_EQ(countLines(lines, "Connection 'real' runs: COMMIT"), 1);
    const std::string begin = onPostgres() ? "runs: BEGIN" : "runs: BEGIN IMMEDIATE";
    EXPECT_GE(countLines(lines, begin), 1);
    // The ids for the insert are drawn in the window too (a fresh database).
    const std::string draw = onPostgres() ? "runs: SELECT nextval(" : "runs: " + zorv::SqliteSqlBuilder::drawBlockStatement();
    EXPECT_GE(countLines(lines, draw), 1);
    // No value: neither the name nor the age, nor the loaded object's id.
    for (const std::string& value : {std::string("Quillon"), std::string("48611"), std::string("-- values")})
        EXPECT_EQ(countLines(lines, value), 0) << value;
}

// A change: the locking load, the serial id's guarded claim and the
// update, each with its text, and the commit.
TEST_F(SqlInTheLog, AnUpdateShowsItsLockingLoadAndSerialIdClaim) {
    storeAndLoad();
    recording->texts.clear();
    const std::vector<std::string> lines = linesOf(logged(zorv::LogWriter::INFO_SQL, false, [&] {
        zorv::DbPtr<app::Person> p(conn.get(), loaded);
        p.write()->age = 12;
        conn->commit();
    }));
    expectEachRanInOrder(lines);
    EXPECT_EQ(ranTexts("SELECT").size(), 1u);
    EXPECT_GE(ranTexts("UPDATE").size(), 2u) << "the serial id's claim and the age";
    EXPECT_EQ(countLines(lines, "Connection 'real' runs: COMMIT"), 1);
    EXPECT_EQ(countLines(lines, "-- values"), 0);
}

// What the server runs for one load-change-write of an object inside an
// open transaction (its BEGIN and COMMIT left out): every logged line of the
// connection, a text of several statements counted by its statements. On
// PostgreSQL the locking load is one statement where the class's view is
// one class's (the leaf Intern), two where it unites classes (Employee,
// which Intern extends); a write of one table is one statement with the
// serial id's claim, inside the write's savepoint. The savepoint goes with
// the write, and its release with the connection's next statement (the
// window holds the release of the write before it, which the load carries;
// the commit ends the last one's), so the server answers twice: the load,
// the write. On SQLite a write of one table runs its claim and its
// update, undone by the writer itself.
TEST_F(SqlInTheLog, ALoadChangeWriteRunsFewStatementsOnTheServer) {
    struct Case {
        const char* what;
        std::function<zorv::OidType()> store;
        std::function<void(const zorv::OidType&, int)> change;
        int sqlite, postgres;
    };
    const Case cases[] = {
        {"a leaf class, one table written",
         [&] {
             zorv::DbPtr<app::Intern> p(new app::Intern);
             p.bePersistent(conn.get())->school = std::string("North");
             return p.getPersId().getOid();
         },
         [&](const zorv::OidType& id, int n) {
             zorv::DbPtr<app::Intern>(conn.get(), id).write()->school = "School " + std::to_string(n);
         },
         3, 4},
        {"a class with a descendant, one table written",
         [&] {
             zorv::DbPtr<app::Employee> p(new app::Employee);
             p.bePersistent(conn.get())->salary = 0.5; // so that the first change writes too
             return p.getPersId().getOid();
         },
         [&](const zorv::OidType& id, int n) { zorv::DbPtr<app::Employee>(conn.get(), id).write()->salary = n; },
         3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const zorv::OidType id = c.store();
        conn->commit();
        c.change(id, 1); // the ids' blocks drawn, the texts prepared, the transaction open
        const unsigned long tripsBefore = roundTrips();
        const std::vector<std::string> lines =
            linesOf(logged(zorv::LogWriter::INFO_SQL, false, [&] { c.change(id, 2); }));
        const unsigned long trips = roundTrips() - tripsBefore;
        conn->commit();
        long statements = 0;
        std::string ran;
        for (const std::string& line : lines) {
            const std::string runs = "Connection 'real' runs: ";
            const size_t at = line.find(runs);
            if (at == std::string::npos) continue;
            const std::string text = line.substr(at + runs.size());
            if (text.compare(0, 5, "BEGIN") == 0 || text.compare(0, 6, "COMMIT") == 0) continue;
            ran += text + "\n";
            ++statements;
            for (size_t semicolon = text.find(";\n"); semicolon != std::string::npos;
                 semicolon = text.find(";\n", semicolon + 1))
                ++statements;
        }
        EXPECT_EQ(statements, onPostgres() ? c.postgres : c.sqlite) << ran;
        if (onPostgres()) {
            EXPECT_EQ(trips, 2u) << ran;
        }
    }
}

TEST_F(SqlInTheLog, ValuesFollowTheTextWhenAsked) {
    const std::vector<std::string> lines = linesOf(logged(zorv::LogWriter::INFO_SQL, true, [&] {
        storeAndLoad();
        // A NULL: a person without a name.
        zorv::DbPtr<app::Person> p(new app::Person);
        p.bePersistent(conn.get())->age = 7;
        conn->commit();
    }));
    // The text quoted, its quote doubled; the number as written.
    EXPECT_EQ(countLines(lines, "'Quillon O''Hara'"), 1);
    long withAge = 0;
    for (const std::string& l : lines)
        withAge += l.find("' runs: INSERT") != std::string::npos && l.find(" -- values: ") != std::string::npos &&
                   l.find("48611") != std::string::npos && l.find("'48611'") == std::string::npos;
    EXPECT_EQ(withAge, 1);
    // Each load shows the id it looked for.
    const std::string select = ranTexts("SELECT")[0];
    EXPECT_EQ(countLines(lines, "' runs: " + select + " -- values: " + std::to_string(loaded)), 2);
    long withNull = 0;
    for (const std::string& l : lines)
        withNull += l.find("' runs: INSERT") != std::string::npos && l.find("NULL") != std::string::npos;
    EXPECT_GE(withNull, 1);
    // Statements without values have no values part.
    EXPECT_EQ(countLines(lines, "runs: COMMIT -- "), 0);
}

TEST_F(SqlInTheLog, OffMeansNoSqlLineAndNoneBuilt) {
    const unsigned long before = zorv::SqlLog::linesBuilt();
    const std::string text = logged(everyType & ~zorv::LogWriter::INFO_SQL, true, [&] { storeAndLoad(); });
    EXPECT_EQ(zorv::SqlLog::linesBuilt(), before);
    const std::vector<std::string> lines = linesOf(text);
    EXPECT_FALSE(lines.empty()) << "the other types are written";
    for (const std::string& part : {std::string(" SQL "), std::string("INSERT"), std::string("COMMIT"),
                                    std::string("Quillon")})
        EXPECT_EQ(countLines(lines, part), 0) << part;
    // And with it on the same run builds them.
    logged(zorv::LogWriter::INFO_SQL, false, [&] { storeAndLoad(); });
    EXPECT_GT(zorv::SqlLog::linesBuilt(), before);
}

TEST_F(SqlInTheLog, SavepointsAndRollbacksAreLogged) {
    const std::vector<std::string> lines = linesOf(logged(zorv::LogWriter::INFO_SQL, false, [&] {
        conn->savepoint("mark");
        conn->rollbackToSavepoint("mark");
        conn->rollback();
    }));
    EXPECT_EQ(countLines(lines, "Connection 'real' runs: SAVEPOINT \"mark\""), 1);
    EXPECT_EQ(countLines(lines, "Connection 'real' runs: ROLLBACK TO SAVEPOINT \"mark\""), 1);
    EXPECT_EQ(countLines(lines, "Connection 'real' runs: ROLLBACK"), 2); // with the one above
}

} // namespace
} // namespace zorvtest
