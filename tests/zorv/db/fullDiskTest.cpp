// Running out of room, as the operating system says it: a child process
// stores objects of three tables each (vertical mapping) on an SQLite file
// until the database refuses, with auto-commit on and off, under a file size
// limit (RLIMIT_FSIZE, SIGXFSZ ignored) and on a small tmpfs. Every refusal
// must be a ZorvException; afterwards the file passes PRAGMA
// integrity_check, no object has rows in some of its tables only, every
// object the child was told is stored is there, and once there is room
// again a fresh connection stores new objects with ids above every stored
// one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/mappingFixture.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorvcommon/exceptionBase.h"

using namespace zorv;
using app::Employee;
using zorvtest::queryColumn;
using zorvtest::queryCount;

namespace {

const int wantedRefusals = 4; // the database keeps refusing, cleanly
const int maxObjects = 20000; // a child that never meets the limit stops here
const int batch = 4;          // objects per transaction with auto-commit off

// Exit codes of the children.
const int exitOk = 0;
const int exitUnclean = 2;      // a failure that was not a ZorvException
const int exitNeverRefused = 3; // the limit was never met
const int exitBadDatabase = 4;  // the checks after the refusals failed
const int exitNoMount = 77;     // no small file system can be mounted here

void createSchema(const std::string& path) {
    SqliteDatabase sqlite(path);
    std::unique_ptr<Connection> conn(sqlite.getConnection("setup"));
    zorvtest::runScript(*conn, ScriptsGenerator::getDbCreateScript(sqlite.getDriver()));
}

long fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

long idOf(const DbPtr<Employee>& e) { return std::stol(e.getPersId().getOid().toString()); }

// Stores employees until the database has refused wantedRefusals times,
// giving up the refused work with rollback each time. Adds the id of every
// object whose storing was acknowledged (its write with auto-commit on, its
// transaction's commit with it off) to acked. Returns an exit code.
int fillUntilRefused(const std::string& path, bool autoCommit, std::vector<long>& acked) {
    int refusals = 0;
    try {
        CachedDatabase db(new SqliteDatabase(path), new VoidCache());
        std::unique_ptr<CachedConnection> conn(db.getCachedConnection("filler"));
        conn->setAutoCommit(autoCommit);
        std::vector<long> pending;
        for (int i = 0; i < maxObjects && refusals < wantedRefusals; ++i) {
            try {
                DbPtr<Employee> e(new Employee);
                CachePtr<Employee> h = e.bePersistent(conn.get());
                h->name = std::string(300, static_cast<char>('a' + i % 26));
                h->salary = i;
                h.release(); // written here (with auto-commit on, committed too)
                pending.push_back(idOf(e));
                if (!autoCommit && pending.size() < static_cast<size_t>(batch)) continue;
                if (!autoCommit) conn->commit();
                acked.insert(acked.end(), pending.begin(), pending.end());
                pending.clear();
            } catch (const ZorvException&) {
                ++refusals;
                pending.clear();
                try {
                    conn->rollback();
                } catch (const ZorvException&) {
                    // Refused as well: still a clean report.
                }
            }
        }
    } catch (const ZorvException& e) {
        // Closing may fail to write the log back into the file: clean too.
        if (refusals == 0) std::fprintf(stderr, "refused before storing anything: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "a failure that is not a ZorvException: %s\n", e.what());
        return exitUnclean;
    }
    return refusals > 0 ? exitOk : exitNeverRefused;
}

// The checks after the refusals, with room again; empty when all hold.
std::string checkWithRoom(const std::string& path, const std::vector<long>& acked) {
    std::string wrong;
    long highest = 0;
    long storedAfter = 0; // fresh objects of earlier rounds
    {
        SqliteDatabase sqlite(path);
        std::unique_ptr<Connection> check(sqlite.getConnection("check"));
        if (queryColumn(*check, "PRAGMA integrity_check") != std::vector<std::string>{"ok"})
            wrong += "integrity_check failed; ";
        for (const char* orphans : {"SELECT count(*) FROM Employee WHERE OID NOT IN (SELECT OID FROM Person)",
                                    "SELECT count(*) FROM Person WHERE OID NOT IN (SELECT OID FROM OidObject)",
                                    "SELECT count(*) FROM OidObject WHERE OID NOT IN (SELECT OID FROM Employee)"})
            if (queryCount(*check, orphans) != 0) wrong += std::string("orphans: ") + orphans + "; ";
        if (std::set<long>(acked.begin(), acked.end()).size() != acked.size()) wrong += "an id was handed out twice; ";
        for (long id : acked)
            if (queryCount(*check, "SELECT count(*) FROM Employee WHERE OID = " + std::to_string(id)) != 1) {
                wrong += "acknowledged object " + std::to_string(id) + " is missing; ";
                break;
            }
        highest = queryCount(*check, "SELECT coalesce(max(OID), 0) FROM OidObject");
        storedAfter = queryCount(*check, "SELECT count(*) FROM Person WHERE name = 'after'");
    }
    try {
        CachedDatabase db(new SqliteDatabase(path), new VoidCache());
        std::unique_ptr<CachedConnection> conn(db.getCachedConnection("fresh"));
        conn->setAutoCommit(false);
        for (int i = 0; i < 3; ++i) {
            DbPtr<Employee> e(new Employee);
            CachePtr<Employee> h = e.bePersistent(conn.get());
            h->name = std::string("after");
            h->salary = 1.0;
            if (idOf(e) <= highest) wrong += "a new object reused an id at or below " + std::to_string(highest) + "; ";
        }
        conn->commit();
    } catch (const std::exception& e) {
        wrong += std::string("a fresh connection could not store: ") + e.what() + "; ";
    }
    SqliteDatabase sqlite(path);
    std::unique_ptr<Connection> check(sqlite.getConnection("count"));
    if (queryCount(*check, "SELECT count(*) FROM Person WHERE name = 'after'") != storedAfter + 3)
        wrong += "the fresh objects are not all stored; ";
    return wrong;
}

// The same, never throwing: a child must not go back into the test runner.
std::string checkDatabase(const std::string& path, const std::vector<long>& acked) {
    try {
        return checkWithRoom(path, acked);
    } catch (const std::exception& e) {
        return std::string("the checks failed: ") + e.what();
    }
}

// Reads the acknowledged ids from fd until the writer closes it.
std::vector<long> readAcked(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    std::vector<long> ids;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        ids.push_back(std::stol(text.substr(at, end - at)));
    return ids;
}

class FullDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zorvtest::startLibrary(); }

    void SetUp() override {
        name = std::string("zorv_full_disk_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
               "_" + std::to_string(::getpid());
        path = ::testing::TempDir() + name + ".db";
        removeFiles();
    }
    void TearDown() override { removeFiles(); }
    void removeFiles() {
        for (const char* s : {"", "-wal", "-shm", "-journal"}) std::remove((path + s).c_str());
    }

    std::string name;
    std::string path;
};

} // namespace

TEST_F(FullDisk, UnderAFileSizeLimitEveryRefusalIsCleanAndTheFileStaysWhole) {
    createSchema(path);
    struct Round {
        bool autoCommit;
        long headroom; // bytes the largest file may still grow
    };
    const Round rounds[] = {{true, 8 * 1024}, {false, 8 * 1024}, {true, 40 * 1024}, {false, 40 * 1024}};
    for (const Round& r : rounds) {
        SCOPED_TRACE(std::string(r.autoCommit ? "auto-commit on" : "auto-commit off") + ", headroom " +
                     std::to_string(r.headroom));
        const long limit = std::max(fileSize(path), fileSize(path + "-wal")) + r.headroom;
        int ack[2];
        ASSERT_EQ(::pipe(ack), 0);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ack[0]);
            std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limit);
            if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(exitUnclean);
            std::vector<long> acked;
            const int code = fillUntilRefused(path, r.autoCommit, acked);
            std::string lines;
            for (long id : acked) lines += std::to_string(id) + "\n";
            if (::write(ack[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) ::_exit(exitUnclean);
            ::_exit(code);
        }
        ::close(ack[1]);
        const std::vector<long> acked = readAcked(ack[0]);
        ::close(ack[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal: " << status;
        ASSERT_EQ(WEXITSTATUS(status), exitOk) << "2: an unclean failure, 3: the limit was never met";
        EXPECT_EQ(checkDatabase(path, acked), "");
    }
}

TEST_F(FullDisk, OnASmallFileSystemEveryRefusalIsCleanAndRoomComingBackHealsIt) {
    const std::string mountPoint = ::testing::TempDir() + name + "_mnt";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0) << std::strerror(errno);
    const std::string onTmpfs = mountPoint + "/full.db";
    for (bool autoCommit : {true, false}) {
        SCOPED_TRACE(autoCommit ? "auto-commit on" : "auto-commit off");
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            // A mount of our own, gone with the child. Without root, a user
            // namespace may still allow it.
            const uid_t uid = ::getuid();
            const gid_t gid = ::getgid();
            bool own = ::unshare(CLONE_NEWNS) == 0;
            if (!own && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
                auto put = [](const char* file, const std::string& text) {
                    const int fd = ::open(file, O_WRONLY);
                    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                    if (fd >= 0) ::close(fd);
                    return ok;
                };
                own = put("/proc/self/setgroups", "deny") &&
                      put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                      put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
            }
            const std::string why = std::strerror(errno);
            if (!own || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=2m") != 0) {
                const std::string msg = own ? std::strerror(errno) : why;
                (void)!::write(report[1], msg.data(), msg.size());
                ::_exit(exitNoMount);
            }
            // The schema first, then a filler that leaves little room.
            try {
                createSchema(onTmpfs);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "no schema on the small file system: %s\n", e.what());
                ::_exit(exitUnclean);
            }
            const std::string filler = mountPoint + "/filler";
            struct statvfs vfs;
            if (::statvfs(mountPoint.c_str(), &vfs) != 0) ::_exit(exitUnclean);
            const long room = static_cast<long>(vfs.f_bavail * vfs.f_frsize) - 48 * 1024;
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
            if (fd < 0 || room <= 0) ::_exit(exitUnclean);
            const std::string block(4096, 'f');
            for (long written = 0; written < room; written += static_cast<long>(block.size()))
                if (::write(fd, block.data(), block.size()) <= 0) break;
            ::close(fd);

            std::vector<long> acked;
            const int code = fillUntilRefused(onTmpfs, autoCommit, acked);
            if (code != exitOk) ::_exit(code);
            ::unlink(filler.c_str()); // room again
            const std::string wrong = checkDatabase(onTmpfs, acked);
            (void)!::write(report[1], wrong.data(), wrong.size());
            ::_exit(wrong.empty() ? exitOk : exitBadDatabase);
        }
        ::close(report[1]);
        std::string said;
        char buffer[1024];
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal: " << status;
        if (WEXITSTATUS(status) == exitNoMount) {
            ::rmdir(mountPoint.c_str());
            GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << said
                         << "); the file size limit test covers a full disk";
        }
        EXPECT_EQ(WEXITSTATUS(status), exitOk)
            << "2: an unclean failure, 3: the file system never filled, 4: the checks failed: " << said;
    }
    ::rmdir(mountPoint.c_str());
}
