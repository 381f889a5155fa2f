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

// libpq's message, without its trailing line break.
std::string messageOf(const PGconn* conn) {
    std::string m = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
}

} // namespace

PgDatabase::PgDatabase(const std::string& conninfo) : PgDatabase(conninfo, describeConninfo(conninfo)) {}

PgDatabase::PgDatabase(const std::string& conninfo, const std::string& description)
    : SqlDatabase(description), conninfo(conninfo), description(description) {}

std::string PgDatabase::describeConninfo(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (options == nullptr) {
        // libpq's parse message quotes no value of the string.
        std::string message = error != nullptr ? error : "out of memory";
        PQfreemem(error);
        while (!message.empty() && message.back() == '\n') message.pop_back();
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Unreadable PostgreSQL connection string: " + message));
    }
    std::string host, dbname, user;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        const std::string key = o->keyword;
        if (key == "host" || (key == "hostaddr" && host.empty())) host = o->val;
        else if (key == "dbname") dbname = o->val;
        else if (key == "user") user = o->val;
    }
    PQconninfoFree(options);
    // libpq's defaults: the local socket, a database named as the user.
    if (host.empty()) host = "localhost";
    if (dbname.empty()) dbname = user.empty() ? "(default)" : user;
    return "database " + dbname + " on host " + host;
}

PgDatabase::~PgDatabase() { endConnections(); }

PGconn* PgDatabase::openHandle(const std::string& name) const {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        const std::string message = messageOf(conn);
        PQfinish(conn);
        ZORV_LOG_THROW(ZorvException("Connection '" + name + "' to " + description + " failed: " + message));
    }
    PQsetNoticeProcessor(conn, logNotice, nullptr);
    if (PQsetClientEncoding(conn, "UTF8") != 0) {
        const std::string message = messageOf(conn);
        PQfinish(conn);
        ZORV_LOG_THROW(ZorvException("Connection '" + name + "' to " + description +
                                     ": cannot use UTF-8: " + message));
    }
    return conn;
}

Connection* PgDatabase::getConnection(const std::string& name) { return new PgConnection(*this, name); }

} // namespace zorv
