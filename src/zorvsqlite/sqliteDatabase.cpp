#include "zorvsqlite/sqliteDatabase.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"
#include "zorvsqlite/sqliteConnection.h"

namespace zorv {

namespace {

const char* const memoryPath = ":memory:";

std::string memoryOpenName() {
    // One name per instance: the name is process-wide in SQLite. The memdb
    // VFS shares one memory image between every handle that opens a name
    // starting with "/", with whole-database locks like a file's; a
    // shared-cache memory database would lock and unlock each table a
    // statement reads, which cost a read about 1,700 instructions more.
    static std::atomic<unsigned long> nextId{0};
    return "file:/zorvmem" + std::to_string(nextId.fetch_add(1)) + "?vfs=memdb";
}

// A memory image grows by reallocation, up to a limit of 1 GiB by default;
// SQLite allocates nothing of 2 GiB or more, so this is as far as it can go.
void liftMemoryLimit(sqlite3* handle) {
    sqlite3_int64 limit = 0x7ffffe00;
    sqlite3_file_control(handle, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
}

// Whether this process may write `path`, judged as the kernel would for its
// effective user (root writes anything, a read-only mount refuses everyone).
bool writable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The file header marks a WAL database with 2 in its read and write version
// bytes (offsets 18 and 19).
bool inWalMode(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    unsigned char header[20];
    const bool whole = std::fread(header, 1, sizeof header, file) == sizeof header;
    std::fclose(file);
    return whole && header[18] == 2 && header[19] == 2;
}

// A URI naming `path` that SQLite reads as that path, whatever characters it
// holds ('?', '#', '%' and the like are escaped).
std::string fileUri(const std::string& path, const std::string& query) {
    std::string uri = path[0] == '/' ? "file://" : "file:";
    static const char* const hex = "0123456789ABCDEF";
    for (unsigned char c : path) {
        if (std::isalnum(c) != 0 || std::strchr("/-._~", c) != nullptr) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri + "?" + query;
}

// One file, one key, whatever path names it: its device and inode (the file
// exists once a handle is open).
std::string idMarksKey(bool memory, const std::string& openName) {
    struct stat st;
    if (memory || ::stat(openName.c_str(), &st) != 0) return openName;
    return "file:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

} // namespace

SqliteDatabase::OpenMode SqliteDatabase::chooseOpenMode(const std::string& path) {
    OpenMode mode;
    // SQLite would give each connection a temporary database of its own,
    // so that one connection never saw what another wrote.
    if (path.empty())
        ZORV_LOG_THROW(ZorvIncorrectUsageException(
            "An empty SQLite path would give every connection its own empty temporary database: use \":memory:\" "
            "for a memory database its connections share"));
    if (path == memoryPath) {
        mode.openName = memoryOpenName();
        return mode;
    }
    mode.openName = path;
    // A missing file is created, which needs a writable folder anyway.
    if (!exists(path)) return mode;
    mode.readOnly = !writable(path) || !writable(folderOf(path));
    // Without a -wal file a WAL reader would make a -shm (and -wal) file it
    // cannot remove, or fail in a read-only folder: the file holds every
    // change, so it is read as it is.
    if (mode.readOnly && inWalMode(path) && !exists(path + "-wal")) mode.openName = fileUri(path, "immutable=1");
    return mode;
}

SqliteDatabase::SqliteDatabase(const std::string& path) : SqliteDatabase(path, chooseOpenMode(path)) {}

SqliteDatabase::SqliteDatabase(const std::string& path, OpenMode mode)
    : SqlDatabase(path), path(path), memory(path == memoryPath), readOnly(mode.readOnly),
      openName(std::move(mode.openName)) {
    sqlite3* handle = openHandle();
    idMarks = &SqliteIdBlocks::marksFor(idMarksKey(memory, memory ? openName : path));
    if (memory) {
        // The limit belongs to the image, so every handle sees it.
        liftMemoryLimit(handle);
        keeper = handle;
        return;
    }
    if (readOnly) {
        // The journal mode is the writer's business: switching it would write.
        sqlite3_close(handle);
        LogWriter::logMsg(LogWriter::INFO, "Database " + path + " is opened read-only: this process may not write it");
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
    endConnections();
    if (keeper != nullptr) sqlite3_close(keeper);
}

sqlite3* SqliteDatabase::openHandle() const {
    // NOMUTEX: a handle and its statements are only ever used under their
    // connection's mutex (and this object's own handles by one thread), so
    // SQLite's per-handle mutex would be a second lock around every call. A
    // memory database's shared image is still guarded by SQLite's own mutex.
    int flags = SQLITE_OPEN_NOMUTEX;
    flags |= readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (openName != path) flags |= SQLITE_OPEN_URI;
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

} // namespace zorv
