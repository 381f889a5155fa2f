#include "zorv/cache/policy/coreLocks.h"

#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

void CoreLocks::refuseSelfWait() {
    ZORV_LOG_THROW(ZorvIncorrectUsageException(
        "The cache was entered again by a thread already inside it (from a hook, cost function or strategy that "
        "the cache runs, such as a write of updateDirty or clear); the call would wait for itself"));
}

} // namespace zorv
