#include "zorv/db/cachedDatabase.h"

#include <memory>
#include <string>

#include "zorv/cache/interface/cache.h"
#include "zorv/db/cachedConnection.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

CachedDatabase::CachedDatabase(Database* inner, Cache* prototype)
    : inner(inner), prototype(prototype), link(std::make_shared<DatabaseLink>("CachedDatabase")) {
    ZORV_FUNC_INVOKED;
    if (inner == nullptr || prototype == nullptr) {
        // Both were handed over: what came is deleted here, as the
        // destructor would have, since no object is made to own it.
        delete prototype;
        delete inner;
        ZORV_LOG_THROW(ZorvIncorrectUsageException(
            std::string("CachedDatabase needs a database and a prototype cache, not a null ") +
            (inner == nullptr ? "database" : "prototype cache")));
    }
    prototype->setOwned(true);
}

CachedDatabase::~CachedDatabase() {
    ZORV_FUNC_INVOKED;
    // Connections still here: their caches go while the inner connections
    // are whole; the inner database then closes those and reports it.
    link->databaseGone([](Connection& connection) { static_cast<CachedConnection&>(connection).databaseGoing(); });
    delete prototype;
    delete inner;
}

Connection* CachedDatabase::getConnection(const std::string& name) { return getCachedConnection(name); }

CachedConnection* CachedDatabase::getCachedConnection(const std::string& name) {
    ZORV_FUNC_INVOKED;
    std::unique_ptr<Connection> conn(inner->getConnection(name));
    std::unique_ptr<Cache> cache(prototype->clone());
    auto* cached = new CachedConnection(conn.get(), cache.get(), *this, name);
    conn.release(); // the cached connection owns both now
    cache.release();
    return cached;
}

void CachedDatabase::returnConnection(Connection* connection) {
    ZORV_FUNC_INVOKED;
    inner->returnConnection(connection);
    ZORV_FUNC_ENDED;
}

void CachedDatabase::disconnect() {
    ZORV_FUNC_INVOKED;
    inner->disconnect();
}

Driver& CachedDatabase::getDriver() { return inner->getDriver(); }
// A database-wide commit would pass over the connections' caches: their held
// changes would be lost or written after it. Transactions belong to the
// connections.
void CachedDatabase::commit() {
    ZORV_LOG_THROW(ZorvNotSupportedException(
        "CachedDatabase::commit is not supported: commit each CachedConnection instead"));
}

void CachedDatabase::rollback() {
    ZORV_LOG_THROW(ZorvNotSupportedException(
        "CachedDatabase::rollback is not supported: roll back each CachedConnection instead"));
}
DatabaseImpl* CachedDatabase::getImplementation() { return inner->getImplementation(); }
Database* CachedDatabase::getBasicDatabase() { return inner->getBasicDatabase(); }

} // namespace zorv
