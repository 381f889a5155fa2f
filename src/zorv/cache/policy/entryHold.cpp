/*
 * Ends the process through trace::fail when release finds no hold.
 */
#include "zorv/cache/policy/entryHold.h"

#include "zorvcommon/trace.h"

namespace zorv {

void EntryHold::releaseWithoutHold() { trace::fail(__FILE__, __LINE__, __func__, "ASSERT failed: shared > 0"); }

} // namespace zorv
