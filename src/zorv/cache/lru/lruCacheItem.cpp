/*
 * Forwards the LRU entry's operations to the shared entry (CacheItemBase), writing TRACE lines
 * around or before each call; the constructor passes everything through unchanged.
 */
#include "zorv/cache/lru/lruCacheItem.h"

#include "zorv/cache/lru/lruCacheBase.h"
#include "zorvcommon/trace.h"

namespace zorv {

LruCacheItem::LruCacheItem(LruCacheBase& owner, StrategyTable::Index st, const PersIdentification& id,
                           DatabaseObject* obj, State s)
    : CacheItemBase(owner, st, id, obj, s) {}

LruCacheItem::~LruCacheItem() {
    ZORV_FUNC_INVOKED;
    ZORV_FUNC_ENDED;
}

DatabaseObject& LruCacheItem::getObject() {
    ZORV_FUNC_INVOKED;
    // When the entry holds no object this throws ZorvIncorrectUsageException, so the trace shows
    // "Function invoked" with no matching end.
    return CacheItemBase::getObject();
}

CacheLock& LruCacheItem::addLock(bool rdonly) {
    ZORV_FUNC_INVOKED;
    return CacheItemBase::addLock(rdonly);
}

void LruCacheItem::rmLock() {
    // One look at the trace mask: untraced, the release is a tail call.
    if (!trace::enabled(LogWriter::TRACE)) {
        CacheItemBase::rmLock();
        return;
    }
    ZORV_FUNC_INVOKED;
    CacheItemBase::rmLock();
    ZORV_FUNC_ENDED;
}

} // namespace zorv
