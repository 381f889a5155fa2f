// A PostgreSQL database reached through libpq, shared with other processes.
//
// Construction: a libpq connection string ("host=... dbname=... user=...",
// or a postgresql:// URI). It is checked at once (ZorvIncorrectUsageException
// when libpq cannot read it) but no connection is made until getConnection.
// The string may hold a password: it is kept only to open connections and
// never logged or put into a message; messages and `describe()` name the
// host and the database only. Connections get TCP keepalive and user
// timeout defaults where the string sets none (see PgConnectionString).
// A class whose schema names would be longer than the server keeps is
// refused here, or before the first connection when the database was made
// before Zorv::init, or before the first statement a connection made before
// Zorv::init runs after it (ZorvMetadataException; see PgDriver::checkNames).
//
// Connections: `getConnection(name)` returns a new, open PgConnection owned
// by the caller; `name` is a label for logs only. Returning connections, the
// operations that act on none, and a database destroyed before its
// connections are SqlDatabase's (the ERROR it logs names the host and the
// database, as `describe()`).
//
// Threads: the object holds no mutable state after construction but the
// link to its connections (DatabaseLink, locked on its own); any thread may
// call getConnection at any time.
#pragma once

#include <string>

#include "zorvpg/pgConnectionString.h"
#include "zorvpg/pgDriver.h"
#include "zorvsql/sqlDatabase.h"

struct pg_conn;

namespace zorv {

class PgDatabase final : public SqlDatabase {
public:
    explicit PgDatabase(const std::string& conninfo);
    ~PgDatabase() override;

    Driver& getDriver() override { return driver; }
    Connection* getConnection(const std::string& name) override;

    // "database D on host H": what logs and messages may tell.
    const std::string& describe() const { return conninfo.describe(); }

    // A new libpq connection, UTF-8, notices silenced, owned by the caller
    // (PQfinish). Throws ZorvException when the server cannot be reached or
    // refuses the login; `name` labels the message. ZorvMetadataException
    // first, for a name too long (see above).
    pg_conn* openHandle(const std::string& name) const;
    // The names checked once the library has started (an atomic load once
    // they were): a connection runs it before each statement, since it may
    // have been opened before the library knew any name.
    void checkNames() const { driver.checkNames(); }

private:
    explicit PgDatabase(const PgConnectionString& conninfo);

    const PgConnectionString conninfo; // may hold a password: never logged
    PgDriver driver;
};

} // namespace zorv
