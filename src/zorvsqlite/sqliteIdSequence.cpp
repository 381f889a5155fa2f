/*
 * Adapts the IdSequenceFeature calls to a SqliteConnection's id blocks. Each call finds the SQLite
 * connection behind the given connection or cursor and hands the draw to it. Values come back as
 * unsigned long long and are narrowed to unsigned long with static_cast.
 */
#include "zorvsqlite/sqliteIdSequence.h"

#include <typeinfo>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"
#include "zorvdb/cursor.h"
#include "zorvsqlite/sqliteConnection.h"
#include "zorvsqlite/sqliteCursor.h"

namespace zorv {

SqliteConnection& SqliteIdSequence::sqliteOf(Connection& conn) {
    Connection* basic = conn.getBasicConnection();
    // Most often exactly the driver's own connection, known without
    // searching the hierarchy.
    if (basic != nullptr && typeid(*basic) == typeid(SqliteConnection)) return static_cast<SqliteConnection&>(*basic);
    // Any other type deriving from SqliteConnection is accepted here. A null basic connection also
    // reaches this line, and since dynamic_cast of null yields null, it throws below.
    auto* sqlite = dynamic_cast<SqliteConnection*>(basic);
    if (sqlite == nullptr)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Ids of an SQLite database are drawn on its own connections"));
    return *sqlite;
}

unsigned long SqliteIdSequence::nextValue(Connection& conn, Sequence sequence) const {
    return static_cast<unsigned long>(sqliteOf(conn).nextId(sequence));
}

unsigned long SqliteIdSequence::nextValueWhileBinding(Cursor& cursor, Sequence sequence) const {
    CursorImpl* impl = cursor.getImplementation();
    // Unlike sqliteOf, only an exact SqliteCursor is accepted, and a null implementation throws as
    // well.
    if (impl == nullptr || typeid(*impl) != typeid(SqliteCursor))
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Ids of an SQLite database are drawn on its own connections"));
    return static_cast<unsigned long>(SqliteConnection::nextIdWhileBinding(static_cast<SqliteCursor&>(*impl), sequence));
}

void SqliteIdSequence::nextValues(Connection& conn, unsigned long& objectId, unsigned long& serialId) const {
    // One slot per sequence, indexed by OBJECT_ID and SERIAL_ID.
    unsigned long long ids[2];
    sqliteOf(conn).nextIds(ids);
    objectId = static_cast<unsigned long>(ids[OBJECT_ID]);
    serialId = static_cast<unsigned long>(ids[SERIAL_ID]);
}

bool SqliteIdSequence::nextValuesAtHand(Connection& conn, unsigned long& objectId, unsigned long& serialId) const {
    unsigned long long ids[2];
    // On false neither out parameter is written, so the caller's variables keep their values.
    if (!sqliteOf(conn).nextIdsAtHand(ids)) return false;
    objectId = static_cast<unsigned long>(ids[OBJECT_ID]);
    serialId = static_cast<unsigned long>(ids[SERIAL_ID]);
    return true;
}

} // namespace zorv
