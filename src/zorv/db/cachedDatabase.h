// The database an application opens its connections from: a database of the
// database library with a prototype cache.
//
// Every connection it hands out is a new CachedConnection over a new inner
// connection, with its own clone of the prototype (which is never bound).
// Everything else goes to the inner database, except commit and rollback,
// which are refused (see below). It keeps no list of its
// connections beyond their DatabaseLink, takes no lock and pools nothing.
//
// Ownership: owns the inner database and the prototype; must outlive every
// connection it made (they use its driver). returnConnection closes a
// connection and never deletes it: the application deletes the
// CachedConnection, which deletes its inner connection and cache.
// Destroyed before its connections (a usage error), it first releases their
// caches as a close does, then deletes the inner database, which closes the
// inner connections and logs the error (see SqliteDatabase); the
// CachedConnections then refuse use and can still be destroyed.
#pragma once

#include <memory>
#include <string>

#include "zorvdb/database.h"
#include "zorvdb/databaseLink.h"

namespace zorv {

class Cache;
class CachedConnection;

class CachedDatabase : public Database {
public:
    // Takes both over. A null one is refused (ZorvIncorrectUsageException),
    // and the other, handed over all the same, is deleted.
    CachedDatabase(Database* inner, Cache* prototype);
    ~CachedDatabase() override;

    Driver& getDriver() override;
    // Refused (ZorvNotSupportedException): the cached changes live in each
    // connection's cache, so a transaction is committed or rolled back on
    // the connection that holds it.
    void commit() override;
    void rollback() override;
    // A new CachedConnection, owned by the caller. On failure nothing it
    // made is left behind and the error passes on.
    Connection* getConnection(const std::string& name) override;
    CachedConnection* getCachedConnection(const std::string& name);
    void returnConnection(Connection* connection) override;
    void disconnect() override;
    DatabaseImpl* getImplementation() override;
    Database* getBasicDatabase() override;

    Database& getInner() { return *inner; }
    // Shared with every connection made here (see DatabaseLink).
    const std::shared_ptr<DatabaseLink>& getLink() const { return link; }
    Cache& getPrototype() { return *prototype; }

private:
    Database* inner;  // owned
    Cache* prototype; // owned, never bound
    const std::shared_ptr<DatabaseLink> link; // never null
};

} // namespace zorv
