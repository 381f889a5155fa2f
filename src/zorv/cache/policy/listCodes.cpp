/*
 * Gives each cache-wide list's sentinel the next one-byte code after the shards' codes, and
 * records it so `sentinel` resolves that code.
 */
#include "zorv/cache/policy/listCodes.h"

#include "zorvcommon/trace.h"

namespace zorv {

void ListCodes::name(CacheListSentinel& sentinel) {
    ZORV_ASSERT(wideCount < maxWide && firstWide + wideCount <= 255);
    wide[wideCount] = &sentinel;
    // The slot and the code stay in step: with firstWide 9, the third call fills wide[2] with code
    // 11, which `sentinel` maps back to 11 - 9.
    sentinel.setListCode(static_cast<unsigned char>(firstWide + wideCount));
    ++wideCount;
}

} // namespace zorv
