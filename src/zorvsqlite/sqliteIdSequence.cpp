#include "zorvsqlite/sqliteIdSequence.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvsqlite/sqliteConnection.h"

namespace zorv {

unsigned long SqliteIdSequence::nextValue(Connection& conn, Sequence sequence) const {
    auto* sqlite = dynamic_cast<SqliteConnection*>(conn.getBasicConnection());
    if (sqlite == nullptr)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Ids of an SQLite database are drawn on its own connections"));
    return static_cast<unsigned long>(sqlite->nextId(sequence));
}

} // namespace zorv
