/*
 * Instantiates ENumber here for every number type the header declares extern.
 */
#include "zorvmeta/enhancedNumber.h"

namespace zorv {

#define ZORV_INSTANTIATE_ENUMBER(T) template class ENumber<T>;
ZORV_FOR_EACH_NUMBER_TYPE(ZORV_INSTANTIATE_ENUMBER)
#undef ZORV_INSTANTIATE_ENUMBER

} // namespace zorv
