/*
 * Defines the out-of-line virtual destructor of the abstract cache lock handle.
 */
#include "zorv/cache/interface/cacheLock.h"

namespace zorv {

CacheLock::~CacheLock() = default;

} // namespace zorv
