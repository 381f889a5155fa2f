// The PostgreSQL driver's id sequences: object ids and serial ids drawn from
// the database's sequences in blocks, so the common insert or update costs
// no sequence statement of its own.
//
// A draw takes "db.sequence.blockSize" values (IdSequenceFeature::blockSize)
// of one sequence in one statement (PgSqlBuilder::nextSequenceValues) on the
// connection that needs an id, and keeps them for every connection of the
// database in this process. PostgreSQL's sequences stand outside
// transactions: a value drawn is never handed out again by the server,
// whatever rolls back or crashes, so a block can serve any connection and
// any transaction; only the values left unused when the process ends are
// lost (gaps). The draw runs inside the connection's open transaction, if
// any (it fails there as any statement does once the transaction is
// aborted), and opens one when auto-commit is off, as any statement would.
//
// Threads: any thread, for any connection of the driver's database; `mutex`
// guards the kept values, and is never held while a draw runs (a connection
// waiting on the server never holds up another's ids).
#pragma once

#include <string>
#include <vector>

#include "zorv/feature/idSequenceFeature.h"
#include "zorvcommon/mutex.h"

namespace zorv {

class Driver;
class PgSqlBuilder;

class PgIdSequence : public IdSequenceFeature {
public:
    // Serves the connections of `driver` (which owns this feature) with the
    // statements of `sql`.
    PgIdSequence(const Driver& driver, const PgSqlBuilder& sql);

    // ZorvIncorrectUsageException when `conn` is not (and does not wrap) a
    // connection of this driver's database.
    unsigned long nextValue(Connection& conn, Sequence sequence) const override;

private:
    enum { SEQUENCES = 2 }; // OBJECT_ID, SERIAL_ID

    // Draws a block of `sequence` on `conn`; returns it, last value first.
    std::vector<unsigned long> draw(Connection& conn, Sequence sequence) const;

    const Driver& driver;
    const std::string draws[SEQUENCES]; // the statement drawing a block, by sequence
    mutable Mutex mutex;
    mutable std::vector<unsigned long> kept[SEQUENCES] ZORV_GUARDED_BY(mutex); // handed out from the back
};

} // namespace zorv
