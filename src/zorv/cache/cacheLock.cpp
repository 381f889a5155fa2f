#include "zorv/cache/cacheLock.h"

namespace zorv {

CacheLock::~CacheLock() = default;

} // namespace zorv
