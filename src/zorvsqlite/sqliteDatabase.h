// A SQLite database: a file, or an in-memory database shared by all the
// connections of one SqliteDatabase.
//
// Construction: a file path (created when missing) or ":memory:"; an empty
// path is refused (ZorvIncorrectUsageException pointing to ":memory:"). A file
// database is switched to WAL journaling once, so readers never block the
// single writer and two connections can write one after the other without
// failing. Each handle waits up to the busy timeout (`busyTimeoutMs` unless
// `setBusyTimeout` changed it for connections opened afterwards) for a lock
// held by another connection.
//
// Read-only files: an existing file that this process may not write (the
// file, or the folder that holds it, is not writable for the effective user,
// or the file system is mounted read-only) is opened for reading
// (SQLITE_OPEN_READONLY) and `isReadOnly()` says so. Its journal mode stays
// as it is, and nothing is made beside it:
// - a rollback-journal file is read with SQLite's usual locks, so another
//   process may write it meanwhile;
// - a WAL file with no -wal file beside it (closed cleanly: every change is
//   in the file itself) is opened "immutable": a WAL reader otherwise needs
//   a -shm file it would create and leave behind (or fail to create in a
//   read-only folder). Immutable means no locks and no -wal: this suits a
//   copy, an archive or read-only media; a process that writes the file
//   while it is open here is not seen and may make reads fail;
// - a WAL file whose -wal exists (a writer has it open, or left it) is read
//   through that -wal and -shm as usual, so nothing committed is missed.
// Every write then raises ZorvException "The database <path> is read-only
// ..."; queries and loads work.
//
// ":memory:" opens a memory database under a name unique to this instance
// ("file:/zorvmem<N>?vfs=memdb": SQLite's memdb VFS, one memory image shared
// by every handle that opens the name): every connection of this object sees
// the same data, other SqliteDatabase objects see their own. This object
// keeps one handle of its own open for its whole lifetime so the data
// survives while no connection is open. The image may grow to just under
// 2 GiB (SQLite's largest allocation; its default limit is 1 GiB); beyond
// that a write fails with "database or disk is full". Its locks cover the
// whole database, as a rollback-journal file's do: while one connection's
// write transaction is open, other connections' statements wait for it
// (up to the busy timeout, then fail with "database is locked"), and a
// commit waits for the reads in progress on other connections.
//
// Connections: `getConnection(name)` returns a new, open SqliteConnection
// owned by the caller; `name` is a label for logs only, never a path.
// Returning connections, the operations that act on none, and a database
// destroyed before its connections are SqlDatabase's (the ERROR it logs
// names the file).
//
// Threads: any thread may call getConnection at any time; the object holds
// no mutable state after construction except the keeper handle, which only
// the constructor and destructor touch, and the link to its connections
// (DatabaseLink, locked on its own).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "zorvsql/sqlDatabase.h"
#include "zorvsqlite/sqliteDriver.h"
#include "zorvsqlite/sqliteIdBlocks.h"

struct sqlite3;

namespace zorv {

class SqliteDatabase final : public SqlDatabase {
public:
    static constexpr int busyTimeoutMs = 10000;

    explicit SqliteDatabase(const std::string& path);
    ~SqliteDatabase() override;

    Driver& getDriver() override { return driver; }
    Connection* getConnection(const std::string& name) override;

    // The busy timeout of handles opened from now on, in milliseconds
    // (0: fail at once). ZorvIncorrectUsageException when negative.
    void setBusyTimeout(int milliseconds);
    int getBusyTimeout() const { return busyTimeout.load(std::memory_order_relaxed); }

    // What this process drew from the id sequences of this database (shared
    // by every SqliteDatabase object on the same file).
    SqliteIdBlocks::Marks& getIdMarks() const { return *idMarks; }

    // The path given at construction.
    const std::string& getPath() const { return path; }
    bool isMemory() const { return memory; }
    // Opened for reading only: this process may not write the file.
    bool isReadOnly() const { return readOnly; }

    // A new SQLite handle on this database, configured (extended result
    // codes, busy timeout), owned by the caller (sqlite3_close). Throws
    // ZorvException when the database cannot be opened.
    sqlite3* openHandle() const;

private:
    // How the file is opened; decided once, before the first handle.
    struct OpenMode {
        bool readOnly = false;
        std::string openName; // the file path, or a URI (memory, immutable)
    };
    static OpenMode chooseOpenMode(const std::string& path);
    SqliteDatabase(const std::string& path, OpenMode mode);

    const std::string path;
    const bool memory;
    const bool readOnly;
    const std::string openName; // the file path, or a URI (memory, immutable)
    SqliteDriver driver;
    sqlite3* keeper = nullptr; // keeps a memory database alive; null for files
    std::atomic<int> busyTimeout{busyTimeoutMs};
    SqliteIdBlocks::Marks* idMarks = nullptr; // set by the constructor, never null afterwards
};

} // namespace zorv
