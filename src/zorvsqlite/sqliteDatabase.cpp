#include "zorvsqlite/sqliteDatabase.h"

#include <atomic>

#include <sys/stat.h>

#include <sqlite3.h>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvsqlite/sqliteConnection.h"

namespace zorv {

namespace {

const char* const memoryPath = ":memory:";

std::string makeOpenName(const std::string& path) {
    if (path != memoryPath) return path;
    // One shared-cache name per instance: the name is process-wide in SQLite.
    static std::atomic<unsigned long> nextId{0};
    return "file:zorvmem" + std::to_string(nextId.fetch_add(1)) + "?mode=memory&cache=shared";
}

// One file, one key, whatever path names it: its device and inode (the file
// exists once a handle is open).
std::string idMarksKey(bool memory, const std::string& openName) {
    struct stat st;
    if (memory || ::stat(openName.c_str(), &st) != 0) return openName;
    return "file:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

} // namespace

SqliteDatabase::SqliteDatabase(const std::string& path)
    : path(path), memory(path == memoryPath), openName(makeOpenName(path)) {
    sqlite3* handle = openHandle();
    idMarks = &SqliteIdBlocks::marksFor(idMarksKey(memory, openName));
    if (memory) {
        keeper = handle;
        return;
    }
    // WAL is a property of the file: set once, it holds for every connection.
    char* error = nullptr;
    int rc = sqlite3_exec(handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, &error);
    std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    if (rc != SQLITE_OK)
        ZORV_LOG_THROW(ZorvException("Cannot set WAL journaling on database " + path + ": " + message));
}

SqliteDatabase::~SqliteDatabase() {
    if (keeper != nullptr) sqlite3_close(keeper);
}

sqlite3* SqliteDatabase::openHandle() const {
    // FULLMUTEX keeps SQLite's own structures safe; connections still
    // serialise their calls to keep their own state consistent.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (memory) flags |= SQLITE_OPEN_URI;
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(openName.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close(handle);
        ZORV_LOG_THROW(ZorvException("Cannot open database " + path + ": " + message));
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, getBusyTimeout());
    return handle;
}

void SqliteDatabase::setBusyTimeout(int milliseconds) {
    if (milliseconds < 0)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("The busy timeout must not be negative"));
    busyTimeout.store(milliseconds, std::memory_order_relaxed);
}

Connection* SqliteDatabase::getConnection(const std::string& name) { return new SqliteConnection(*this, name); }

void SqliteDatabase::returnConnection(Connection* connection) {
    if (connection != nullptr) connection->close();
}

} // namespace zorv
