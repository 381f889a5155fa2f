// Opens a cursor on a connection and closes it and gives it back when the
// scope ends, on every path, failures included. A failure while closing is
// logged, never thrown from the destructor; call finish() to close on the
// normal path and let such a failure propagate.
#pragma once

#include <string>

#include "zorvdb/connection.h"
#include "zorvdb/cursor.h"

namespace zorv {

class CursorGuard {
public:
    CursorGuard(Connection& connection, const std::string& statement)
        : conn(connection), cur(connection.sql(statement)) {}
    ~CursorGuard();
    CursorGuard(const CursorGuard&) = delete;
    CursorGuard& operator=(const CursorGuard&) = delete;

    Cursor* operator->() const { return cur; }
    Cursor& operator*() const { return *cur; }
    Cursor* get() const { return cur; }

    // Closes the cursor and gives it back now.
    void finish();
    // Closes a cursor and gives it back to conn, also when closing fails.
    static void closeAndReturn(Connection& conn, Cursor* cursor);

private:
    Connection& conn;
    Cursor* cur; // null once given back
};

} // namespace zorv
