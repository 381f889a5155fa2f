#include "zorvsqlite/sqliteConnection.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <typeinfo>

#include <sqlite3.h>

#include "zorv/feature/idSequenceFeature.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/stringUtil.h"
#include "zorvcommon/trace.h"
#include "zorvdb/cursor.h"
#include "zorvsql/sqlLog.h"
#include "zorvsqlite/sqliteCursor.h"
#include "zorvsqlite/sqliteDatabase.h"
#include "zorvsqlite/sqliteSqlBuilder.h"

namespace zorv {

namespace {

const std::string beginText = "BEGIN IMMEDIATE";
const std::string beginReadText = "BEGIN DEFERRED";
const std::string lostPrefix = "The transaction was rolled back by the database: ";

SqliteCursor& implOf(Cursor& cursor) { return static_cast<SqliteCursor&>(*cursor.getImplementation()); }

// The text past blanks and comments (and, with `separators`, semicolons);
// null at a comment left open, which SQLite itself refuses.
const char* pastBlanks(const char* text, bool separators) {
    for (;;) {
        if ((separators && *text == ';') || *text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') {
            ++text;
        } else if (text[0] == '-' && text[1] == '-') {
            while (*text != '\0' && *text != '\n') ++text;
        } else if (text[0] == '/' && text[1] == '*') {
            const char* end = std::strstr(text + 2, "*/");
            if (end == nullptr) return nullptr;
            text = end + 2;
        } else {
            return text;
        }
    }
}

// Only separators, blanks and comments left: no further statement.
bool isBlank(const char* text) {
    const char* rest = pastBlanks(text, true);
    return rest != nullptr && *rest == '\0';
}

// Whether the statement begins with `keyword` (case aside). A statement of
// a script starts where the last one ended, often with a comment.
bool startsWith(sqlite3_stmt* stmt, const char* keyword) {
    const char* text = pastBlanks(sqlite3_sql(stmt), false);
    return text != nullptr && sqlite3_strnicmp(text, keyword, static_cast<int>(std::strlen(keyword))) == 0;
}

// BEGIN IMMEDIATE and EXCLUSIVE count as writing statements, yet must not
// be preceded by another BEGIN.
bool isBegin(sqlite3_stmt* stmt) { return startsWith(stmt, "BEGIN"); }

// Another connection holding a table lock of SQLite's shared cache (a
// process may turn that cache on for every database it opens) makes SQLite
// answer SQLITE_LOCKED_SHAREDCACHE, which no busy handler waits for: wait
// here, with a growing pause, up to the busy timeout.
class SharedCacheWait {
public:
    explicit SharedCacheWait(const SqliteDatabase& database) : timeoutMs(database.getBusyTimeout()) {}
    bool again(int rc) {
        if (rc != SQLITE_LOCKED_SHAREDCACHE) return false;
        const auto now = std::chrono::steady_clock::now();
        if (pauses == 0) start = now;
        else if (now - start > std::chrono::milliseconds(timeoutMs)) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(std::min(50L << std::min(pauses, 7), 5000L)));
        ++pauses;
        return true;
    }

private:
    const int timeoutMs;
    std::chrono::steady_clock::time_point start;
    int pauses = 0;
};

// The first column of a pragma's answer as text; empty when it fails. Run
// for the connection `name`.
std::string pragmaAnswer(sqlite3* db, const std::string& name, const char* pragma) {
    SqlLog::runs(name, pragma);
    sqlite3_stmt* stmt = nullptr;
    std::string answer;
    if (sqlite3_prepare_v2(db, pragma, -1, &stmt, nullptr) == SQLITE_OK && stmt != nullptr &&
        sqlite3_step(stmt) == SQLITE_ROW)
        if (const unsigned char* text = sqlite3_column_text(stmt, 0)) answer = reinterpret_cast<const char*>(text);
    sqlite3_finalize(stmt);
    return answer;
}

// Sets a pragma for the connection `name`; true when SQLite took it.
bool setPragma(sqlite3* db, const std::string& name, const char* pragma) {
    SqlLog::runs(name, pragma);
    return sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) == SQLITE_OK;
}

} // namespace

// Id draws that commit on their own skip the wait for the disk in a WAL
// file (synchronous NORMAL for their commit, the handle's level put back
// after). That loses nothing a crash would need: WAL frames reach the disk
// in order, so a row that uses a drawn id becomes durable only with a later
// synced commit, which makes the draw durable too; a draw lost with the
// power was used by no row that survived. Elsewhere (memory, a rollback
// journal, a level already at NORMAL or below, an open transaction) nothing
// changes.
class SqliteConnection::QuickDrawCommits {
public:
    explicit QuickDrawCommits(SqliteConnection& c) : connection(c) {
        sqlite3* db = c.db;
        if (!c.keepsReads || !sqlite3_get_autocommit(db)) return;
        if (sqlite3_stricmp(pragmaAnswer(db, c.name, "PRAGMA journal_mode").c_str(), "wal") != 0) return;
        const std::string level = pragmaAnswer(db, c.name, "PRAGMA synchronous");
        if (level.empty() || std::atoi(level.c_str()) <= 1) return; // NORMAL or OFF already
        if (!setPragma(db, c.name, "PRAGMA synchronous=NORMAL")) return;
        restore = "PRAGMA synchronous=" + level;
    }
    ~QuickDrawCommits() {
        if (restore.empty() || connection.db == nullptr) return;
        if (!setPragma(connection.db, connection.name, restore.c_str()))
            LogWriter::logError("Connection '" + connection.name + "': could not put back the synchronous level (" +
                                restore + "): " + sqlite3_errmsg(connection.db));
    }
    QuickDrawCommits(const QuickDrawCommits&) = delete;
    QuickDrawCommits& operator=(const QuickDrawCommits&) = delete;

private:
    SqliteConnection& connection;
    std::string restore; // the statement that puts the level back; empty when unchanged
};

SqliteConnection::SqliteConnection(SqliteDatabase& database, const std::string& name)
    : SqlConnection(database, database.getLink(), name), sqliteDatabase(database),
      keepsReads(!database.isMemory()), idBlocks(database.getIdMarks()) {
    open(); // a failure lets the base detach from the link
}

SqliteConnection::~SqliteConnection() { endForDestruction(); }

void SqliteConnection::usableLocked(const char* operation) const {
    if (db != nullptr && lostReason.empty() && !writeUnitClosed && !endedByStatementLocked()) return; // every statement asks
    SqlConnection::usableLocked(operation);
    if (!lostReason.empty()) ZORV_LOG_THROW(ZorvException(lostReason));
}

bool SqliteConnection::inTransactionLocked() const { return sqlite3_get_autocommit(db) == 0; }

bool SqliteConnection::openTransactionLocked() {
    // A savepoint outside a transaction would open a deferred one; open it
    // for writing like any other transaction here.
    leaveReadTransactionLocked();
    if (inTransactionLocked()) return false;
    beginLocked();
    return true;
}

void SqliteConnection::failLocked(int rc, const char* operation, const std::string& statement,
                                  sqlite3_stmt* reset) {
    // Statement texts carry no values, and neither do SQLite's messages.
    std::string message = "Connection '" + name + "': " + operation + " failed: " + sqlite3_errmsg(db) +
                          " (statement: " + statement + ")";
    if ((rc & 0xff) == SQLITE_READONLY)
        message = "The database " + sqliteDatabase.getPath() + " is read-only" +
                  (sqliteDatabase.isReadOnly() ? " for this process" : "") + ": " + message;
    lastFailure = rc;
    if (reset != nullptr) sqlite3_reset(reset);
    if (readTransaction && sqlite3_get_autocommit(db)) {
        // Only the read transaction went: nothing was written in it, so the
        // application lost nothing.
        readTransaction = false;
        inTransaction = false;
    } else if (inTransaction && sqlite3_get_autocommit(db) && writeUnit == UNIT_OWN_TRANSACTION) {
        // Only a write unit's own transaction went: the write failed, the
        // application had no transaction to lose.
        inTransaction = false;
    } else if (inTransaction && sqlite3_get_autocommit(db)) {
        // SQLite rolled the whole transaction back: what the application
        // runs next must not land in a new transaction of its own.
        inTransaction = false;
        lostReason = lostPrefix + message;
        transactionsLost.fetch_add(1, std::memory_order_acq_rel);
        LogWriter::logWarning("Connection '" + name + "': the database rolled the transaction back");
        ZORV_LOG_THROW(ZorvException(lostReason));
    }
    if (rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE)
        ZORV_LOG_THROW(ZorvDuplicateKeyException(message));
    ZORV_LOG_THROW(ZorvException(message));
}

void SqliteConnection::noteTransactionLocked() {
    inTransaction = !sqlite3_get_autocommit(db);
    if (inTransaction) return;
    readTransaction = false; // a COMMIT or ROLLBACK run as plain SQL
    // Here, statement by statement: a script may open another after it.
    noteWatchedEndLocked();
}

sqlite3_stmt* SqliteConnection::prepareStatementLocked(const char* text, int bytes, const char** tail,
                                                       unsigned int flags, const std::string& statement) {
    SharedCacheWait wait(sqliteDatabase);
    sqlite3_stmt* stmt = nullptr;
    int rc;
    do {
        rc = sqlite3_prepare_v3(db, text, bytes, flags, &stmt, tail);
    } while (rc != SQLITE_OK && wait.again(rc));
    if (rc != SQLITE_OK) failLocked(rc, "prepare", statement);
    return stmt;
}

int SqliteConnection::stepLocked(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    // The wait is set up only when a step met the shared cache's lock.
    if (rc != SQLITE_LOCKED_SHAREDCACHE) return rc;
    SharedCacheWait wait(sqliteDatabase);
    while (wait.again(rc)) {
        sqlite3_reset(stmt);
        rc = sqlite3_step(stmt);
    }
    return rc;
}

void SqliteConnection::beginLocked() {
    // Ids drawn now are committed before the transaction starts, so its
    // rollback cannot take them back.
    topUpIdsLocked();
    runLocked(beginText, "begin");
    connectionOpensTransactionLocked();
}

void SqliteConnection::lockForLoadLocked(bool nowait, const std::string& statement) {
    // An open transaction other than the connection's read transaction
    // either holds the lock already (a write transaction) or is a read
    // transaction the application began itself (BEGIN DEFERRED), which
    // cannot take the lock without writing: the select runs as it is. (The
    // read transaction never writes: a write ends it first.)
    if (!readTransaction && !sqlite3_get_autocommit(db)) return;
    leaveReadTransactionLocked();
    if (!sqlite3_get_autocommit(db)) return;
    struct BusyTimeout {
        sqlite3* db;
        int restore;
        bool changed;
        ~BusyTimeout() {
            if (changed) sqlite3_busy_timeout(db, restore);
        }
    } timeout{db, busyTimeout, nowait};
    if (nowait) sqlite3_busy_timeout(db, 0);
    // Only a failure of this begin may decide below, not an earlier one.
    lastFailure = 0;
    try {
        beginLocked();
    } catch (const ZorvException&) {
        // The failure's own code: what ran after it (putting a setting
        // back) may have changed the handle's.
        const int code = lastFailure & 0xff;
        if (code != SQLITE_BUSY && code != SQLITE_LOCKED) throw;
        ZORV_LOG_THROW(ZorvException("The object is locked: another connection holds the database's write lock "
                                     "(connection '" + name + "', statement: " + statement + ")"));
    }
    // With auto-commit on no transaction keeps the lock: the load only
    // waited for (or failed on) another connection's write transaction.
    if (autoCommit) endTransactionLocked(commitText, "lock");
}

int SqliteConnection::idBlockSizeLocked() const {
    const long long size = static_cast<long long>(IdSequenceFeature::blockSize(sqliteDatabase.getDriver())) * drawGrowth;
    return static_cast<int>(std::min<long long>(size, std::numeric_limits<int>::max()));
}

void SqliteConnection::drawIdsLocked(int sequence, int blockSize) {
    static const std::string text = SqliteSqlBuilder::drawBlockStatement();
    static const char* const sequenceNames[SqliteIdBlocks::SEQUENCES] = {"oid", "serial"};
    // Runs on the handle directly: with no transaction open it commits on
    // its own, whatever the auto-commit setting. The statement stays
    // prepared for the next draw (preparing it cost as much as the draw).
    if (drawStatement == nullptr) {
        drawStatement = prepareStatementLocked(text.c_str(), static_cast<int>(text.size() + 1), nullptr,
                                               SQLITE_PREPARE_PERSISTENT, text);
        SqlLog::prepares(name, text);
    }
    sqlite3_stmt* stmt = drawStatement;
    for (;;) {
        const struct Draw {
            unsigned long long floor;
            int blockSize;
            const char* sequence;
        } draw{idBlocks.floor(sequence), blockSize, sequenceNames[sequence]};
        sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(draw.floor));
        sqlite3_bind_int(stmt, 2, draw.blockSize);
        sqlite3_bind_text(stmt, 3, draw.sequence, -1, SQLITE_STATIC);
        SqlLog::runs(name, text, [](const void* context, SqlLog::Values& out) {
            const Draw& d = *static_cast<const Draw*>(context);
            out.integer(static_cast<long long>(d.floor));
            out.integer(d.blockSize);
            out.text(d.sequence, std::strlen(d.sequence));
        }, &draw);
        int rc = stepLocked(stmt);
        if (rc == SQLITE_DONE) {
            sqlite3_reset(stmt);
            ZORV_LOG_THROW(ZorvInvalidStateException(std::string("The id sequence '") + sequenceNames[sequence] +
                                                     "' is missing from its table"));
        }
        if (rc != SQLITE_ROW) failLocked(rc, "drawing ids", text, stmt);
        const sqlite3_int64 last = sqlite3_column_int64(stmt, 0);
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) failLocked(rc, "drawing ids", text, stmt);
        sqlite3_reset(stmt);
        if (idBlocks.add(sequence, static_cast<unsigned long long>(last), blockSize)) return;
    }
}

void SqliteConnection::topUpIdsLocked() {
    if (!idBlocks.drawsHere()) return; // this process hands out no ids here
    const int blockSize = idBlockSizeLocked();
    bool low[SqliteIdBlocks::SEQUENCES];
    bool any = false;
    for (int s = 0; s < SqliteIdBlocks::SEQUENCES; ++s) any |= low[s] = idBlocks.low(s, blockSize);
    if (!any) return;
    QuickDrawCommits quick(*this);
    // Only a failure of this draw may decide below, not an earlier one (a
    // draw can also fail without a SQLite error: a sequence's row missing).
    lastFailure = 0;
    try {
        for (int s = 0; s < SqliteIdBlocks::SEQUENCES; ++s)
            if (low[s]) drawIdsLocked(s, blockSize);
    } catch (const ZorvException& e) {
        // A top-up only keeps ids at hand. Where it cannot draw (the id
        // table dropped, the file kept for other data) the transaction
        // begins all the same, and an id needed in it is drawn there, whose
        // failure then tells. A lock another connection holds would keep
        // the BEGIN out as well: that failure stands.
        const int code = lastFailure & 0xff;
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) throw;
        ZORV_DEBUGLOG("Connection '" + name + "': ids not topped up: " + e.getMessage());
    }
}

unsigned long long SqliteConnection::nextId(int sequence) {
    MutexGuard<Mutex> g(mutex);
    readyLocked("nextId");
    return nextIdLocked(sequence);
}

// Not checked (ZORV_NO_THREAD_SAFETY_ANALYSIS): the binder's hold of the
// mutex is the lending call's, which the analysis cannot see from here.
unsigned long long SqliteConnection::nextIdWhileBinding(SqliteCursor& cursor,
                                                         int sequence) ZORV_NO_THREAD_SAFETY_ANALYSIS {
    SqliteConnection& connection = cursor.sqlite();
    if (!cursor.bindingUnderLock) return connection.nextId(sequence);
    return connection.nextIdLocked(sequence);
}

void SqliteConnection::nextIds(unsigned long long (&values)[SqliteIdBlocks::SEQUENCES]) {
    MutexGuard<Mutex> g(mutex);
    readyLocked("nextId");
    for (int s = 0; s < SqliteIdBlocks::SEQUENCES; ++s) values[s] = nextIdLocked(s);
}

bool SqliteConnection::nextIdsAtHand(unsigned long long (&values)[SqliteIdBlocks::SEQUENCES]) {
    MutexGuard<Mutex> g(mutex);
    readyLocked("nextId");
    for (int s = 0; s < SqliteIdBlocks::SEQUENCES; ++s)
        if (!idBlocks.hasLeft(s)) return false;
    for (int s = 0; s < SqliteIdBlocks::SEQUENCES; ++s) values[s] = idBlocks.take(s);
    return true;
}

unsigned long long SqliteConnection::nextIdLocked(int sequence) {
    unsigned long long value = idBlocks.take(sequence);
    if (value == 0) {
        // The read transaction holds nothing, and the draw must not join it:
        // a rollback would take the draw back, and once another connection
        // committed since the reads began, SQLite refuses the draw there.
        leaveReadTransactionLocked();
        // A transaction that outgrows what its top-up left draws inside
        // itself, which costs about as much as two inserts and leaves the
        // window SqliteIdBlocks describes: draw larger blocks from now on.
        if (inTransactionLocked() && drawGrowth < maxDrawGrowth) drawGrowth *= 2;
        QuickDrawCommits quick(*this);
        drawIdsLocked(sequence, idBlockSizeLocked());
        value = idBlocks.take(sequence);
    }
    return value;
}

bool SqliteConnection::controlInReadTransactionLocked(sqlite3_stmt* stmt) {
    const bool savepoint = startsWith(stmt, "SAVEPOINT");
    if (!savepoint && !isBegin(stmt)) return false;
    leaveReadTransactionLocked();
    if (savepoint) beginLocked();
    return true;
}

void SqliteConnection::beginIfWritingSlowLocked(sqlite3_stmt* stmt, bool readOnly) {
    if (controlAfterReadsLocked(stmt) || autoCommit || readOnly) return;
    leaveReadTransactionLocked(); // also before the application's own BEGIN
    if (!sqlite3_get_autocommit(db) || isBegin(stmt)) return;
    beginLocked();
}

void SqliteConnection::beginIfReadingSlowLocked(sqlite3_stmt* stmt) {
    // Transaction control (COMMIT, SAVEPOINT ...) also counts as read-only
    // but returns no columns; it must meet the state the application left.
    if (controlAfterReadsLocked(stmt) || autoCommit || !keepsReads || !sqlite3_get_autocommit(db) ||
        sqlite3_column_count(stmt) == 0)
        return;
    runLocked(beginReadText, "begin");
    readTransaction = true;
    inTransaction = true;
}

void SqliteConnection::leaveReadTransactionLocked() {
    if (!readTransaction) return;
    endTransactionLocked(commitText, "ending the read transaction");
}

long SqliteConnection::changesSinceLocked(long long totalChangesBefore) const {
    // sqlite3_changes keeps the count of the last INSERT/UPDATE/DELETE, even
    // after other kinds of statements; the total tells whether this one changed
    // anything.
    return sqlite3_total_changes64(db) != totalChangesBefore ? static_cast<long>(sqlite3_changes64(db)) : 0;
}

long SqliteConnection::runStatementLocked(sqlite3_stmt* stmt, const std::string& statement, const char* operation) {
    beginIfWritingLocked(stmt, sqlite3_stmt_readonly(stmt) != 0);
    SqlLog::runs(name, sqlite3_sql(stmt)); // one statement of a script, not all of it
    const long long before = sqlite3_total_changes64(db);
    int rc = stepLocked(stmt);
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) failLocked(rc, operation, statement, stmt);
    const long changes = changesSinceLocked(before);
    sqlite3_reset(stmt);
    noteTransactionLocked();
    return changes;
}

long SqliteConnection::runScriptLocked(const std::string& script, const char* operation) {
    long changes = 0;
    const char* rest = script.c_str();
    const char* const end = rest + script.size();
    while (rest < end) {
        sqlite3_stmt* raw = prepareStatementLocked(rest, static_cast<int>(end - rest), &rest, 0, script);
        if (raw == nullptr) break; // only comments or blanks left
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
        changes += runStatementLocked(stmt.get(), script, operation);
    }
    return changes;
}

long SqliteConnection::runLocked(const std::string& statement, const char* operation) {
    Cursor* cursor = takeLocked(statement);
    if (cursor == nullptr) return runScriptLocked(statement, operation);
    long changes = 0;
    try {
        changes = runStatementLocked(implOf(*cursor).stmt, statement, operation);
    } catch (...) {
        giveBackLocked(cursor);
        throw;
    }
    giveBackLocked(cursor);
    return changes;
}

std::unique_ptr<SqlCursor> SqliteConnection::prepareLocked(const std::string& statement) {
    const char* tail = nullptr;
    sqlite3_stmt* stmt = prepareStatementLocked(statement.c_str(), static_cast<int>(statement.size() + 1), &tail,
                                                SQLITE_PREPARE_PERSISTENT, statement);
    // Owned here until the cursor stands: a cursor that fails to build
    // (out of memory) runs no destructor, and the handle would keep the
    // database from closing.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
    if (stmt == nullptr || !isBlank(tail)) return nullptr;
    auto cursor = std::make_unique<SqliteCursor>(*this, statement, stmt);
    owned.release(); // the cursor finalizes it
    return cursor;
}

void SqliteConnection::endTransactionLocked(const std::string& statement, const char* operation) {
    requireOpenLocked(operation);
    if (sqlite3_get_autocommit(db)) return; // no open transaction
    runLocked(statement, operation);
    inTransaction = false;
    readTransaction = false;
}

void SqliteConnection::endWriteUnit(bool success) {
    // A unit its writer undoes has nothing to run at its end.
    if (endWriteUnitWithoutHold()) return;
    MutexGuard<Mutex> g(mutex);
    if (endClosedWriteUnitLocked(success)) return;
    const WriteUnit unit = writeUnit;
    writeUnit = UNIT_NONE;
    // Nothing brackets the write: its writer undid a failure itself.
    if (unit == UNIT_BY_WRITER) return;
    // The transaction went with a failure: nothing is left to keep or undo.
    if (unit == UNIT_NONE || db == nullptr || sqlite3_get_autocommit(db)) {
        if (unit == UNIT_OWN_TRANSACTION) inTransaction = false;
        if (success && unit != UNIT_NONE && db != nullptr)
            ZORV_LOG_THROW(ZorvException("Connection '" + name + "': the write's transaction ended before it"));
        return;
    }
    try {
        if (unit == UNIT_OWN_TRANSACTION) {
            endTransactionLocked(success ? commitText : rollbackText, "write");
            return;
        }
        if (!success) runLocked(writeUnitRollback, "write");
        runLocked(writeUnitRelease, "write");
    } catch (...) {
        if (!success || sqlite3_get_autocommit(db)) throw;
        // Keeping the write failed: undo it rather than leave half of it.
        try {
            if (unit == UNIT_OWN_TRANSACTION) {
                endTransactionLocked(rollbackText, "write");
            } else {
                runLocked(writeUnitRollback, "write");
                runLocked(writeUnitRelease, "write");
            }
        } catch (const ZorvException& e) {
            LogWriter::logWarning(e.getMessage());
        }
        throw;
    }
}

void SqliteConnection::abandonTransaction(const std::string& reason) {
    MutexGuard<Mutex> g(mutex);
    // Closed, or the transaction went already (the database ended it, and
    // the failure that told so recorded it): nothing half-written is left.
    if (db == nullptr || sqlite3_get_autocommit(db)) return;
    // Recorded first: should the rollback fail too, commit is still refused
    // until the application rolls back.
    lostReason = "The transaction was rolled back: connection '" + name + "': " + reason;
    transactionsLost.fetch_add(1, std::memory_order_acq_rel);
    LogWriter::logWarning(lostReason);
    try {
        runLocked(rollbackText, "rollback");
    } catch (const ZorvException& e) {
        LogWriter::logWarning(e.getMessage());
    }
    inTransaction = !sqlite3_get_autocommit(db);
    readTransaction = false;
}

void SqliteConnection::openHandleLocked() {
    busyTimeout = sqliteDatabase.getBusyTimeout();
    db = sqliteDatabase.openHandle();
    writeUnit = UNIT_NONE;
    inTransaction = false;
    readTransaction = false;
    lostReason.clear();
}

void SqliteConnection::closeHandleLocked() {
    sqlite3_finalize(drawStatement);
    drawStatement = nullptr;
    sqlite3_close_v2(db);
    db = nullptr;
    inTransaction = false;
    readTransaction = false;
    lostReason.clear();
}

} // namespace zorv
