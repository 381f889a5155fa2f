#include "zorvdb/cursorGuard.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"

namespace zorv {

void CursorGuard::finish() {
    if (cur == nullptr) return;
    Cursor* c = cur;
    cur = nullptr;
    try {
        c->close();
    } catch (...) {
        conn.returnCursor(c);
        throw;
    }
    conn.returnCursor(c);
}

CursorGuard::~CursorGuard() {
    try {
        finish();
    } catch (const std::exception& e) {
        LogWriter::logError(std::string("Closing a cursor failed: ") + e.what());
    }
}

} // namespace zorv
