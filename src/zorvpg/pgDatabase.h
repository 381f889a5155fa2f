// A PostgreSQL database reached through libpq, shared with other processes.
//
// Construction: a libpq connection string ("host=... dbname=... user=...",
// or a postgresql:// URI). It is checked at once (ZorvIncorrectUsageException
// when libpq cannot read it) but no connection is made until getConnection.
// The string may hold a password: it is kept only to open connections and
// never logged or put into a message; messages and `describe()` name the
// host and the database only.
//
// Connections: `getConnection(name)` returns a new, open PgConnection owned
// by the caller; `name` is a label for logs only. `returnConnection(c)`
// closes c (rolling back an open transaction) and never deletes it. The
// database must outlive its connections. commit, rollback and disconnect act
// on nothing: each connection owns its transaction.
//
// Threads: the object holds no mutable state after construction; any thread
// may call getConnection at any time.
#pragma once

#include <string>

#include "zorvdb/database.h"
#include "zorvpg/pgDriver.h"

struct pg_conn;

namespace zorv {

class PgDatabase : public Database {
public:
    explicit PgDatabase(const std::string& conninfo);
    ~PgDatabase() override;

    Driver& getDriver() override { return driver; }
    void commit() override {}
    void rollback() override {}
    Connection* getConnection(const std::string& name) override;
    void returnConnection(Connection* connection) override;
    void disconnect() override {}
    DatabaseImpl* getImplementation() override { return nullptr; }
    Database* getBasicDatabase() override { return this; }

    // "database D on host H": what logs and messages may tell.
    const std::string& describe() const { return description; }

    // A new libpq connection, UTF-8, notices silenced, owned by the caller
    // (PQfinish). Throws ZorvException when the server cannot be reached or
    // refuses the login; `name` labels the message.
    pg_conn* openHandle(const std::string& name) const;

private:
    const std::string conninfo; // may hold a password: never logged
    std::string description;
    PgDriver driver;
};

} // namespace zorv
