/*
 * Defines an entry's destructor, which deletes the object it owns, and its lock calls, which pass
 * straight to the owning cache's hold handling.
 */
#include "zorv/cache/void/voidCacheItem.h"

#include "zorv/cache/void/voidCache.h"
#include "zorv/databaseObject.h"
#include "zorvcommon/trace.h"

namespace zorv {

VoidCacheItem::~VoidCacheItem() {
    ZORV_FUNC_INVOKED;
    delete objectPtr;
}

CacheLock& VoidCacheItem::addLock(bool rdonly) { return cache.addHold(*this, rdonly); }

void VoidCacheItem::rmLock() {
    ZORV_FUNC_INVOKED;
    cache.releaseHold(*this); // may delete this entry
    ZORV_FUNC_ENDED;
}

} // namespace zorv
