#include "zorvpg/pgConnection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include <libpq-fe.h>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/stringUtil.h"
#include "zorvcommon/trace.h"
#include "zorvdb/cursor.h"
#include "zorvpg/pgCursor.h"
#include "zorvpg/pgDatabase.h"
#include "zorvpg/pgStatementText.h"

namespace zorv {

namespace {

const std::string beginText = "BEGIN";
const std::string commitText = "COMMIT";
const std::string rollbackText = "ROLLBACK";

const char* const uniqueViolation = "23505";

PgCursor& implOf(Cursor& cursor) { return static_cast<PgCursor&>(*cursor.getImplementation()); }

void requireIdentifier(const std::string& name, const char* operation) {
    if (!StringUtil::isPlainIdentifier(name))
        ZORV_LOG_THROW(
            ZorvIncorrectUsageException(std::string(operation) + ": a savepoint name must be a plain identifier"));
}

std::string trimmed(const char* text) {
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

} // namespace

PgConnection::PgConnection(PgDatabase& database, const std::string& name) : database(database), name(name) {
    open();
}

PgConnection::~PgConnection() {
    MutexGuard<Mutex> g(mutex);
    closeLocked(true);
    cursors.clear();
}

pg_conn* PgConnection::handleLocked(const char* operation) const {
    if (conn == nullptr)
        ZORV_LOG_THROW(
            ZorvInvalidStateException("Connection '" + name + "': " + operation + " on a closed connection"));
    return conn;
}

bool PgConnection::inTransactionLocked() const {
    const PGTransactionStatusType s = PQtransactionStatus(conn);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

void PgConnection::failLocked(const pg_result* result, const char* operation, const std::string& statement) {
    // The primary message only: the detail may quote the row's values.
    const char* primary = result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string text = primary != nullptr ? trimmed(primary) : trimmed(PQerrorMessage(conn));
    std::string message = "Connection '" + name + "': " + operation + " failed: " + text;
    if (state != nullptr) message += " (SQLSTATE " + std::string(state) + ")";
    message += " (statement: " + statement + ")";
    if (PQtransactionStatus(conn) == PQTRANS_INERROR) {
        ++aborted;
        message += "; the transaction is aborted until rolled back";
    }
    if (state != nullptr && std::strcmp(state, uniqueViolation) == 0) ZORV_LOG_THROW(ZorvDuplicateKeyException(message));
    ZORV_LOG_THROW(ZorvException(message));
}

PgConnection::Result PgConnection::checkLocked(pg_result* raw, const char* operation, const std::string& statement) {
    Result result(raw, PQclear);
    const ExecStatusType status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return result;
    failLocked(raw, operation, statement);
}

void PgConnection::beginIfNeededLocked() {
    if (autoCommit || PQtransactionStatus(conn) != PQTRANS_IDLE) return;
    checkLocked(PQexec(conn, beginText.c_str()), "begin", beginText);
}

long PgConnection::runLocked(const std::string& statement, const char* operation) {
    if (!PQsendQuery(conn, statement.c_str())) failLocked(nullptr, operation, statement);
    // Every result is collected, so the connection is idle again even when a
    // statement of a script failed; the first failure is raised.
    long changes = 0;
    Result failed(nullptr, PQclear);
    while (PGresult* raw = PQgetResult(conn)) {
        Result result(raw, PQclear);
        const ExecStatusType status = PQresultStatus(raw);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
            if (!failed) failed = std::move(result);
        } else if (!failed && status == PGRES_COMMAND_OK) {
            changes += std::strtol(PQcmdTuples(raw), nullptr, 10);
        }
    }
    if (failed) failLocked(failed.get(), operation, statement);
    return changes;
}

Cursor* PgConnection::takeLocked(const std::string& statement) {
    auto it = idle.find(statement);
    if (it != idle.end() && !it->second.empty()) {
        Cursor* cursor = it->second.back();
        it->second.pop_back();
        --idleCount;
        implOf(*cursor).lent = true;
        cursor->reopen();
        return cursor;
    }
    // Every statement of the text is prepared; all but the last lead it.
    std::vector<std::string> parts = PgStatementText::splitStatements(statement);
    if (parts.empty()) parts.push_back(statement); // the server tells what is wrong with it
    const std::string base = "zorv_" + std::to_string(++nextStatementId);
    std::vector<PgCursor::Prepared> prepared;
    try {
        for (size_t i = 0; i < parts.size(); ++i) {
            PgCursor::Prepared p;
            p.name = i + 1 == parts.size() ? base : base + "_" + std::to_string(i + 1);
            const std::string text = PgStatementText::numberParameters(parts[i], p.parameters);
            checkLocked(PQprepare(conn, p.name.c_str(), text.c_str(), 0, nullptr), "prepare", statement);
            prepared.push_back(std::move(p));
        }
        Result described = checkLocked(PQdescribePrepared(conn, base.c_str()), "describe", statement);
        prepared.pop_back();
        cursors.push_back(std::make_unique<Cursor>(
            std::make_unique<PgCursor>(*this, statement, base, *described, std::move(prepared))));
    } catch (...) {
        for (const PgCursor::Prepared& p : prepared) PQclear(PQexec(conn, ("DEALLOCATE " + p.name).c_str()));
        throw;
    }
    return cursors.back().get();
}

void PgConnection::giveBackLocked(Cursor* cursor) {
    PgCursor& impl = implOf(*cursor);
    impl.lent = false;
    if (impl.isPreparedLocked() && idleCount < maxIdle) {
        if (impl.idleSlot == nullptr) impl.idleSlot = &idle[impl.text]; // map nodes never move
        if (impl.idleSlot->size() < maxIdlePerText) {
            impl.idleSlot->push_back(cursor);
            ++idleCount;
            return;
        }
    }
    eraseLocked(cursor);
}

void PgConnection::eraseLocked(Cursor* cursor) {
    auto it = std::find_if(cursors.begin(), cursors.end(), [cursor](const auto& c) { return c.get() == cursor; });
    if (it == cursors.end()) return;
    PgCursor& impl = implOf(*cursor);
    // The server keeps a prepared statement until the session ends.
    if (conn != nullptr && impl.isPreparedLocked()) {
        PQclear(PQexec(conn, ("DEALLOCATE " + impl.statementName).c_str()));
        for (const PgCursor::Prepared& lead : impl.leads) PQclear(PQexec(conn, ("DEALLOCATE " + lead.name).c_str()));
    }
    std::swap(*it, cursors.back());
    cursors.pop_back();
}

Cursor* PgConnection::sql(const std::string& statement) {
    requireWholeText(name, statement);
    MutexGuard<Mutex> g(mutex);
    handleLocked("sql");
    return takeLocked(statement);
}

void PgConnection::returnCursor(Cursor* cursor) {
    if (cursor == nullptr) return;
    CursorImpl* base = cursor->getImplementation();
    auto* impl = base != nullptr && typeid(*base) == typeid(PgCursor) ? static_cast<PgCursor*>(base) : nullptr;
    if (impl == nullptr || &impl->connection != this)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Connection '" + name + "': cursor of another connection returned"));
    MutexGuard<Mutex> g(mutex);
    if (!impl->lent)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Connection '" + name + "': cursor returned twice: " + impl->text));
    impl->releaseBindings();
    impl->forgetResultLocked();
    giveBackLocked(cursor);
}

void PgConnection::closeAllCursors() {
    MutexGuard<Mutex> g(mutex);
    for (auto& cursor : cursors) {
        PgCursor& impl = implOf(*cursor);
        if (impl.lent) impl.forgetResultLocked();
    }
}

long PgConnection::sqlNonQuery(const std::string& statement) {
    requireWholeText(name, statement);
    MutexGuard<Mutex> g(mutex);
    handleLocked("sqlNonQuery");
    beginIfNeededLocked();
    return runLocked(statement, "sqlNonQuery");
}

Connection& PgConnection::operator<<(const std::string& statement) {
    sqlNonQuery(statement);
    return *this;
}

void PgConnection::endTransactionLocked(const std::string& statement, const char* operation) {
    handleLocked(operation);
    if (!inTransactionLocked()) return;
    const bool wasAborted = PQtransactionStatus(conn) == PQTRANS_INERROR;
    runLocked(statement, operation);
    // COMMIT of an aborted transaction rolls it back and reports success.
    if (wasAborted && statement == commitText)
        ZORV_LOG_THROW(ZorvException("Connection '" + name +
                                     "': commit of a transaction aborted by a failed statement: rolled back"));
}

void PgConnection::commit() {
    MutexGuard<Mutex> g(mutex);
    endTransactionLocked(commitText, "commit");
}

void PgConnection::rollback() {
    MutexGuard<Mutex> g(mutex);
    endTransactionLocked(rollbackText, "rollback");
}

void PgConnection::savepoint(const std::string& savepointName) {
    requireIdentifier(savepointName, "savepoint");
    MutexGuard<Mutex> g(mutex);
    handleLocked("savepoint");
    if (!inTransactionLocked()) runLocked(beginText, "savepoint");
    runLocked("SAVEPOINT " + savepointName, "savepoint");
}

void PgConnection::rollbackToSavepoint(const std::string& savepointName) {
    requireIdentifier(savepointName, "rollbackToSavepoint");
    MutexGuard<Mutex> g(mutex);
    handleLocked("rollbackToSavepoint");
    runLocked("ROLLBACK TO SAVEPOINT " + savepointName, "rollbackToSavepoint");
}

void PgConnection::open() {
    MutexGuard<Mutex> g(mutex);
    if (conn != nullptr) return;
    conn = database.openHandle(name);
    autoCommit = true;
}

void PgConnection::closeLocked(bool warnOpenTransaction) {
    if (conn == nullptr) return;
    if (inTransactionLocked()) {
        if (warnOpenTransaction)
            LogWriter::logWarning("Connection '" + name + "' closed with an open transaction: rolled back");
        try {
            runLocked(rollbackText, "close");
        } catch (const ZorvException& e) {
            // Ending the session below discards the transaction anyway.
            LogWriter::logWarning(e.getMessage());
        }
    }
    for (auto& cursor : cursors) implOf(*cursor).detachLocked();
    // Idle cursors go now; lent ones stay, detached, until given back.
    cursors.erase(std::remove_if(cursors.begin(), cursors.end(), [](const auto& c) { return !implOf(*c).lent; }),
                  cursors.end());
    idle.clear();
    idleCount = 0;
    PQfinish(conn);
    conn = nullptr;
}

void PgConnection::closeWith(bool warnOpenTransaction) {
    MutexGuard<Mutex> g(mutex);
    closeLocked(warnOpenTransaction);
}

void PgConnection::close() { closeWith(true); }
void PgConnection::disconnect() { closeWith(true); }
void PgConnection::abort() { closeWith(false); }

void PgConnection::setAutoCommit(bool on) {
    MutexGuard<Mutex> g(mutex);
    handleLocked("setAutoCommit");
    if (on && !autoCommit) endTransactionLocked(commitText, "setAutoCommit");
    autoCommit = on;
}

bool PgConnection::isAutoCommit() {
    MutexGuard<Mutex> g(mutex);
    return autoCommit;
}

bool PgConnection::isOpened() {
    MutexGuard<Mutex> g(mutex);
    return conn != nullptr;
}

Database& PgConnection::getDatabase() { return database; }

Driver& PgConnection::getDriver() { return database.getDriver(); }

} // namespace zorv
