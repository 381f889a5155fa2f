#include "zorvsql/sqlConnection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/stringUtil.h"
#include "zorvcommon/trace.h"
#include "zorvdb/cursor.h"
#include "zorvdb/database.h"
#include "zorvsql/sqlCursor.h"
#include "zorvsql/sqlLog.h"

namespace zorv {

const std::string SqlConnection::commitText = "COMMIT";
const std::string SqlConnection::rollbackText = "ROLLBACK";
const std::string SqlConnection::writeUnitSavepoint = "SAVEPOINT zorv_write";
const std::string SqlConnection::writeUnitRollback = "ROLLBACK TO SAVEPOINT zorv_write";
const std::string SqlConnection::writeUnitRelease = "RELEASE SAVEPOINT zorv_write";

namespace {

SqlCursor& implOf(Cursor& cursor) { return static_cast<SqlCursor&>(*cursor.getImplementation()); }

// A checked savepoint name, quoted: keywords are names like any other.
std::string quotedSavepoint(const std::string& name, const char* operation) {
    if (!StringUtil::isPlainIdentifier(name))
        ZORV_LOG_THROW(
            ZorvIncorrectUsageException(std::string(operation) + ": a savepoint name must be a plain identifier"));
    return '"' + name + '"';
}

} // namespace

SqlConnection::SqlConnection(Database& database, std::shared_ptr<DatabaseLink> link, const std::string& name)
    : database(database), link(std::move(link)), name(name) {
    this->link->attach(*this);
}

SqlConnection::~SqlConnection() {
    // Only when the derived constructor failed after attaching; otherwise
    // endForDestruction detached already and this finds nothing.
    link->detach(*this);
}

void SqlConnection::endForDestruction() {
    link->detach(*this);
    MutexGuard<Mutex> g(mutex);
    closeLocked(true);
    cursors.clear();
}

void SqlConnection::requireOpenLocked(const char* operation) const {
    // A database that went closed its connections first: an open handle
    // means it is still there.
    if (isOpenLocked()) return;
    link->requireDatabase(name, operation);
    ZORV_LOG_THROW(ZorvInvalidStateException("Connection '" + name + "': " + operation + " on a closed connection"));
}

// Inline in its callers here: every statement of a connection asks.
[[gnu::always_inline]] inline std::vector<Cursor*>* SqlConnection::recentListLocked(const std::string& statement) {
    // A hit stays where it is: the few entries are all looked at anyway,
    // and reordering them would cost more than it saves.
    for (size_t i = 0; i < recentCount; ++i) {
        const std::string& text = *recent[i].text;
        if (text.size() == statement.size() && std::memcmp(text.data(), statement.data(), text.size()) == 0)
            return recent[i].list;
    }
    return nullptr;
}

[[gnu::always_inline]] inline Cursor* SqlConnection::lendIdleLocked(std::vector<Cursor*>& list) {
    Cursor* cursor = list.back();
    list.pop_back();
    --idleCount;
    implOf(*cursor).lent = true;
    cursor->reopen();
    return cursor;
}

std::vector<Cursor*>* SqlConnection::idleListLocked(const std::string& statement) {
    if (std::vector<Cursor*>* list = recentListLocked(statement)) return list;
    auto it = idle.find(statement);
    if (it == idle.end()) return nullptr;
    // In turn, the entry found longest ago makes room.
    if (recentCount < recentLists) ++recentCount;
    recent[recentNext] = RecentList{&it->first, &it->second};
    recentNext = (recentNext + 1) % recentLists;
    return &it->second;
}

Cursor* SqlConnection::takeLocked(const std::string& statement) {
    std::vector<Cursor*>* list = idleListLocked(statement);
    if (list != nullptr && !list->empty()) return lendIdleLocked(*list);
    requireWholeText(name, statement);
    // Room first: once prepared, a statement the driver's server holds is
    // let go again if the cursor around it cannot be made (out of memory).
    if (cursors.size() == cursors.capacity()) cursors.reserve(cursors.size() * 2 + 1);
    std::unique_ptr<SqlCursor> impl = prepareLocked(statement);
    if (!impl) return nullptr;
    SqlLog::prepares(name, statement);
    std::unique_ptr<Cursor> cursor;
    try {
        cursor = std::make_unique<Cursor>(std::move(impl), this);
    } catch (...) {
        discardLocked(*impl);
        throw;
    }
    cursors.push_back(std::move(cursor));
    return cursors.back().get();
}

void SqlConnection::giveBackLocked(Cursor* cursor) {
    SqlCursor& impl = implOf(*cursor);
    impl.lent = false;
    if (!impl.detached && !impl.spent && idleCount < maxIdle) {
        if (impl.idleSlot == nullptr) impl.idleSlot = &idle[impl.text]; // map nodes never move
        if (impl.idleSlot->size() < maxIdlePerText) {
            impl.idleSlot->push_back(cursor);
            ++idleCount;
            return;
        }
    }
    eraseLocked(cursor);
}

void SqlConnection::eraseLocked(Cursor* cursor) {
    auto it = std::find_if(cursors.begin(), cursors.end(), [cursor](const auto& c) { return c.get() == cursor; });
    if (it == cursors.end()) return;
    SqlCursor& impl = implOf(*cursor);
    if (!impl.detached && isOpenLocked()) discardLocked(impl);
    std::swap(*it, cursors.back());
    cursors.pop_back();
}

void SqlConnection::detachCursorsLocked() {
    for (auto& cursor : cursors) implOf(*cursor).detachLocked();
    // Idle cursors go now; lent ones stay, detached, until given back.
    cursors.erase(std::remove_if(cursors.begin(), cursors.end(), [](const auto& c) { return !implOf(*c).lent; }),
                  cursors.end());
    idle.clear();
    idleCount = 0;
    recentCount = 0;
    recentNext = 0;
    for (RecentList& k : keptLists) k = RecentList{};
}

Cursor* SqlConnection::lendLocked(const std::string& statement, const char* operation, bool kept) {
    readyLocked(operation);
    // A kept text seen before: its list by the address, no text compared.
    RecentList* keptList = nullptr;
    if (kept) {
        keptList = &keptLists[keptPlaceOf(&statement)];
        if (keptList->text == &statement && !keptList->list->empty()) return lendIdleLocked(*keptList->list);
    }
    // Mostly an idle statement of a text used lately: lent here without a
    // further call.
    std::vector<Cursor*>* recentList = recentListLocked(statement);
    if (recentList != nullptr) {
        if (keptList != nullptr) *keptList = RecentList{&statement, recentList};
        if (!recentList->empty()) return lendIdleLocked(*recentList);
    }
    Cursor* cursor = takeLocked(statement);
    if (cursor == nullptr)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Connection '" + name +
                                                   "': a cursor runs exactly one statement: " + statement));
    return cursor;
}

Cursor* SqlConnection::sql(const std::string& statement) {
    MutexGuard<Mutex> g(mutex);
    return lendLocked(statement, "sql");
}

void SqlConnection::closeAndGiveBackLocked(Cursor* cursor) {
    SqlCursor& impl = implOf(*cursor);
    const bool used = impl.releaseBindings();
    cursor->markClosed();
    if (used) impl.resetLocked();
    giveBackLocked(cursor);
}

template <class Result, class Finish>
Result SqlConnection::runWholeLocked(const std::string& statement, bool kept, CursorBinder bind, void* context,
                                     Finish finish) {
    Cursor* cursor = lendLocked(statement, "sql", kept);
    Result result;
    try {
        SqlCursor& impl = implOf(*cursor);
        {
            // The binder runs under this hold: a cursor that asks the
            // driver again for its columns must not take the mutex.
            struct UnderLock {
                SqlCursor& c;
                explicit UnderLock(SqlCursor& cursor) : c(cursor) { c.bindingUnderLock = true; }
                ~UnderLock() { c.bindingUnderLock = false; }
            } underLock(impl);
            bind(context, *cursor);
        }
        impl.executeLocked();
        result = finish(impl);
    } catch (...) {
        closeAndGiveBackLocked(cursor);
        throw;
    }
    closeAndGiveBackLocked(cursor);
    return result;
}

bool SqlConnection::fetchFirst(SqlCursor& impl) { return impl.fetchNextLocked(); }
long SqlConnection::rowsChanged(SqlCursor& impl) { return impl.getAffectedRows(); }

bool SqlConnection::selectOne(const std::string& statement, CursorBinder bind, void* context) {
    MutexGuard<Mutex> g(mutex);
    return runWholeLocked<bool>(statement, false, bind, context, fetchFirst);
}

long SqlConnection::executeOne(const std::string& statement, CursorBinder bind, void* context) {
    MutexGuard<Mutex> g(mutex);
    return runWholeLocked<long>(statement, false, bind, context, rowsChanged);
}

bool SqlConnection::selectOne(KeptText statement, CursorBinder bind, void* context) {
    MutexGuard<Mutex> g(mutex);
    return runWholeLocked<bool>(statement.text, true, bind, context, fetchFirst);
}

long SqlConnection::executeOne(KeptText statement, CursorBinder bind, void* context) {
    MutexGuard<Mutex> g(mutex);
    return runWholeLocked<long>(statement.text, true, bind, context, rowsChanged);
}

SqlCursor& SqlConnection::ownCursor(Cursor& cursor) const {
    // Only this connection makes cursors with itself as their owner, and
    // all of them are SqlCursors.
    if (cursor.getOwner() != this)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Connection '" + name + "': cursor of another connection returned"));
    return static_cast<SqlCursor&>(*cursor.getImplementation());
}

void SqlConnection::requireLentLocked(const SqlCursor& impl) const {
    if (!impl.lent)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Connection '" + name + "': cursor returned twice: " + impl.text));
}

void SqlConnection::returnCursor(Cursor* cursor) {
    if (cursor == nullptr) return;
    SqlCursor& impl = ownCursor(*cursor);
    // The Cursor's own state is left as it is: reopen() resets it when the
    // pool lends the cursor again. A refused return changes nothing.
    MutexGuard<Mutex> g(mutex);
    requireLentLocked(impl);
    if (impl.releaseBindings()) impl.resetLocked();
    giveBackLocked(cursor);
}

void SqlConnection::closeAndReturnCursor(Cursor* cursor) {
    if (cursor == nullptr) return;
    SqlCursor& impl = ownCursor(*cursor);
    // What Cursor::close and returnCursor do one after the other, under one
    // hold of the mutex: the bindings are owner state, the reset and the
    // pool the mutex's. A closed cursor has nothing left to release.
    bool used = false;
    if (cursor->isOpened()) {
        used = impl.releaseBindings();
        cursor->markClosed();
    }
    MutexGuard<Mutex> g(mutex);
    requireLentLocked(impl);
    if (used) impl.resetLocked();
    giveBackLocked(cursor);
}

void SqlConnection::closeAllCursors() {
    MutexGuard<Mutex> g(mutex);
    for (auto& cursor : cursors) {
        SqlCursor& impl = implOf(*cursor);
        if (impl.lent) impl.resetLocked();
    }
}

long SqlConnection::sqlNonQuery(const std::string& statement) {
    requireWholeText(name, statement);
    MutexGuard<Mutex> g(mutex);
    readyLocked("sqlNonQuery");
    StatementWatch watch(*this, statement);
    const long changes = runNonQueryLocked(statement);
    watch.ran();
    return changes;
}

SqlConnection::HeldTransaction SqlConnection::heldTransactionLocked() {
    if (!inTransactionLocked() || !transactionMayHoldChangesLocked()) {
        // Whatever the connection opened before has ended: a transaction
        // this statement opens is the application's.
        connectionTransaction = false;
        return HeldTransaction::NONE;
    }
    return connectionTransaction ? HeldTransaction::CONNECTIONS : HeldTransaction::APPLICATIONS;
}

void SqlConnection::recordEndedByStatementLocked() {
    const HeldTransaction held = watched;
    watched = HeldTransaction::NONE;
    connectionTransaction = false;
    countEndedTransactionLocked();
    if (held != HeldTransaction::CONNECTIONS) return;
    endedByStatement = "The transaction was ended by a statement: connection '" + name + "' (statement: " +
                       (watchedStatement != nullptr ? *watchedStatement : std::string()) +
                       "); what it held may be undone, so the connection refuses work until rollback(): end "
                       "transactions with commit() or rollback()";
    LogWriter::logWarning(endedByStatement);
}

void SqlConnection::refuseEndedByStatementLocked() const { ZORV_LOG_THROW(ZorvException(endedByStatement)); }

Connection& SqlConnection::operator<<(const std::string& statement) {
    sqlNonQuery(statement);
    return *this;
}

void SqlConnection::commit() {
    MutexGuard<Mutex> g(mutex);
    usableLocked("commit");
    endTransactionLocked(commitText, "commit");
}

void SqlConnection::rollback() {
    MutexGuard<Mutex> g(mutex);
    // The application has seen a transaction the database or a statement
    // ended: the connection is usable again.
    rollingBackLocked();
    endedByStatement.clear();
    endTransactionLocked(rollbackText, "rollback");
}

void SqlConnection::savepoint(const std::string& savepointName) {
    const std::string quoted = quotedSavepoint(savepointName, "savepoint");
    MutexGuard<Mutex> g(mutex);
    readyLocked("savepoint");
    savepointLocked("SAVEPOINT " + quoted, "savepoint");
}

bool SqlConnection::beginWriteUnit(bool writerUndoes) {
    MutexGuard<Mutex> g(mutex);
    return beginWriteUnitLocked(writerUndoes);
}

bool SqlConnection::deferWriteUnitToStatements(bool writerUndoes) {
    unitPendingWriterUndoes = writerUndoes;
    unitPending.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void SqlConnection::beginPendingUnitLocked() {
    if (unitPending.load(std::memory_order_relaxed) != std::this_thread::get_id()) return; // another thread's
    unitPending.store(std::thread::id(), std::memory_order_relaxed);
    beginWriteUnitLocked(unitPendingWriterUndoes);
}

// Not checked (ZORV_NO_THREAD_SAFETY_ANALYSIS): writeUnit is read and
// exchanged without the mutex, as its comment says.
bool SqlConnection::endWriteUnitWithoutHold() ZORV_NO_THREAD_SAFETY_ANALYSIS {
    // Only the unit's own thread sets it, so one read tells (no thread's
    // id is the empty one).
    if (unitPending.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        unitPending.store(std::thread::id(), std::memory_order_relaxed);
        return true; // it ran no statement
    }
    WriteUnit byWriter = UNIT_BY_WRITER;
    return writeUnit.compare_exchange_strong(byWriter, UNIT_NONE, std::memory_order_acq_rel);
}

// Not checked, as endWriteUnitWithoutHold: the unit's thread reads what
// its own statements set.
bool SqlConnection::writeUnitUndoneByWriter() ZORV_NO_THREAD_SAFETY_ANALYSIS {
    return writeUnit.load(std::memory_order_acquire) == UNIT_BY_WRITER;
}

bool SqlConnection::beginWriteUnitLocked(bool writerUndoes) {
    // A new unit: whatever an earlier one lost to a close is not its own.
    writeUnitClosed = false;
    usableLocked("write");
    writeUnitThread = std::this_thread::get_id();
    if (autoCommit && openTransactionLocked()) {
        writeUnit = UNIT_OWN_TRANSACTION;
        return false;
    }
    if (writerUndoes && failureUndoesStatementOnlyLocked()) {
        // The first statement opens the transaction as any write does.
        writeUnit = UNIT_BY_WRITER;
        return true;
    }
    openWriteUnitSavepointLocked();
    writeUnit = UNIT_SAVEPOINT;
    return false;
}

void SqlConnection::savepointLocked(const std::string& statement, const char* operation) {
    const bool opened = openTransactionLocked();
    try {
        runLocked(statement, operation);
    } catch (...) {
        // Give back the transaction the failed savepoint opened for itself.
        if (opened && inTransactionLocked()) {
            try {
                endTransactionLocked(rollbackText, operation);
            } catch (const ZorvException& e) {
                LogWriter::logWarning(e.getMessage());
            }
        }
        throw;
    }
}

void SqlConnection::rollbackToSavepoint(const std::string& savepointName) {
    const std::string quoted = quotedSavepoint(savepointName, "rollbackToSavepoint");
    MutexGuard<Mutex> g(mutex);
    readyLocked("rollbackToSavepoint");
    runLocked("ROLLBACK TO SAVEPOINT " + quoted, "rollbackToSavepoint");
}

void SqlConnection::open() {
    MutexGuard<Mutex> g(mutex);
    if (isOpenLocked()) return;
    link->requireDatabase(name, "open");
    openHandleLocked();
    autoCommit = true;
    endedByStatement.clear();
    connectionTransaction = false;
}

void SqlConnection::closeLocked(bool warnOpenTransaction) {
    if (!isOpenLocked()) return;
    if (inTransactionLocked()) {
        if (warnOpenTransaction && transactionMayHoldChangesLocked())
            LogWriter::logWarning("Connection '" + name + "' closed with an open transaction: rolled back");
        try {
            runLocked(rollbackText, "close");
        } catch (const ZorvException& e) {
            // Closing the handle below discards the transaction anyway.
            LogWriter::logWarning(e.getMessage());
        }
    }
    detachCursorsLocked();
    closeHandleLocked();
    // A write under way on another thread lost what brackets it (or the
    // application's transaction its writer's statements ran in): its end
    // must not report it kept, and its further statements must not run
    // outside it.
    // The exchange decides against a unit's end taking it without the mutex
    // at the same time (endWriteUnitWithoutHold).
    if (writeUnit.exchange(UNIT_NONE, std::memory_order_acq_rel) != UNIT_NONE) writeUnitClosed = true;
}

void SqlConnection::refuseClosedWriteUnitLocked() const {
    ZORV_LOG_THROW(ZorvException("Connection '" + name + "': the connection was closed during the write, " +
                                 "which went with the write's transaction"));
}

bool SqlConnection::endClosedWriteUnitLocked(bool success) {
    if (!writeUnitClosed) return false;
    writeUnitClosed = false;
    if (success) refuseClosedWriteUnitLocked();
    return true;
}

void SqlConnection::closeWith(bool warnOpenTransaction) {
    MutexGuard<Mutex> g(mutex);
    closeLocked(warnOpenTransaction);
}

void SqlConnection::close() { closeWith(true); }
void SqlConnection::disconnect() { closeWith(true); }
void SqlConnection::abort() { closeWith(false); }

void SqlConnection::setAutoCommit(bool on) {
    MutexGuard<Mutex> g(mutex);
    requireOpenLocked("setAutoCommit");
    if (on && !autoCommit) {
        // Switching on commits: refused like commit when the driver cannot
        // run a statement now.
        usableLocked("setAutoCommit");
        endTransactionLocked(commitText, "setAutoCommit");
    }
    autoCommit = on;
}

bool SqlConnection::isAutoCommit() {
    MutexGuard<Mutex> g(mutex);
    return autoCommit;
}

bool SqlConnection::isOpened() {
    MutexGuard<Mutex> g(mutex);
    return isOpenLocked();
}

Database& SqlConnection::getDatabase() {
    link->requireDatabase(name, "getDatabase");
    return database;
}

Driver& SqlConnection::getDriver() {
    link->requireDatabase(name, "getDriver");
    return database.getDriver();
}

} // namespace zorv
