/*
 * Defines the abstract cache selector's virtual destructor out of line.
 */
#include "zorv/cache/composition/cacheSelector.h"

namespace zorv {

CacheSelector::~CacheSelector() = default;

} // namespace zorv
