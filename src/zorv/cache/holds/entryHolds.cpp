/*
 * Words the usage errors that every cache raises alike for entry holds. It keeps an entry's
 * waiting counts right by tying them to the lifetime of a Waiting.
 */
#include "zorv/cache/holds/entryHolds.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

void EntryHolds::refuseOwnHoldConflict() {
    ZORV_LOG_THROW(ZorvIncorrectUsageException(
        "The calling thread asks for a lock on a cached object that conflicts with a lock it already holds on "
        "the same object; give that one back first"));
}

void EntryHolds::refuseReleaseWithoutHold() {
    ZORV_LOG_THROW(ZorvIncorrectUsageException("rmLock on a cached object that holds no lock"));
}

void EntryHolds::refuseAddWithoutHold() {
    ZORV_LOG_THROW(ZorvIncorrectUsageException("addLock on a cached object that holds no lock"));
}

// A writer is counted in both waiters and waitingWriters. tryHold then declines read holds of
// threads not already holding the entry until the destructor takes both counts back.
EntryHolds::Waiting::Waiting(EntryHolds& waitedFor, bool rdonly) : holds(waitedFor), writer(!rdonly) {
    ++holds.waiters;
    if (writer) ++holds.waitingWriters;
}

EntryHolds::Waiting::~Waiting() {
    --holds.waiters;
    if (writer) --holds.waitingWriters;
}

} // namespace zorv
