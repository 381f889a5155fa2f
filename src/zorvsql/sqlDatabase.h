// What every SQL driver's database shares: the link to its connections
// (DatabaseLink), so that a database destroyed first ends them instead of
// leaving them dangling, and the operations that act on no connection.
//
// Connections: `returnConnection(c)` closes c (rolling back an open
// transaction) and never deletes it. commit, rollback and disconnect act on
// nothing: each connection owns its transaction, and the caller owns (and
// closes) its connections.
//
// A database must outlive its connections; destroying it first is a usage
// error that is repaired: the driver's destructor calls `endConnections()`
// first, which closes every connection still attached (rolling back its
// transaction), logs an ERROR naming the database and how many were open,
// and leaves them refusing use (ZorvIncorrectUsageException) until the
// application destroys them.
//
// Threads: the link locks on its own; nothing else here changes after
// construction.
#pragma once

#include <memory>
#include <string>

#include "zorvdb/database.h"
#include "zorvdb/databaseLink.h"

namespace zorv {

class SqlDatabase : public Database {
public:
    ~SqlDatabase() override;

    void commit() override {}
    void rollback() override {}
    void returnConnection(Connection* connection) override;
    void disconnect() override {}
    DatabaseImpl* getImplementation() override { return nullptr; }
    Database* getBasicDatabase() override { return this; }

    // Shared with every connection made here.
    const std::shared_ptr<DatabaseLink>& getLink() const { return link; }

protected:
    // `databaseName` names the database in messages and logs (a path, a
    // host and database name; never a password).
    explicit SqlDatabase(const std::string& databaseName);
    // The driver's destructor's first step, while the driver's part is whole.
    void endConnections();

private:
    const std::shared_ptr<DatabaseLink> link; // never null
};

} // namespace zorv
