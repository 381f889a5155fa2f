/*
 * Defines CacheSelector's destructor out of line.
 */
#include "zorv/cache/cacheSelector.h"

namespace zorv {

CacheSelector::~CacheSelector() = default;

} // namespace zorv
