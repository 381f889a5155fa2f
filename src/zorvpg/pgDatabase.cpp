#include "zorvpg/pgDatabase.h"

#include <libpq-fe.h>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/trace.h"
#include "zorvpg/pgConnection.h"

namespace zorv {

namespace {

// Server notices (NOTICE of DROP ... IF EXISTS and the like) are no errors:
// they go to the debug log, not to the terminal.
void logNotice(void*, const char* message) { ZORV_DEBUGLOG(std::string("PostgreSQL: ") + message); }

} // namespace

PgDatabase::PgDatabase(const std::string& text) : PgDatabase(PgConnectionString(text)) {}

PgDatabase::PgDatabase(const PgConnectionString& conninfo)
    : SqlDatabase(conninfo.describe()), conninfo(conninfo) {
    driver.checkNames();
}

PgDatabase::~PgDatabase() { endConnections(); }

PGconn* PgDatabase::openHandle(const std::string& name) const {
    driver.checkNames(); // for a database made before the library started
    PGconn* conn = conninfo.connect();
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        const std::string message = conninfo.failureOf(conn);
        PQfinish(conn);
        ZORV_LOG_THROW(ZorvException("Connection '" + name + "' to " + describe() + " failed: " + message));
    }
    PQsetNoticeProcessor(conn, logNotice, nullptr);
    if (PQsetClientEncoding(conn, "UTF8") != 0) {
        const std::string message = conninfo.failureOf(conn);
        PQfinish(conn);
        ZORV_LOG_THROW(ZorvException("Connection '" + name + "' to " + describe() +
                                     ": cannot use UTF-8: " + message));
    }
    return conn;
}

Connection* PgDatabase::getConnection(const std::string& name) { return new PgConnection(*this, name); }

} // namespace zorv
