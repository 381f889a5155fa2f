#include "zorvdb/writeUnitGate.h"

#include <exception>
#include <string>

#include "zorvcommon/lockGuard.h"
#include "zorvcommon/logWriter.h"
#include "zorvdb/connection.h"

namespace zorv {

WriteUnitGate& WriteUnitGate::of(Connection& conn) {
    Connection* basic = conn.getBasicConnection();
    return (basic != nullptr ? basic : &conn)->getWriteUnitGate();
}

unsigned long WriteUnitGate::changesOn(Connection& conn) {
    return of(conn).changes.load(std::memory_order_acquire);
}

int WriteUnitGate::getWorkCount() const {
    MutexGuard<CondVar> g(cond);
    return work;
}

bool WriteUnitGate::isEnding() const {
    MutexGuard<CondVar> g(cond);
    return ending;
}

WriteUnitGate::Work::Work(Connection& conn, bool yieldToEnds) : gate(of(conn)) {
    MutexGuard<CondVar> g(gate.cond);
    while (gate.ending || (yieldToEnds && gate.endsWaiting > 0)) gate.cond.wait();
    ++gate.work;
}

WriteUnitGate::Work::~Work() {
    MutexGuard<CondVar> g(gate.cond);
    if (--gate.work == 0) gate.cond.broadcast();
}

WriteUnitGate::Turn::Turn(Connection& conn) : gate(of(conn)) {
    const std::thread::id self = std::this_thread::get_id();
    MutexGuard<CondVar> g(gate.cond);
    while (gate.turnDepth > 0 && gate.turnOwner != self) gate.cond.wait();
    gate.turnOwner = self;
    outermost = gate.turnDepth++ == 0;
}

WriteUnitGate::Turn::~Turn() {
    MutexGuard<CondVar> g(gate.cond);
    if (--gate.turnDepth == 0) {
        gate.changes.fetch_add(1, std::memory_order_acq_rel);
        gate.turnOwner = std::thread::id();
        gate.cond.broadcast();
    }
}

WriteUnitGate::Unit::Unit(Connection& conn, bool writerUndoes)
    : basic(conn.getBasicConnection() != nullptr ? *conn.getBasicConnection() : conn), work(conn, false),
      turn(conn) {
    if (!turn.isOutermost()) return; // the thread's outer unit brackets this one
    byWriter = basic.beginWriteUnit(writerUndoes);
    open = true;
}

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
    basic.endWriteUnit(true);
}

WriteUnitGate::Unit::~Unit() {
    if (!open) return;
    try {
        basic.endWriteUnit(false);
    } catch (const std::exception& e) {
        // The write's own failure is what the caller is told about.
        LogWriter::logWarning(std::string("Undoing a failed write: ") + e.what());
    }
}

WriteUnitGate::End::End(Connection& conn) : gate(of(conn)) {
    MutexGuard<CondVar> g(gate.cond);
    ++gate.endsWaiting;
    while (gate.ending || gate.work > 0) gate.cond.wait();
    --gate.endsWaiting;
    gate.ending = true;
    gate.changes.fetch_add(1, std::memory_order_acq_rel);
}

WriteUnitGate::End::~End() {
    MutexGuard<CondVar> g(gate.cond);
    gate.changes.fetch_add(1, std::memory_order_acq_rel);
    gate.ending = false;
    gate.cond.broadcast();
}

} // namespace zorv
