/*
 * Ties a database to the connections it made so that destroying the database ends them instead of
 * leaving them dangling. Connections attach and detach under the mutex. databaseGone runs the
 * database's end function on each attached connection, empties the list and then sets `gone`, so a
 * later attach throws and requireDatabase refuses.
 */
#include "zorvdb/databaseLink.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"
#include "zorvdb/connection.h"

namespace zorv {

DatabaseLink::DatabaseLink(std::string databaseName) : databaseName(std::move(databaseName)) {}

void DatabaseLink::attach(Connection& connection) {
    MutexGuard<Mutex> g(mutex);
    // Reading with the mutex held is ordered after any databaseGone, which sets `gone` before it
    // releases the mutex, so relaxed order is enough here.
    if (gone.load(std::memory_order_relaxed))
        ZORV_LOG_THROW(ZorvIncorrectUsageException("A connection cannot be made: its database " + databaseName +
                                                   " was destroyed"));
    connections.push_back(&connection);
}

void DatabaseLink::detach(Connection& connection) {
    MutexGuard<Mutex> g(mutex);
    // The erase-remove idiom drops every entry for this connection; if it is absent (already ended
    // by databaseGone), nothing changes.
    connections.erase(std::remove(connections.begin(), connections.end(), &connection), connections.end());
}

void DatabaseLink::refuse(const std::string& connectionName, const char* operation) const {
    // With the name "c1" and operation "execute", the message reads "Connection 'c1': execute: its
    // database ..."; an empty name gives "A connection: execute: ...".
    const std::string who = connectionName.empty() ? "A connection" : "Connection '" + connectionName + "'";
    ZORV_LOG_THROW(ZorvIncorrectUsageException(who + ": " + operation + ": its database " + databaseName +
                                               " was destroyed before it (a database must outlive its "
                                               "connections)"));
}

size_t DatabaseLink::databaseGone(const std::function<void(Connection&)>& end) {
    MutexGuard<Mutex> g(mutex);
    size_t open = 0;
    for (Connection* connection : connections) {
        try {
            // A connection is counted before `end` runs, so one that `end` closes, or that throws
            // in `end`, still counts as open.
            if (connection->isOpened()) ++open;
            end(*connection);
        } catch (const std::exception& e) {
            LogWriter::logError("Ending a connection of the destroyed database " + databaseName +
                                " failed: " + e.what());
        }
    }
    connections.clear();
    // The store happens after clear and under the mutex, so no attach can slip in between; release
    // pairs with the acquire in isGone.
    gone.store(true, std::memory_order_release);
    return open;
}

} // namespace zorv
