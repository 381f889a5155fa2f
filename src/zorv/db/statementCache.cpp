/*
 * Keeps statement text by statement-type key under a read-write lock: setCachedStatement stores
 * under the write lock, while hasCachedStatement and getCachedStatement look up under the read
 * lock, so readers can run together.
 */
#include "zorv/db/statementCache.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/trace.h"

namespace zorv {

std::string StatementCache::insertStatementType = "@INSERT";
std::string StatementCache::updateStatementType = "@UPDATE";
std::string StatementCache::deleteStatementType = "@DELETE";
std::string StatementCache::selectTableStatementType = "@SELTAB";
std::string StatementCache::selectViewStatementType = "@SELVIEW";
std::string StatementCache::selectSerialIdStatementType = "@SELSER";
std::string StatementCache::selectNextSerialIdStatementType = "@NEXTSER";
std::string StatementCache::selectTypeStatementType = "@SELTYPE";
std::string StatementCache::selectNextOidStatementType = "@SELOID";

void StatementCache::setCachedStatement(const std::string& statementType, const std::string& statement) {
    WriteGuard<RWLock> g(statementCacheLock);
    // operator[] inserts or overwrites, so a second set for the same type replaces the first.
    statementCache[statementType] = statement;
}

bool StatementCache::hasCachedStatement(const std::string& statementType) {
    ReadGuard<RWLock> g(statementCacheLock);
    return statementCache.count(statementType) != 0;
}

std::string StatementCache::getCachedStatement(const std::string& statementType) {
    {
        ReadGuard<RWLock> g(statementCacheLock);
        auto it = statementCache.find(statementType);
        // The text is copied out while the read lock is still held.
        if (it != statementCache.end()) return it->second;
    }
    // Raised after the guard's scope has closed, so no lock is held while logging and throwing.
    ZORV_LOG_THROW(ZorvNotFoundException("No such statement in the statement cache."));
}

} // namespace zorv
