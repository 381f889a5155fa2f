/*
 * Gives a guard's cursor back through the connection's closeAndReturnCursor, at most once; the
 * destructor logs a std::exception rather than throwing it.
 */
#include "zorvdb/cursorGuard.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"

namespace zorv {

void CursorGuard::closeAndReturn(Connection& conn, Cursor* cursor) { conn.closeAndReturnCursor(cursor); }

void CursorGuard::finish() {
    if (cur == nullptr) return;
    Cursor* c = cur;
    // Cleared first, so a failed close is not retried by the destructor.
    cur = nullptr;
    closeAndReturn(conn, c);
}

CursorGuard::~CursorGuard() {
    try {
        finish();
    } catch (const std::exception& e) {
        LogWriter::logError(std::string("Closing a cursor failed: ") + e.what());
    }
}

} // namespace zorv
