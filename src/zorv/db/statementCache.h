// A thread-safe table from statement key to statement text, offered to code
// outside the library that keeps texts under the nine conventional keys
// ("@INSERT", ...). The library itself never creates, reads or fills one.
#pragma once

#include <map>
#include <string>

#include "zorvcommon/rwLock.h"

namespace zorv {

class StatementCache {
public:
    static std::string insertStatementType;             // "@INSERT"
    static std::string updateStatementType;             // "@UPDATE"
    static std::string deleteStatementType;             // "@DELETE"
    static std::string selectTableStatementType;        // "@SELTAB"
    static std::string selectViewStatementType;         // "@SELVIEW"
    static std::string selectSerialIdStatementType;     // "@SELSER"
    static std::string selectNextSerialIdStatementType; // "@NEXTSER"
    static std::string selectTypeStatementType;         // "@SELTYPE"
    static std::string selectNextOidStatementType;      // "@SELOID"

    // Stores the text under the key, replacing an earlier one.
    void setCachedStatement(const std::string& statementType, const std::string& statement);
    bool hasCachedStatement(const std::string& statementType);
    // ZorvNotFoundException "No such statement in the statement cache." for
    // a key without a text.
    std::string getCachedStatement(const std::string& statementType);

private:
    RWLock statementCacheLock;
    std::map<std::string, std::string> statementCache ZORV_GUARDED_BY(statementCacheLock);
};

} // namespace zorv
