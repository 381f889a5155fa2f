// What the PostgreSQL driver reads of a libpq connection string
// ("host=... dbname=... user=..." or a postgresql:// URI) before it
// connects, and how it connects with it.
//
// The string may hold a password. Nothing of it reaches a message or the
// log: an unreadable string is refused with ZorvIncorrectUsageException
// "Unreadable PostgreSQL connection string: " and what is wrong in words of
// this class (never libpq's parse message, which quotes the text); a URI
// whose user name or password holds an unescaped "@" or "/" is refused the
// same way, since libpq would read a piece of the password as host, port or
// database name and show it. `describe()` tells the host and the database
// only; `failureOf` leaves out a libpq message that quotes the password.
//
// TCP: a server that vanishes without closing its connections (a power
// cut, a dropped link) would leave a call waiting for the system's
// keepalive, about two hours. Every connection gets these defaults, each
// only where the string does not set the key itself (and only keys the
// libpq in use knows): keepalives=1, keepalives_idle=60,
// keepalives_interval=10, keepalives_count=6, tcp_user_timeout=120000 (ms):
// a silent server is noticed within about two minutes. A string naming a
// service (the "service" key, or PGSERVICE) gets none of them, so that the
// service file's own settings stand. libpq applies them to TCP connections
// only.
//
// Immutable after construction; any thread may use it.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct pg_conn;

namespace zorv {

class PgConnectionString {
public:
    explicit PgConnectionString(const std::string& conninfo);

    // "database D on host H": what logs and messages may tell.
    const std::string& describe() const { return description; }
    // A new libpq connection (PQconnectdbParams) from the string and the
    // TCP defaults it does not set; the caller checks its status and
    // PQfinishes it. Null only when libpq runs out of memory.
    pg_conn* connect() const;
    // libpq's message of a connection that failed, without its trailing
    // line break; a fixed text instead when it would show the password.
    std::string failureOf(const pg_conn* conn) const;

    // The TCP defaults (key, value) in the order given above.
    static const std::vector<std::pair<std::string, std::string>>& tcpDefaults();

private:
    const std::string text;              // may hold a password: never logged
    std::string password;                // as libpq reads it; never logged
    std::string description;
    std::vector<std::pair<std::string, std::string>> added; // defaults the string leaves unset
};

} // namespace zorv
