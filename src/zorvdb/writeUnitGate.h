// Keeps one object's write whole on a connection that several threads use.
//
// An object stored in several tables is written by several statements, and
// a new object first gets its id and then its cache entry. Another thread's
// commit or rollback landing in between would store half an object or hand
// out an id whose draw it undid; another thread's statement landing inside
// the write's savepoint would be undone with it when the write fails. Every
// connection has one gate (Connection::getWriteUnitGate of the basic
// connection, so wrappers share it), and the guards below keep these apart:
//
//   Work  object work in progress (a new object's id and entry, a write):
//         any number of threads at once; holds off every End.
//   Turn  the connection's statements for one thread at a time, re-entrant
//         for that thread (a write, an id drawn, an application statement).
//   Unit  one object's write: Work and Turn, and the outermost Unit of the
//         thread brackets its statements with the basic connection's
//         beginWriteUnit/endWriteUnit (its own transaction with auto-commit
//         on, a savepoint with it off; a connection may begin it with the
//         unit's first statement, deferWriteUnit): they take effect together
//         or not at all. Success is declared with done(); a Unit left without it undoes
//         its statements. A writer that can undo its own statements says so
//         (`writerUndoes`); where the connection then brackets nothing
//         (undoneByWriter()), the writer undoes them through undo() when one
//         fails. A nested Unit is bracketed by its thread's outer one.
//   End   the end of a transaction (commit, rollback, savepoints): waits
//         until no other thread is inside Work, and excludes new Work until
//         it is over.
//
// Change count: every end of a thread's outermost Turn (its statements, so
// every write and application statement) and every End, at its start and
// its end, counts one change. Something read from the connection before the
// count moved may be stale; while it has not moved, nothing run through
// these guards changed the database since (see PrefetchedObject).
//
// Deadlock freedom: Work and Unit are entered by cache operations that hold
// cache locks. They never wait for an End that is merely waiting, only for
// one that runs, and an End holds no other lock while it runs (the caller
// ends the inner transaction and nothing else under it). A Work entered with
// `yieldToEnds` (a new object's id and entry, entered while the thread holds
// no cache lock) also waits for Ends that are waiting, so commits and
// rollbacks are not starved by a stream of new objects. A Turn is held only
// around statements, never while waiting for a cache lock.
//
// Thread-safety: all state is guarded by `cond`'s mutex. Guards belong to
// the thread that built them.
#pragma once

#include <atomic>
#include <exception>
#include <thread>

#include "zorvcommon/condVar.h"
#include "zorvcommon/lockGuard.h"

namespace zorv {

class Connection;

class WriteUnitGate {
public:
    WriteUnitGate() = default;
    WriteUnitGate(const WriteUnitGate&) = delete;
    WriteUnitGate& operator=(const WriteUnitGate&) = delete;

    class Work {
    public:
        Work(Connection& conn, bool yieldToEnds);
        ~Work();
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;

    private:
        WriteUnitGate& gate;
    };

    class Turn {
    public:
        explicit Turn(Connection& conn);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // The calling thread's first Turn on this connection (not nested).
        bool isOutermost() const { return outermost; }

    private:
        WriteUnitGate& gate;
        bool outermost;
    };

    class Unit {
    public:
        // `writerUndoes`: each statement of the write but the last has an
        // inverse the writer can run (see Connection::beginWriteUnit).
        explicit Unit(Connection& conn, bool writerUndoes = false);
        ~Unit();
        Unit(const Unit&) = delete;
        Unit& operator=(const Unit&) = delete;
        // The write succeeded: the outermost Unit makes its statements stay
        // (commits its own transaction or releases its savepoint); a failure
        // to do so passes on, and the statements are undone.
        void done();
        // Nothing brackets the statements: when one fails, the writer undoes
        // those before it (undo).
        bool undoneByWriter() const;
        // Runs the writer's undo of its statements after a failure. When the
        // undo fails, the connection rolls the whole transaction back
        // (Connection::abandonTransaction), so nothing half-written stays;
        // the write's own failure is what passes on, so this never throws.
        template <class Undo>
        void undo(Undo&& undoWork) noexcept {
            try {
                undoWork();
            } catch (const std::exception& e) {
                abandon(e.what());
            } catch (...) {
                abandon("an unknown failure");
            }
        }

    private:
        void abandon(const char* why) noexcept;

        Connection& basic;
        // A Work and a Turn, entered and left together under one hold of
        // the gate's mutex.
        WriteUnitGate& gate;
        bool outermost = false;
        bool open = false;
        bool byWriter = false;
        bool deferred = false; // the connection begins the unit with its first statement (deferWriteUnit)
    };

    class End {
    public:
        explicit End(Connection& conn);
        ~End();
        End(const End&) = delete;
        End& operator=(const End&) = delete;

    private:
        WriteUnitGate& gate;
    };

    // This gate's change count (a connection's is its basic connection's
    // gate's).
    unsigned long changeCount() const { return changes.load(std::memory_order_acquire); }

    // Counts for tests and diagnostics.
    int getWorkCount() const;
    bool isEnding() const;

private:
    static WriteUnitGate& of(Connection& conn);
    // What the guards do with the mutex held (`g` holds it; waiting
    // releases it meanwhile). enterTurnLocked returns whether the turn is
    // the thread's outermost.
    void enterWorkLocked(MutexGuard<CondVar>& g, bool yieldToEnds) ZORV_REQUIRES(cond);
    void leaveWorkLocked() ZORV_REQUIRES(cond);
    bool enterTurnLocked(MutexGuard<CondVar>& g) ZORV_REQUIRES(cond);
    void leaveTurnLocked() ZORV_REQUIRES(cond);
    // Waits on cond (the mutex released meanwhile), counted in `waiting`.
    void awaitChangeLocked() ZORV_REQUIRES(cond);
    // Wakes every thread waiting on cond, if any: a unit of one thread at a
    // time ends without a call into the condition.
    void announceChangeLocked() ZORV_REQUIRES(cond);

    mutable CondVar cond;
    int work ZORV_GUARDED_BY(cond) = 0;        // threads' Work guards alive (nested ones included)
    int endsWaiting ZORV_GUARDED_BY(cond) = 0; // Ends waiting for the Work to drain
    bool ending ZORV_GUARDED_BY(cond) = false; // an End runs
    std::thread::id turnOwner ZORV_GUARDED_BY(cond); // the thread whose Turn it is; none when free
    int turnDepth ZORV_GUARDED_BY(cond) = 0;         // its nested Turns
    int waiting ZORV_GUARDED_BY(cond) = 0;           // threads in awaitChangeLocked
    std::atomic<unsigned long> changes{0}; // the change count; atomic, read without the mutex
};

} // namespace zorv
