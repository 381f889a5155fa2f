#include "zorvpg/pgConnection.h"

#include <algorithm>
#include <cctype>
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
#include "zorvsql/sqlLog.h"

namespace zorv {

namespace {

const std::string beginText = "BEGIN";
const std::string deallocateSavepoint = "SAVEPOINT zorv_deallocate";
const std::string deallocateRelease = "RELEASE SAVEPOINT zorv_deallocate";

const char* const uniqueViolation = "23505";


// Whether the text begins with BEGIN or START (TRANSACTION), case aside,
// also after comments (a script's statement often starts with one).
bool isBegin(const std::string& statement) {
    const std::vector<std::string> words = PgStatementText::leadingWords(statement, 1);
    return !words.empty() && (words[0] == "BEGIN" || words[0] == "START");
}

std::string trimmed(const char* text) {
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

} // namespace

PgConnection::PgConnection(PgDatabase& database, const std::string& name)
    : SqlConnection(database, database.getLink(), name), pgDatabase(database) {
    open(); // a failure lets the base detach from the link
}

PgConnection::~PgConnection() { endForDestruction(); }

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
    // Inside a write unit the unit's end undoes the failure (or counts it,
    // when it cannot).
    if (writeUnit == UNIT_NONE) {
        if (PQstatus(conn) == CONNECTION_BAD && transactionOpen) {
            ++aborted;
            message += "; the transaction is lost with the connection";
        } else if (PQtransactionStatus(conn) == PQTRANS_INERROR) {
            ++aborted;
            message += "; the transaction is aborted until rolled back";
        } else if (transactionOpen && PQtransactionStatus(conn) == PQTRANS_IDLE) {
            // A refused COMMIT (a deferred constraint, a serialization
            // failure) rolled the whole transaction back.
            ++aborted;
            message += "; the transaction is rolled back";
        }
    }
    noteTransactionLocked(); // so neither is counted again
    if (state != nullptr && std::strcmp(state, uniqueViolation) == 0) ZORV_LOG_THROW(ZorvDuplicateKeyException(message));
    ZORV_LOG_THROW(ZorvException(message));
}

void PgConnection::noteTransactionLocked() {
    // An aborted transaction was counted when it failed; a lost connection
    // answers PQTRANS_UNKNOWN.
    transactionOpen = PQtransactionStatus(conn) == PQTRANS_INTRANS;
}

PgConnection::Result PgConnection::checkLocked(pg_result* raw, const char* operation, const std::string& statement) {
    Result result(raw, PQclear);
    const ExecStatusType status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
        noteTransactionLocked();
        return result;
    }
    failLocked(raw, operation, statement);
}

bool PgConnection::beginWantedLocked(const std::string& statement) {
    if (!deallocateLater.empty()) deallocateLaterLocked();
    return !autoCommit && PQtransactionStatus(conn) == PQTRANS_IDLE && !isBegin(statement);
}

void PgConnection::beginIfNeededLocked(const std::string& statement) {
    if (!beginWantedLocked(statement)) return;
    SqlLog::runs(name, beginText);
    ++roundTrips;
    checkLocked(PQexec(conn, beginText.c_str()), "begin", beginText);
    connectionOpensTransactionLocked();
}

bool PgConnection::endCopyLocked(int status) {
    if (status == PGRES_COPY_IN) {
        // Failed from this side: the server reports it, and an open
        // transaction is aborted as by any failed statement.
        PQputCopyEnd(conn, "COPY from the client is not supported");
    } else if (status == PGRES_COPY_OUT) {
        // Read to its end and dropped.
        char* buffer = nullptr;
        while (PQgetCopyData(conn, &buffer, 0) > 0) PQfreemem(buffer);
    } else {
        return false;
    }
    return true;
}

void PgConnection::refuseCopyLocked(const char* operation, const std::string& statement) {
    noteTransactionLocked();
    ZORV_LOG_THROW(ZorvException("Connection '" + name + "': " + operation +
                                 " failed: COPY to or from the client is not supported (statement: " + statement +
                                 ")"));
}

long PgConnection::rowsWritten(pg_result* result) {
    // A write that returns rows (RETURNING) reports its count as any other;
    // CREATE TABLE AS, a read, counts none.
    const char* command = PQcmdStatus(result);
    const bool writes = std::strncmp(command, "INSERT", 6) == 0 || std::strncmp(command, "UPDATE", 6) == 0 ||
                        std::strncmp(command, "DELETE", 6) == 0 || std::strncmp(command, "MERGE", 5) == 0;
    return writes ? std::strtol(PQcmdTuples(result), nullptr, 10) : 0;
}

PgConnection::Ending PgConnection::endingOf(const pg_result* result) {
    if (PQresultStatus(result) != PGRES_COMMAND_OK) return Ending::NONE;
    const char* tag = PQcmdStatus(const_cast<pg_result*>(result));
    if (std::strcmp(tag, "COMMIT") == 0 || std::strcmp(tag, "PREPARE TRANSACTION") == 0) return Ending::ENDS;
    return std::strcmp(tag, "ROLLBACK") == 0 ? Ending::ROLLBACK_TAG : Ending::NONE;
}

bool PgConnection::rollsBackToSavepoint(const std::string& statement) {
    const std::vector<std::string> words = PgStatementText::leadingWords(statement, 3);
    if (words.empty() || words[0] != "ROLLBACK") return false;
    const size_t to = words.size() > 1 && (words[1] == "WORK" || words[1] == "TRANSACTION") ? 2 : 1;
    return words.size() > to && words[to] == "TO";
}

PgConnection::Result PgConnection::collectLocked(bool& copied, long* changes, const std::string* text) {
    Result failed(nullptr, PQclear);
    // The statement of the text each result answers: the server skips
    // those without words, and a COPY's end is a second result of its own.
    size_t statement = 0;
    std::vector<std::string> statements;
    const auto statementText = [&] {
        if (statements.empty())
            for (std::string& part : PgStatementText::splitStatements(*text))
                if (!PgStatementText::leadingWords(part, 1).empty()) statements.push_back(std::move(part));
        return statement < statements.size() ? statements[statement] : std::string();
    };
    while (PGresult* raw = PQgetResult(conn)) {
        Result result(raw, PQclear);
        const ExecStatusType status = PQresultStatus(raw);
        if (endCopyLocked(status)) {
            copied = true;
            continue;
        }
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
            if (!failed) failed = std::move(result);
        } else if (!failed) {
            if (changes != nullptr) *changes += rowsWritten(raw);
            if (text != nullptr) noteEndingLocked(raw, statementText);
        }
        ++statement;
    }
    return failed;
}

long PgConnection::runLocked(const std::string& statement, const char* operation) {
    // A commit or rollback ends the last unit's savepoint with the
    // transaction. A unit's savepoint goes alone: the server parses a text
    // whole, so a syntax error later in it would refuse the savepoint too.
    const bool ends = statement == commitText || statement == rollbackText;
    if (ends)
        releasePending = false;
    else if (unitSavepoint == UnitSavepoint::PENDING)
        sendFrontsLocked();
    // A release waiting goes in the same text, ahead: it fails only with
    // the statement (a lost session), or is not run when the text is
    // refused, which aborts the transaction anyway.
    std::string joined;
    if (releasePending) {
        releasePending = false;
        SqlLog::runs(name, writeUnitRelease);
        joined = writeUnitRelease + "; " + statement;
    }
    const std::string& sent = joined.empty() ? statement : joined;
    SqlLog::runs(name, statement);
    ++roundTrips;
    if (!PQsendQuery(conn, sent.c_str())) failLocked(nullptr, operation, statement);
    // Every result is collected, so the connection is idle again even when a
    // statement of a script failed; the first failure is raised.
    long changes = 0;
    bool copied = false;
    Result failed = collectLocked(copied, &changes, &sent);
    if (failed) failLocked(failed.get(), operation, statement);
    if (copied) refuseCopyLocked(operation, statement);
    noteTransactionLocked();
    return changes;
}

std::unique_ptr<SqlCursor> PgConnection::prepareLocked(const std::string& statement) {
    pgDatabase.checkNames();
    sendFrontsLocked();
    // Every statement of the text is prepared; all but the last lead it.
    int inputs = 0;
    std::vector<PgStatementText::Numbered> parts = PgStatementText::numberStatements(statement, inputs);
    const std::string base = "zorv_" + std::to_string(++nextStatementId);
    std::vector<PgCursor::Prepared> prepared;
    // Room first: a statement the server prepared is always in the list
    // the failure path lets go.
    prepared.reserve(parts.size());
    try {
        for (size_t i = 0; i < parts.size(); ++i) {
            PgCursor::Prepared p;
            p.name = i + 1 == parts.size() ? base : base + "_" + std::to_string(i + 1);
            p.inputs = std::move(parts[i].inputs);
            ++roundTrips;
            checkLocked(PQprepare(conn, p.name.c_str(), parts[i].text.c_str(), 0, nullptr), "prepare", statement);
            prepared.push_back(std::move(p));
        }
        ++roundTrips;
        Result described = checkLocked(PQdescribePrepared(conn, base.c_str()), "describe", statement);
        // The last one stays listed until the cursor stands (out of memory
        // while making it lets the server's statement go too).
        std::vector<PgCursor::Prepared> leads(prepared.begin(), prepared.end() - 1);
        return std::make_unique<PgCursor>(*this, statement, prepared.back(), inputs, *described, std::move(leads));
    } catch (...) {
        for (const PgCursor::Prepared& p : prepared) deallocateLocked(p.name);
        throw;
    }
}

void PgConnection::deallocateLocked(const std::string& statementName) {
    const std::string deallocate = "DEALLOCATE " + statementName;
    // Its answer does not matter: the statement is gone either way.
    const auto run = [this, c = conn](const std::string& text) {
        SqlLog::runs(name, text);
        ++roundTrips;
        PQclear(PQexec(c, text.c_str()));
    };
    switch (PQtransactionStatus(conn)) {
    case PQTRANS_IDLE: run(deallocate); return;
    case PQTRANS_INTRANS:
        // A DEALLOCATE the server refuses (the statement gone with the
        // session's DEALLOCATE ALL) would abort the application's
        // transaction: a savepoint keeps the refusal to itself.
        run(deallocateSavepoint + "; " + deallocate + "; " + deallocateRelease);
        if (PQtransactionStatus(conn) == PQTRANS_INERROR) run("ROLLBACK TO " + deallocateSavepoint + "; " + deallocateRelease);
        return;
    default:
        // An aborted transaction refuses it: after the transaction's end.
        deallocateLater.push_back(statementName);
    }
}

void PgConnection::deallocateLaterLocked() {
    if (PQtransactionStatus(conn) == PQTRANS_INERROR) return;
    std::vector<std::string> names;
    names.swap(deallocateLater);
    for (const std::string& statementName : names) deallocateLocked(statementName);
}

void PgConnection::discardLocked(SqlCursor& cursor) {
    const PgCursor& impl = static_cast<const PgCursor&>(cursor);
    deallocateLocked(impl.statementName);
    for (const PgCursor::Prepared& lead : impl.leads) deallocateLocked(lead.name);
}

long PgConnection::runNonQueryLocked(const std::string& statement) {
    pgDatabase.checkNames();
    beginIfNeededLocked(statement);
    return runLocked(statement, "sqlNonQuery");
}

bool PgConnection::openTransactionLocked() {
    if (inTransactionLocked()) return false;
    runLocked(beginText, "begin");
    connectionOpensTransactionLocked();
    return true;
}

void PgConnection::endTransactionLocked(const std::string& statement, const char* operation) {
    requireOpenLocked(operation);
    // A lost connection reports no transaction: whatever it held is gone,
    // and ending it must not look like success.
    if (PQstatus(conn) == CONNECTION_BAD) failLocked(nullptr, operation, statement);
    if (!inTransactionLocked()) return;
    const bool wasAborted = PQtransactionStatus(conn) == PQTRANS_INERROR;
    runLocked(statement, operation);
    // COMMIT of an aborted transaction rolls it back and reports success.
    if (wasAborted && statement == commitText)
        ZORV_LOG_THROW(ZorvException("Connection '" + name +
                                     "': commit of a transaction aborted by a failed statement: rolled back"));
}

void PgConnection::endWriteUnit(bool success) {
    MutexGuard<Mutex> g(mutex);
    if (endClosedWriteUnitLocked(success)) return;
    const WriteUnit unit = writeUnit;
    if (unit == UNIT_NONE || conn == nullptr) return;
    const UnitSavepoint savepoint = unitSavepoint;
    unitSavepoint = UnitSavepoint::NONE;
    if (unit == UNIT_SAVEPOINT && savepoint != UnitSavepoint::OPEN) {
        // Still waiting: no statement of the unit reached the server, so
        // there is nothing to keep or undo. Failed: the statement that
        // carried it failed with it (a lost connection, a transaction
        // already aborted), and nothing of the unit ran.
        writeUnit = UNIT_NONE;
        if (savepoint != UnitSavepoint::FAILED) return;
        bool usable = PQstatus(conn) != CONNECTION_BAD && PQtransactionStatus(conn) != PQTRANS_INERROR;
        if (unitOpenedTransaction && inTransactionLocked()) {
            // Give back the transaction opened for the savepoint.
            try {
                runLocked(rollbackText, "write");
                usable = true;
            } catch (const ZorvException& e) {
                LogWriter::logWarning(e.getMessage());
            }
        }
        if (!usable) ++aborted;
        if (success)
            ZORV_LOG_THROW(ZorvException("Connection '" + name + "': a statement of the write failed: undone"));
        return;
    }
    const bool failedInside = PQtransactionStatus(conn) == PQTRANS_INERROR;
    if (!success || failedInside) {
        const bool usable = undoWriteUnitLocked(unit == UNIT_OWN_TRANSACTION);
        writeUnit = UNIT_NONE;
        if (!usable) ++aborted;
        if (success)
            ZORV_LOG_THROW(ZorvException("Connection '" + name + "': a statement of the write failed: undone"));
        return;
    }
    if (unit == UNIT_SAVEPOINT) {
        // Kept: the release rides with the next statement (a commit or
        // rollback ends the savepoint by itself).
        releasePending = true;
        writeUnit = UNIT_NONE;
        return;
    }
    try {
        runLocked(commitText, "write");
    } catch (...) {
        // Keeping the write failed: undo it rather than leave half of it.
        if (!undoWriteUnitLocked(true)) ++aborted;
        writeUnit = UNIT_NONE;
        throw;
    }
    writeUnit = UNIT_NONE;
}

void PgConnection::openWriteUnitSavepointLocked() {
    unitOpenedTransaction = openTransactionLocked();
    unitSavepoint = UnitSavepoint::PENDING;
}

PgConnection::Fronts PgConnection::takeFrontsLocked(bool begin) {
    Fronts fronts;
    if (begin) {
        fronts.beginAt = fronts.count;
        fronts.texts[fronts.count++] = &beginText;
    }
    if (releasePending) {
        fronts.texts[fronts.count++] = &writeUnitRelease;
        releasePending = false;
    }
    if (unitSavepoint == UnitSavepoint::PENDING) {
        fronts.savepointAt = fronts.count;
        fronts.texts[fronts.count++] = &writeUnitSavepoint;
        unitSavepoint = UnitSavepoint::OPEN;
    }
    return fronts;
}

void PgConnection::frontsAnsweredLocked(const Fronts& fronts, int answered) {
    if (fronts.beginAt >= 0 && fronts.beginAt < answered) connectionOpensTransactionLocked();
    if (fronts.savepointAt >= answered) unitSavepoint = UnitSavepoint::FAILED;
}

void PgConnection::sendFrontsLocked() {
    if (!frontsWaitingLocked()) return;
    const Fronts fronts = takeFrontsLocked();
    // One text: a release that fails (with the session) leaves the
    // savepoint after it unrun.
    try {
        runLocked(fronts.count == 1 ? *fronts.texts[0] : *fronts.texts[0] + ";\n" + *fronts.texts[1], "write");
    } catch (...) {
        frontsAnsweredLocked(fronts, 0);
        throw;
    }
}

bool PgConnection::undoWriteUnitLocked(bool ownTransaction) {
    try {
        if (ownTransaction) {
            if (inTransactionLocked()) runLocked(rollbackText, "write");
            return true;
        }
        runLocked(writeUnitRollback, "write");
        runLocked(writeUnitRelease, "write");
        return true;
    } catch (const ZorvException& e) {
        LogWriter::logWarning(e.getMessage());
        return ownTransaction;
    }
}

void PgConnection::openHandleLocked() {
    conn = pgDatabase.openHandle(name);
    deallocateLater.clear(); // gone with the last session
    writeUnit = UNIT_NONE;
    unitSavepoint = UnitSavepoint::NONE;
    releasePending = false;
    transactionOpen = false;
}

void PgConnection::closeHandleLocked() {
    PQfinish(conn);
    conn = nullptr;
    // The transaction went with the session, and any savepoint in it.
    unitSavepoint = UnitSavepoint::NONE;
    releasePending = false;
}

} // namespace zorv
