/*
 * Implements the shared SQL database base. The constructor creates the connection link named after
 * the database, and returnConnection closes a connection but does not delete it. endConnections
 * has the link close each connection still attached, aborting any whose close throws, and logs how
 * many there were.
 */
#include "zorvsql/sqlDatabase.h"

#include <exception>

#include "zorvcommon/logWriter.h"
#include "zorvdb/connection.h"

namespace zorv {

SqlDatabase::SqlDatabase(const std::string& databaseName) : link(std::make_shared<DatabaseLink>(databaseName)) {}

SqlDatabase::~SqlDatabase() = default;

void SqlDatabase::returnConnection(Connection* connection) {
    if (connection != nullptr) connection->close();
}

void SqlDatabase::endConnections() {
    // Connections still here use this object: close them while it is whole.
    const size_t open = link->databaseGone([](Connection& connection) {
        try {
            connection.close();
        } catch (const std::exception& e) {
            LogWriter::logError(e.what());
            connection.abort();
        }
    });
    // `open` is the count databaseGone returns; zero means the connections were destroyed first,
    // so nothing is logged.
    if (open > 0)
        LogWriter::logError("Database " + link->getDatabaseName() + " destroyed while " + std::to_string(open) +
                            " of its connections were still open: they are closed now (open transactions rolled "
                            "back) and refuse use; destroy connections before their database");
}

} // namespace zorv
