// The tie between a database and the connections it made, shared by all of
// them (std::shared_ptr), so that a database destroyed before its
// connections, a usage error, ends them instead of leaving them pointing at
// freed memory.
//
// A connection attaches itself when it is made and detaches when it is
// destroyed. A database's destructor calls `databaseGone` before it frees
// anything: every connection still attached is ended by the database's own
// function (a driver's database closes it, rolling back an open transaction),
// and from then on `isGone()` holds. Such a connection refuses further use
// (`requireDatabase` raises ZorvIncorrectUsageException) and can still be
// closed and destroyed, cleanly. Logging the usage error is the database's
// part: it knows its name and whether it is the one that holds the data.
//
// Invariant: once `gone` is true no connection is attached and none can
// attach; every connection that was attached has been ended.
//
// Threads: any thread. `mutex` guards `connections`; `gone` is an atomic
// read without the lock. databaseGone holds the mutex while it ends the
// connections, so a connection destroyed at the same time waits in `detach`
// and is never ended half destroyed. Lock order: this mutex before any lock
// of a connection; a connection calls attach and detach holding none of its
// own locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "zorvcommon/mutex.h"

namespace zorv {

class Connection;

class DatabaseLink {
public:
    // `databaseName` names the database in messages (a path, a label).
    explicit DatabaseLink(std::string databaseName);
    DatabaseLink(const DatabaseLink&) = delete;
    DatabaseLink& operator=(const DatabaseLink&) = delete;

    // ZorvIncorrectUsageException once the database is gone.
    void attach(Connection& connection);
    // Nothing when the connection is not attached (its database ended it).
    void detach(Connection& connection);

    bool isGone() const { return gone.load(std::memory_order_acquire); }
    // ZorvIncorrectUsageException "Connection '<connectionName>': <operation>:
    // its database <name> was destroyed before it ..." once the database is
    // gone; before, one atomic read and nothing else.
    void requireDatabase(const std::string& connectionName, const char* operation) const {
        if (isGone()) refuse(connectionName, operation);
    }

    // From the database's destructor, once: ends every attached connection
    // with `end` (a failure is logged, the others are ended all the same),
    // detaches them and marks the link gone. Returns how many of them were
    // open (Connection::isOpened) just before.
    size_t databaseGone(const std::function<void(Connection&)>& end);

    const std::string& getDatabaseName() const { return databaseName; }

private:
    [[noreturn]] void refuse(const std::string& connectionName, const char* operation) const;

    const std::string databaseName;
    std::atomic<bool> gone{false};
    mutable Mutex mutex;
    std::vector<Connection*> connections ZORV_GUARDED_BY(mutex); // the attached ones
};

} // namespace zorv
