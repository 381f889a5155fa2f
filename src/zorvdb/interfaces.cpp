// Out-of-line anchors of the database library's interfaces.
#include <atomic>

#include "zorvdb/connection.h"
#include "zorvdb/cursor.h"
#include "zorvdb/cursorGuard.h"
#include "zorvdb/database.h"
#include "zorvdb/driver.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"

namespace zorv {

Connection::Connection() = default;
Connection::~Connection() = default;

// The cursor goes back to the connection whether close succeeds or throws; a failure is rethrown
// only after it is returned.
void Connection::closeAndReturnCursor(Cursor* cursor) {
    try {
        cursor->close();
    } catch (...) {
        returnCursor(cursor);
        throw;
    }
    returnCursor(cursor);
}

namespace {
// The call-by-call run of selectOne and executeOne: `finish(cursor)` after
// the execution gives the result.
template <class Finish>
auto runWhole(Connection& conn, const std::string& statement, Connection::CursorBinder bind, void* context,
              Finish finish) {
    // If bind, execute or the finisher throws, cur.finish() is skipped and the cursor is left to
    // the guard's destruction.
    CursorGuard cur(conn, statement);
    bind(context, *cur);
    cur->execute();
    // The result is read before cur.finish(), while the cursor still holds the execution.
    const auto result = finish(*cur);
    cur.finish();
    return result;
}
} // namespace

bool Connection::selectOne(const std::string& statement, CursorBinder bind, void* context) {
    // Only the first row is fetched, so the result tells whether the statement yields at least one
    // row.
    return runWhole(*this, statement, bind, context, [](Cursor& cur) { return cur.fetchNext(); });
}

long Connection::executeOne(const std::string& statement, CursorBinder bind, void* context) {
    return runWhole(*this, statement, bind, context, [](Cursor& cur) { return cur.getAffectedRows(); });
}

void Connection::requireWholeText(const std::string& connectionName, const std::string& statement) {
    // Only the first NUL is reported: for "ab\0cd" the offset is 2 and the text shown is "ab".
    const size_t nul = statement.find('\0');
    if (nul != std::string::npos)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Connection '" + connectionName + "': the statement text holds a "
                                                   "NUL character at offset " + std::to_string(nul) + ": " +
                                                   statement.substr(0, nul)));
}
Database::Database() = default;
Database::~Database() = default;
Driver::Driver() : serial([] {
    // From 1: 0 is left to name no driver.
    static std::atomic<unsigned long long> next{1};
    // Only uniqueness matters, so relaxed order suffices; the first driver built gets 1, the next
    // 2.
    return next.fetch_add(1, std::memory_order_relaxed);
}()) {}
Driver::~Driver() = default;

size_t Driver::nextFeatureSlot() {
    static std::atomic<size_t> next{0};
    // Each feature interface draws once through featureSlot's static, so the first interface used
    // gets 0, the next 1, and a driver's table grows to the highest slot it sets plus one.
    return next.fetch_add(1, std::memory_order_relaxed);
}

} // namespace zorv
