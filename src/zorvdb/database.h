// A database: a source of connections and their driver.
//
// `getConnection(name)` gives a new, open connection owned by the caller
// (the name is a label for logs, never a path). `returnConnection` closes a
// connection the application is done with; it never deletes it.
//
// A database outlives its connections. One destroyed first ends those still
// there through a DatabaseLink: closed (an open transaction rolled back),
// the error logged by the database that holds the data, and the connections
// refusing use (ZorvIncorrectUsageException) until they are destroyed.
#pragma once

#include <string>

namespace zorv {

class Connection;
class DatabaseImpl;
class Driver;

class Database {
public:
    Database();
    virtual Driver& getDriver() = 0;
    virtual ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    virtual void commit() = 0;
    virtual void rollback() = 0;
    virtual Connection* getConnection(const std::string& name) = 0;
    virtual void returnConnection(Connection* connection) = 0;
    virtual void disconnect() = 0;
    virtual DatabaseImpl* getImplementation() = 0;
    virtual Database* getBasicDatabase() = 0;
};

} // namespace zorv
