/*
 * Takes the connection's write lock for a stop, and throws ZorvInvalidStateException instead when
 * the calling thread holds a cache entry that others may be waiting for.
 */
#include "zorv/cache/composition/keptConnection.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

void KeptConnection::keptLockForStop() {
    if (!keptLockUnlessWaitingForItself()) refuseStopOfHolder();
}

void KeptConnection::refuseStopOfHolder() {
    ZORV_LOG_THROW(ZorvInvalidStateException(
        "The calling thread holds an entry of the connection's cache while other threads are inside it; give it "
        "back (rmLock) before the cache is stopped"));
}

} // namespace zorv
