/*
 * Routes contLock's self-wait refusal to the cache's reentry refusal, which never returns.
 */
#include "zorv/cache/policy/coreLocks.h"

#include "zorv/cache/interface/cache.h"

namespace zorv {

void CoreLocks::refuseSelfWait() { Cache::refuseReentry(); }

} // namespace zorv
