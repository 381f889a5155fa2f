/*
 * Implements the guards as counts and a turn owner under one condition-variable mutex. Work counts
 * threads in object work; Turn gives one thread at a time, re-entrantly, the connection's
 * statements; Unit enters both and, when outermost, asks the basic connection to bracket its
 * statements; End waits for running Ends and all Work before it marks `ending`. Every guard
 * resolves to the basic connection's gate. Waiters loop on their condition after each broadcast,
 * and only changes that can release a waiter (work draining, a turn freed, an End over) broadcast.
 */
#include "zorvdb/writeUnitGate.h"

#include <exception>
#include <string>

#include "zorvcommon/lockGuard.h"
#include "zorvcommon/logWriter.h"
#include "zorvdb/connection.h"

namespace zorv {

namespace {
// The connection whose gate and write units serve conn (its basic one).
Connection& basicOf(Connection& conn) {
    Connection* basic = conn.getBasicConnection();
    // A connection with no basic connection is its own basic one.
    return basic != nullptr ? *basic : conn;
}
} // namespace

WriteUnitGate& WriteUnitGate::of(Connection& conn) { return basicOf(conn).getWriteUnitGate(); }

int WriteUnitGate::getWorkCount() const {
    MutexGuard<CondVar> g(cond);
    return work;
}

bool WriteUnitGate::isEnding() const {
    MutexGuard<CondVar> g(cond);
    return ending;
}

void WriteUnitGate::awaitChangeLocked() {
    ++waiting;
    cond.wait();
    --waiting;
}

void WriteUnitGate::announceChangeLocked() {
    // The broadcast is skipped when nobody waits, so a turn ending with no contention never
    // touches the condition.
    if (waiting > 0) cond.broadcast();
}

void WriteUnitGate::enterWorkLocked(MutexGuard<CondVar>&, bool yieldToEnds) {
    while (ending || (yieldToEnds && endsWaiting > 0)) awaitChangeLocked();
    ++work;
}

void WriteUnitGate::leaveWorkLocked() {
    // Only the last Work leaving wakes waiters, since an End waits for the count to reach zero.
    if (--work == 0) announceChangeLocked();
}

bool WriteUnitGate::enterTurnLocked(MutexGuard<CondVar>&) {
    const std::thread::id self = std::this_thread::get_id();
    while (turnDepth > 0 && turnOwner != self) awaitChangeLocked();
    turnOwner = self;
    return turnDepth++ == 0;
}

void WriteUnitGate::leaveTurnLocked() {
    if (--turnDepth == 0) {
        // The change is counted and the owner cleared only when the outermost turn ends.
        changes.fetch_add(1, std::memory_order_acq_rel);
        turnOwner = std::thread::id();
        announceChangeLocked();
    }
}

WriteUnitGate::Work::Work(Connection& conn, bool yieldToEnds) : gate(of(conn)) {
    MutexGuard<CondVar> g(gate.cond);
    gate.enterWorkLocked(g, yieldToEnds);
}

WriteUnitGate::Work::~Work() {
    MutexGuard<CondVar> g(gate.cond);
    gate.leaveWorkLocked();
}

WriteUnitGate::Turn::Turn(Connection& conn) : gate(of(conn)) {
    MutexGuard<CondVar> g(gate.cond);
    outermost = gate.enterTurnLocked(g);
}

WriteUnitGate::Turn::~Turn() {
    MutexGuard<CondVar> g(gate.cond);
    gate.leaveTurnLocked();
}

WriteUnitGate::Unit::Unit(Connection& conn, bool writerUndoes)
    : basic(basicOf(conn)), gate(basic.getWriteUnitGate()) {
    {
        // As a Work and then a Turn would: the work counts while the turn
        // is awaited, so Ends wait for this unit meanwhile.
        MutexGuard<CondVar> g(gate.cond);
        gate.enterWorkLocked(g, false);
        // Work and Turn are entered under one hold of the mutex, so no End can start between them.
        outermost = gate.enterTurnLocked(g);
    }
    // A nested unit leaves `open` false, so done and the destructor only leave the turn and the
    // work.
    if (!outermost) return; // the thread's outer unit brackets this one
    try {
        deferred = basic.deferWriteUnit(writerUndoes);
        if (!deferred) byWriter = basic.beginWriteUnit(writerUndoes);
    } catch (...) {
        MutexGuard<CondVar> g(gate.cond);
        gate.leaveTurnLocked();
        gate.leaveWorkLocked();
        throw;
    }
    open = true;
}

// When deferred, the connection decides later, so it is asked on each call instead of caching.
bool WriteUnitGate::Unit::undoneByWriter() const { return deferred ? basic.writeUnitUndoneByWriter() : byWriter; }

void WriteUnitGate::Unit::abandon(const char* why) noexcept {
    try {
        basic.abandonTransaction(std::string("undoing a failed write failed: ") + why);
    } catch (const std::exception& e) {
        try {
            LogWriter::logWarning(std::string("Rolling back after a failed undo failed: ") + e.what());
        } catch (...) {
        }
    }
}

void WriteUnitGate::Unit::done() {
    if (!open) return;
    open = false;
    // `open` is cleared first, so if endWriteUnit(true) throws, the destructor does not end the
    // unit a second time.
    basic.endWriteUnit(true);
}

WriteUnitGate::Unit::~Unit() {
    if (open) {
        try {
            // false undoes the unit's statements; a std::exception is logged rather than thrown
            // from the destructor.
            basic.endWriteUnit(false);
        } catch (const std::exception& e) {
            // The write's own failure is what the caller is told about.
            LogWriter::logWarning(std::string("Undoing a failed write: ") + e.what());
        }
    }
    MutexGuard<CondVar> g(gate.cond);
    gate.leaveTurnLocked();
    gate.leaveWorkLocked();
}

WriteUnitGate::End::End(Connection& conn) : gate(of(conn)) {
    MutexGuard<CondVar> g(gate.cond);
    ++gate.endsWaiting;
    while (gate.ending || gate.work > 0) gate.awaitChangeLocked();
    --gate.endsWaiting;
    gate.ending = true;
    // An End counts one change when it starts and another when it ends.
    gate.changes.fetch_add(1, std::memory_order_acq_rel);
}

WriteUnitGate::End::~End() {
    MutexGuard<CondVar> g(gate.cond);
    gate.changes.fetch_add(1, std::memory_order_acq_rel);
    gate.ending = false;
    // This wakes Work held back by `ending` and any End queued behind this one.
    gate.announceChangeLocked();
}

} // namespace zorv
