// A database file this process may only read: it opens for reading, a query
// and a load work, every kind of write raises a ZorvException that says the
// database is read-only and names the file, and nothing (-wal, -shm,
// -journal) is left beside it.
//
// The reading runs in a child process. When the tests run as root, which
// writes any file whatever its mode, the child first becomes the unprivileged
// user 65534 ("nobody"); otherwise the file and folder modes alone make the
// file read-only for it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/mappingFixture.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;

namespace {

constexpr uid_t unprivileged = 65534;

struct ReadOnlyCase {
    const char* name;
    bool wal;            // the file is in WAL mode (as the library leaves it), else a rollback journal
    mode_t fileMode;
    mode_t folderMode;
    bool fileOwnedByReader; // the reader owns the file (so only the folder stops it from writing)
    bool writerOpen;        // another connection holds the file open with changes only in its -wal
};

const ReadOnlyCase cases[] = {
    {"ReadOnlyFileInWritableFolder", true, 0444, 0777, false, false},
    {"WritableFileInReadOnlyFolder", true, 0644, 0555, true, false},
    {"ReadOnlyFileAndFolder", true, 0444, 0555, false, false},
    {"RollbackJournalReadOnlyFile", false, 0444, 0777, false, false},
    {"RollbackJournalReadOnlyFolder", false, 0644, 0555, true, false},
    {"WalWithAWriterOpen", true, 0444, 0555, false, true},
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Appends to `failures` unless `write` raises a ZorvException that says the
// database is read-only and names `path`.
template <class F>
void expectReadOnlyError(const char* what, const std::string& path, CachedConnection& conn, F write,
                         std::string& failures) {
    try {
        write();
        failures += std::string(what) + ": no exception\n";
    } catch (const ZorvException& e) {
        const std::string message = e.getMessage();
        if (message.find("is read-only") == std::string::npos || message.find(path) == std::string::npos)
            failures += std::string(what) + ": unclear message: " + message + "\n";
    }
    try {
        conn.rollback();
    } catch (const ZorvException& e) {
        failures += std::string(what) + ": rollback afterwards failed: " + e.getMessage() + "\n";
    }
}

// The reader's work; returns what went wrong, empty when nothing did.
std::string readAndTryToWrite(const std::string& path, const OidType& ann, long expectedOver20) {
    std::string failures;
    auto* sqlite = new SqliteDatabase(path);
    if (!sqlite->isReadOnly()) failures += "not opened read-only\n";
    CachedDatabase db(sqlite, new VoidCache());
    std::unique_ptr<CachedConnection> conn(db.getCachedConnection("reader"));
    conn->setAutoCommit(false);

    SimpleQuery q("$app::Person.age$ > ?", "$app::Person.name$");
    q.addParam(20);
    Result<app::Person> rows(conn.get(), q);
    long found = 0;
    for (bool row = rows.open(); row; row = rows.fetchNext()) ++found;
    rows.close();
    if (found != expectedOver20)
        failures += "the query found " + std::to_string(found) + " persons, not " +
                    std::to_string(expectedOver20) + "\n";

    const std::string name = DbPtr<app::Person>(conn.get(), ann).read()->name.get();
    if (name != "Ann") failures += "the load found '" + name + "'\n";

    expectReadOnlyError("changing a loaded object", path, *conn, [&] {
        CachePtr<app::Person> p = DbPtr<app::Person>(conn.get(), ann).write();
        p->age = 99;
        p.release();
        conn->commit();
    }, failures);
    expectReadOnlyError("storing a new object", path, *conn, [&] {
        DbPtr<app::Person> fresh(new app::Person);
        CachePtr<app::Person> p = fresh.bePersistent(conn.get());
        p->name = std::string("Eve");
        p.release();
        conn->commit();
    }, failures);
    expectReadOnlyError("a statement", path, *conn, [&] { conn->sqlNonQuery("DELETE FROM Person"); }, failures);
    conn->setAutoCommit(true);
    expectReadOnlyError("a statement with auto-commit on", path, *conn,
                        [&] { conn->sqlNonQuery("UPDATE Person SET age = 1"); }, failures);
    return failures;
}

// Runs readAndTryToWrite in a child process as a user that may not write
// the file; returns its failures.
std::string readInChild(const std::string& path, const OidType& ann, long expectedOver20) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        close(fds[0]);
        alarm(60); // a hung child dies rather than hang the suite
        std::string failures;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(unprivileged) != 0 || setuid(unprivileged) != 0))
            failures = "cannot drop privileges: " + std::string(std::strerror(errno)) + "\n";
        if (failures.empty()) {
            try {
                failures = readAndTryToWrite(path, ann, expectedOver20);
            } catch (const std::exception& e) {
                failures += std::string("unexpected exception: ") + e.what() + "\n";
            }
        }
        const ssize_t written = write(fds[1], failures.data(), failures.size());
        _exit(written == static_cast<ssize_t>(failures.size()) && failures.empty() ? 0 : 1);
    }
    close(fds[1]);
    std::string failures;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) failures.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return failures + "waitpid failed";
    if (!WIFEXITED(status)) return failures + "the child died by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0 && failures.empty()) return "the child failed without saying why";
    return failures;
}

class ReadOnlyDatabase : public ::testing::TestWithParam<ReadOnlyCase> {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorv_read_only_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        path = folder + "/shop?#1.db"; // characters a URI would misread
    }

    void TearDown() override {
        ::chmod(folder.c_str(), 0700);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // A database as an application leaves it: the schema and three persons,
    // closed cleanly. Returns Ann's id.
    OidType makeDatabase(bool wal) {
        OidType ann;
        {
            auto* sqlite = new SqliteDatabase(path);
            {
                std::unique_ptr<Connection> schema(sqlite->getConnection("schema"));
                zorvtest::runScript(*schema, ScriptsGenerator::getDbCreateScript(sqlite->getDriver()));
            }
            CachedDatabase db(sqlite, new VoidCache());
            std::unique_ptr<CachedConnection> conn(db.getCachedConnection("writer"));
            conn->setAutoCommit(false);
            const std::pair<const char*, int> people[] = {{"Ann", 34}, {"Bob", 41}, {"Cy", 12}};
            bool first = true;
            for (const auto& person : people) {
                DbPtr<app::Person> p(new app::Person);
                CachePtr<app::Person> h = p.bePersistent(conn.get());
                h->name = std::string(person.first);
                h->age = person.second;
                if (first) ann = p.getPersId().getOid();
                first = false;
            }
            conn->commit();
        }
        if (!wal) {
            SqliteDatabase sqlite(path);
            std::unique_ptr<Connection> conn(sqlite.getConnection("journal"));
            conn->sqlNonQuery("PRAGMA journal_mode=DELETE");
        }
        return ann;
    }

    std::string folder;
    std::string path;
};

TEST_P(ReadOnlyDatabase, AQueryAndALoadWorkAWriteRaisesAndNothingIsLeftBeside) {
    const ReadOnlyCase& c = GetParam();
    const OidType ann = makeDatabase(c.wal);
    long over20 = 2;
    // The writer keeps the file open with its last change only in its -wal:
    // the reader must see that change too.
    std::unique_ptr<SqliteDatabase> writerDb;
    std::unique_ptr<Connection> writer;
    if (c.writerOpen) {
        writerDb.reset(new SqliteDatabase(path));
        writer.reset(writerDb->getConnection("writer"));
        writer->sqlNonQuery("PRAGMA wal_autocheckpoint=0");
        writer->sqlNonQuery("UPDATE Person SET age = 25 WHERE name = 'Cy'");
        ++over20;
    }
    ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
    if (c.fileOwnedByReader && geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), unprivileged, unprivileged), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    const std::set<std::string> before = filesIn(folder);

    EXPECT_EQ(readInChild(path, ann, over20), "");

    EXPECT_EQ(filesIn(folder), before);
    if (!c.writerOpen) {
        for (const char* suffix : {"-wal", "-shm", "-journal"})
            EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadOnlyDatabase, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<ReadOnlyCase>& info) { return info.param.name; });

// A file this process may write is opened for writing as before.
TEST(ReadOnlyDatabaseDetection, AWritableFileOpensForWriting) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv_read_only_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    {
        SqliteDatabase db(pattern + "/new.db");
        EXPECT_FALSE(db.isReadOnly());
        SqliteDatabase again(pattern + "/new.db");
        EXPECT_FALSE(again.isReadOnly());
        SqliteDatabase memory(":memory:");
        EXPECT_FALSE(memory.isReadOnly());
    }
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

} // namespace
