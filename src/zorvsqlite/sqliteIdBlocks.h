// Object ids and serial ids on SQLite: drawn in blocks, never handed out
// twice.
//
// Where ids come from: the table ZORV_SEQUENCE holds, per sequence ("oid",
// "serial"), the highest value ever drawn. A connection draws a block of
// "db.sequence.blockSize" values (driver or global metadata, INT, default
// 100; more once its transactions outgrow that, see below) with one
// UPDATE ... RETURNING and hands them out one by one; the
// common insert or update costs no sequence statement.
//
// When blocks are drawn, so that a rollback cannot take them back:
// - when the block runs out and no transaction is open, the draw is its own
//   committed step (also with auto-commit off: the write transaction has not
//   begun yet, and the read transaction the connection keeps for reads is
//   ended first);
// - just before the connection begins a write transaction (BEGIN IMMEDIATE
//   before a first write, a savepoint, a locking load), a sequence with less
//   than half a block left is topped up in its own committed step, once this
//   process has drawn ids on this database at all (a top-up that cannot
//   draw, the id table being gone, keeps no transaction from beginning);
// - only when a transaction needs more ids than were left is a block drawn
//   inside it. The connection then draws twice as many at once from then
//   on (its draws and top-ups), up to 16 times the setting, so that a
//   connection whose transactions write many objects soon has enough on
//   hand before they begin.
// A draw that commits on its own in a WAL file does not wait for the disk
// (synchronous NORMAL for that commit only): a row using one of its values
// becomes durable only through a later commit that does wait, which takes
// the draw with it, so a draw lost to a power cut was used by no stored row.
// Every draw also lifts the stored value to at least the process-wide high
// mark of this database (the highest value any connection of this process
// has drawn, kept for the life of the process), and a drawn block is trimmed
// above that mark. So within one process no value is handed out twice, even
// when a block drawn inside a transaction rolled back (by the application,
// by the database after a failure, or by a crash of the whole process).
//
// The window left: a block drawn inside a transaction that then rolls back
// is gone from the table, so another process may draw the same values again
// while this process still holds objects or pointers with them (a new object
// of the rolled-back transaction whose pointer the application kept). It
// takes a transaction that uses more than the ids left after its top-up
// (half a block at least), a rollback, and another process writing the same
// database: make the block size larger than the ids one transaction uses.
// A draw made while a read cursor of the same connection is still open is
// committed with that read's implicit transaction, which joins a write
// transaction begun before the cursor closes: such a draw counts as drawn
// inside the transaction. After a crash nothing is at risk: the values of a
// rolled-back block were only in memory of the process that died.
//
// Threads: `Marks` are shared by every connection of the process and are
// atomics; the blocks of one connection are guarded by that connection's
// mutex.
#pragma once

#include <atomic>
#include <deque>
#include <string>

namespace zorv {

class SqliteIdBlocks {
public:
    enum { SEQUENCES = 2 }; // IdSequenceFeature::OBJECT_ID, SERIAL_ID

    // What this process drew on one database.
    struct Marks {
        std::atomic<unsigned long long> highest[SEQUENCES] = {};
        std::atomic<bool> used{false}; // some connection drew ids here
    };
    // The marks of the database `key` names, made on first use and kept for
    // the life of the process.
    static Marks& marksFor(const std::string& key);

    explicit SqliteIdBlocks(Marks& processMarks) : marks(processMarks) {}

    // The next value of `sequence`, or 0 when the blocks are used up.
    unsigned long long take(int sequence);
    // Whether take(sequence) would give a value now.
    bool hasLeft(int sequence) const;
    // Whether `sequence` needs a top-up before a write transaction.
    bool low(int sequence, int blockSize) const;
    // Keeps the block (last - count, last] that a draw returned, less what
    // this process may have handed out already; false when nothing is left
    // of it (draw again: the stored value has been lifted above the mark).
    bool add(int sequence, unsigned long long last, int count);
    // The value to lift the stored sequence to before drawing.
    unsigned long long floor(int sequence) const { return marks.highest[sequence].load(std::memory_order_acquire); }
    bool drawsHere() const { return marks.used.load(std::memory_order_acquire); }

private:
    struct Range {
        unsigned long long next, end; // next value, one past the last
    };
    Marks& marks;
    std::deque<Range> ranges[SEQUENCES]; // in drawing order
};

} // namespace zorv
