/*
 * Hands out object and serial ids from blocks kept per sequence: nextValue pops from the back of
 * the kept block under the mutex, and when it is empty draws a new block outside the lock,
 * prepends it and tries again. draw runs the block statement with the block size as its one input
 * and reverses the fetched rows so the lowest value is popped first.
 */
#include "zorvpg/pgIdSequence.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/lockGuard.h"
#include "zorvcommon/trace.h"
#include "zorvdb/cursorGuard.h"
#include "zorvcommon/metadataHolder.h"
#include "zorvmeta/typeDesc.h"
#include "zorvpg/pgConnection.h"
#include "zorvpg/pgSqlBuilder.h"

namespace zorv {

namespace {
// Indexed by Sequence, as draws and kept are.
const char* const sequenceNames[] = {"oid", "serial"};
} // namespace

PgIdSequence::PgIdSequence(const Driver& driver, const PgSqlBuilder& sql)
    : driver(driver),
      draws{sql.nextSequenceValues(sequenceNames[OBJECT_ID]), sql.nextSequenceValues(sequenceNames[SERIAL_ID])} {}

std::vector<unsigned long> PgIdSequence::draw(Connection& conn, Sequence sequence) const {
    const int count = blockSize(driver);
    std::vector<unsigned long> values;
    values.reserve(static_cast<size_t>(count));
    unsigned long value = 0;
    CursorGuard cur(conn, draws[sequence]);
    cur->addInParam(1, &count, TypeDesc<int>::getType(), MetadataHolder::emptyMeta);
    cur->addOutParam(1, &value, TypeDesc<unsigned long>::getType(), MetadataHolder::emptyMeta);
    cur->execute();
    while (cur->fetchNext()) values.push_back(value);
    cur.finish();
    // A draw yielding nothing would leave nextValue drawing forever; throwing ends that loop.
    if (values.empty())
        ZORV_LOG_THROW(ZorvInvalidStateException(std::string("The id sequence '") + sequenceNames[sequence] +
                                                 "' gave no values"));
    // Handed out from the back: the lowest first.
    return std::vector<unsigned long>(values.rbegin(), values.rend());
}

unsigned long PgIdSequence::nextValue(Connection& conn, Sequence sequence) const {
    auto* pg = dynamic_cast<PgConnection*>(conn.getBasicConnection());
    if (pg == nullptr || &pg->getDriver() != &driver)
        ZORV_LOG_THROW(ZorvIncorrectUsageException("Ids of a PostgreSQL database are drawn on its own connections"));
    for (;;) {
        {
            MutexGuard<Mutex> g(mutex);
            std::vector<unsigned long>& values = kept[sequence];
            if (!values.empty()) {
                const unsigned long value = values.back();
                values.pop_back();
                return value;
            }
        }
        // Drawn on the driver's own connection, so a wrapper counting the
        // application's statements does not see it. Threads that found the
        // block empty at once each draw one; every value stays unique.
        std::vector<unsigned long> drawn = draw(*pg, sequence);
        MutexGuard<Mutex> g(mutex);
        std::vector<unsigned long>& values = kept[sequence];
        // Prepending hands out any values another thread kept meanwhile first: kept [203, 202] and
        // drawn [103, 102, 101] give [103, 102, 101, 203, 202], popped as 202, 203, 101, 102, 103.
        values.insert(values.begin(), drawn.begin(), drawn.end());
    }
}

} // namespace zorv
